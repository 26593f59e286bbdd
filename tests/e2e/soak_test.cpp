// A soak: many concurrent turns of many events through the real program,
// one turn in ten faulted. Every chunk of every healthy turn must arrive
// exactly once and in order, every turn must be answered, and the program
// must exit 0 when its input ends (in sanitizer builds that includes the
// leak check). Sized by ORVANE_SOAK_TURNS and ORVANE_SOAK_EVENTS; the
// defaults are the short form that runs with the other tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/api_server.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/host.h"
#include "tests/support/certs.h"

namespace e2e {
namespace {

// An empty variable counts as unset. Text that is not a number reads as 0, not as the fallback.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::atoi(v) : fallback;
}

// Reset cuts the stream in the middle of a line, LongLine and NotJSON each slip one bad event in
// halfway, and Status refuses the turn before it streams anything.
enum class Fault { None, Reset, LongLine, NotJSON, Status };

// A pure function of the turn number, so the server's script and the checks at the end agree on
// each turn's fault without sharing state. Turn 9 is Reset, 19 LongLine, 29 NotJSON and 39 Status,
// then 49 is Reset again; a run needs at least 40 turns to meet all four.
Fault faultOf(int turn) {
  if (turn % 10 != 9) return Fault::None;
  switch ((turn / 10) % 4) {
    case 0: return Fault::Reset;
    case 1: return Fault::LongLine;
    case 2: return Fault::NotJSON;
    default: return Fault::Status;
  }
}

// Unique to its turn and place, such as "t3.17", so a lost, repeated, reordered or misrouted chunk
// fails a plain string comparison.
std::string deltaText(int turn, int k) { return "t" + std::to_string(turn) + "." + std::to_string(k); }

std::string delta(int turn, int k) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + deltaText(turn, k) +
         R"("}})";
}

// Events are kept in order of arrival. An empty answer means the turn is still open, and the
// reading loop relies on that to catch second answers and late chunks.
struct TurnResult {
  std::vector<std::string> events;
  std::string answer;
};

TEST(Soak, ManyTurnsLoseNothing) {
  const int turns = envInt("ORVANE_SOAK_TURNS", 32);
  // At least 8 events leave 3 deltas, so the halfway point is 1 or more and a faulted turn still
  // has a good delta before its fault. The default 300 gives 295 deltas with the fault at 147.
  const int events = std::max(envInt("ORVANE_SOAK_EVENTS", 300), 8);
  const int deltas = events - 5;  // message_start, block start/stop, message_delta, message_stop

  APIServer api(turns + 8);
  api.SetScript([deltas](const std::string& body) {
    // The prompt sent below holds "soak-" and the turn number; the 5 skips that prefix. This is
    // how a request on any connection finds its turn.
    const size_t at = body.find("soak-");
    const int turn = std::atoi(body.c_str() + at + 5);
    const Fault fault = faultOf(turn);
    if (fault == Fault::Status) return Script::Failed(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
    Script s = Script::Events(SSE({R"({"type":"message_start","message":{"usage":{"input_tokens":7}}})",
                                   R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"}));
    // Shared, because the lambda below is not mutable and could not advance a plain captured int;
    // copies of it keep one common position too.
    auto next = std::make_shared<int>(0);
    const int cutAt = deltas / 2;
    // Each call appends at most 32 deltas and returns true while some remain. The call that
    // reaches the last delta also appends the three closing events and returns false: 295 deltas
    // take nine full calls and a tenth with 7.
    s.more = [turn, fault, deltas, cutAt, next](std::string& out) {
      for (int n = 0; n < 32 && *next < deltas; ++n, ++(*next)) {
        // A single line of 1,126,400 bytes. The script carries on after it, but the checks expect
        // the turn to end here with a stream error.
        if (*next == cutAt && fault == Fault::LongLine) out += "data: " + std::string(1100 * 1024, 'z') + "\n\n";
        // Unlike the long line, this event is expected to be passed over: the checks want every
        // delta of such a turn.
        if (*next == cutAt && fault == Fault::NotJSON) out += "data: {\"type\":\n\n";
        if (*next == cutAt && fault == Fault::Reset) {
          out += "data: {\"type\":\"content_blo";
          return false;  // ended below without the closing chunk
        }
        out += SSE({delta(turn, *next)});
      }
      if (*next < deltas) return true;
      out += SSE({R"({"type":"content_block_stop","index":0})",
                  R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
                  R"({"type":"message_stop"})"});
      return false;
    };
    if (fault == Fault::Reset) s.cutAfterMore = true;
    return s;
  });

  Profile profile(R"({"api_key":")" + std::string(kAPIKey) + R"(","base_url":")" + api.URL() + R"("})");
  Plugin::Options opts;
  opts.exe = PluginPath();
  opts.env["ORVANE_PROFILE_ROOT"] = profile.Root();
  opts.env["SSL_CERT_FILE"] = support::TestCerts().CAFile;
  Plugin p(opts);
  p.Send(initializeRequest());
  ASSERT_FALSE(p.Until([](const std::string& f) { return isAnswer(f, 1); }).empty());

  const auto start = std::chrono::steady_clock::now();
  // The turn number goes out in three forms: turn 7 has request id 107, stream "s7" and prompt
  // "soak-7". Ids from 100 up stay clear of the id 1 awaited above.
  for (int t = 0; t < turns; ++t) p.Send(streamRequest(100 + t, "s" + std::to_string(t), "soak-" + std::to_string(t)));

  std::vector<TurnResult> results(static_cast<size_t>(turns));
  int answered = 0;
  long chunks = 0;
  const std::string idPrefix = R"({"jsonrpc":"2.0","id":)";
  // Frames of different turns may interleave freely, so each is filed by its own id or stream
  // name. Only order within a turn is checked.
  while (answered < turns) {
    auto f = p.Next();
    ASSERT_TRUE(f) << "output ended with " << answered << " of " << turns << " turns answered";
    // Answers are told apart by their opening bytes, which relies on "id" coming straight after
    // "jsonrpc". Anything else is taken for a stream chunk.
    if (f->rfind(idPrefix, 0) == 0) {
      const int id = std::atoi(f->c_str() + idPrefix.size());
      ASSERT_GE(id, 100);
      ASSERT_LT(id, 100 + turns);
      TurnResult& r = results[static_cast<size_t>(id - 100)];
      ASSERT_TRUE(r.answer.empty()) << "turn answered twice: " << *f;
      r.answer = *f;
      ++answered;
      continue;
    }
    const std::string stream = StreamOf(*f);
    ASSERT_EQ(stream.rfind('s', 0), 0u) << *f;
    const int turn = std::atoi(stream.c_str() + 1);
    ASSERT_LT(turn, turns);
    TurnResult& r = results[static_cast<size_t>(turn)];
    ASSERT_TRUE(r.answer.empty()) << "chunk after its turn's answer";
    r.events.push_back(EventOf(*f));
    ++chunks;
  }
  // Time and memory are read before the checks, so comparing results does not count, and while the
  // program has not yet been told to end.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peakKiB = p.PeakRSSKiB();

  int healthy = 0;
  for (int t = 0; t < turns; ++t) {
    SCOPED_TRACE("turn " + std::to_string(t));
    const TurnResult& r = results[static_cast<size_t>(t)];
    const Fault fault = faultOf(t);
    if (fault == Fault::Status) {
      // Both searches must meet at the same offset, which makes -32603 the first "code" in the
      // answer.
      EXPECT_EQ(r.answer.find(R"("code":-32603)"), r.answer.find(R"("code")")) << r.answer;
      EXPECT_NE(r.answer.find(R"(-\u003e 529: )"), std::string::npos) << r.answer;
      EXPECT_TRUE(r.events.empty());
      continue;
    }
    // A turn that breaks midway is still answered with null; its failure shows up as the last
    // stream event instead.
    EXPECT_EQ(r.answer, nullAnswer(100 + t));
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], R"({"type":"message_start"})");
    // With 295 deltas this means 149 events: message_start, 147 texts and the error.
    if (fault == Fault::Reset || fault == Fault::LongLine) {
      // Everything before the fault, in order, then one stream error.
      ASSERT_EQ(r.events.size(), static_cast<size_t>(deltas / 2 + 2));
      for (int k = 0; k < deltas / 2; ++k) {
        ASSERT_EQ(r.events[1 + k], R"({"type":"text_delta","text":")" + deltaText(t, k) + R"("})");
      }
      EXPECT_EQ(r.events.back().rfind(R"({"type":"error","error":{"code":"stream_error","message":"sse scan: )", 0), 0u)
          << r.events.back();
      continue;
    }
    // NotJSON turns are held to the same standard as healthy ones. 295 deltas make 297 events,
    // since the block start and stop bring none and message_delta and message_stop together bring
    // one message_end.
    ASSERT_EQ(r.events.size(), static_cast<size_t>(deltas + 2));
    for (int k = 0; k < deltas; ++k) {
      ASSERT_EQ(r.events[1 + k], R"({"type":"text_delta","text":")" + deltaText(t, k) + R"("})");
    }
    EXPECT_EQ(r.events.back(),
              R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":9}})");
    if (fault == Fault::None) ++healthy;
  }

  // Must come before Wait, as the program runs until its input ends.
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0) << p.Stderr();
  EXPECT_EQ(p.Stderr(), "");
  std::printf("soak: %d turns (%d healthy), %ld chunks, %.2f s, %.0f chunks/s, peak RSS %.1f MiB\n", turns, healthy,
              chunks, seconds, static_cast<double>(chunks) / seconds, static_cast<double>(peakKiB) / 1024.0);
  RecordProperty("chunks", static_cast<int>(chunks));
  RecordProperty("peak_rss_kib", static_cast<int>(peakKiB));
}

}  // namespace
}  // namespace e2e

// A main of its own, because the environment has to be registered before the tests run. GoogleTest
// takes ownership of it and deletes it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);
  return RUN_ALL_TESTS();
}
