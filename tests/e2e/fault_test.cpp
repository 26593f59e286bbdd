// Faults from both sides, through the real program: a host that stops
// reading, a server that misbehaves in each way it can, and frames that
// cannot be read. Each ends as its rules say, promptly, and other turns go
// on untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json/fields.h"
#include "tests/e2e/api_server.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/host.h"
#include "tests/support/certs.h"

namespace e2e {
namespace {

// Each test gets a fresh server, and helpers that start the program against it. Tests set the
// server's script before sending the stream request that it answers.
class FaultTest : public ::testing::Test {
 protected:
  // The key and URL are pasted in without escaping, so neither may hold a quote or a backslash.
  std::string config() const {
    return R"({"api_key":")" + std::string(kAPIKey) + R"(","base_url":")" + api_.URL() + R"("})";
  }

  // Returns once the program has answered initialize, so every frame read afterwards belongs to
  // the test itself. The environment names the test CA file, and the profile must outlive the
  // program started on it.
  std::unique_ptr<Plugin> startReady(const Profile& profile) {
    Plugin::Options opts;
    opts.exe = PluginPath();
    opts.env["ORVANE_PROFILE_ROOT"] = profile.Root();
    opts.env["SSL_CERT_FILE"] = support::TestCerts().CAFile;
    auto p = std::make_unique<Plugin>(opts);
    p->Send(initializeRequest());
    auto frames = p->Until([](const std::string& f) { return isAnswer(f, 1); });
    EXPECT_FALSE(frames.empty());
    return p;
  }

  APIServer api_;
};

// The text goes in raw: callers pass bytes that may stand inside a JSON string. The bad-utf8 case
// needs this to get broken bytes onto the wire.
std::string textDelta(const std::string& text) {
  return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})";
}

const std::string kStart = R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})";
const std::string kBlock = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
const std::string kEnd = SSE({R"({"type":"content_block_stop","index":0})",
                              R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
                              R"({"type":"message_stop"})"});

TEST_F(FaultTest, SlowHostKeepsMemoryBoundedAndLosesNothing) {
  // About 46 MB: far more than the socket buffers, pipe and queues can hold.
  constexpr int kEvents = 200000;
  const std::string padding(160, 'x');
  // Shared with the server's threads, which the test cannot order against
  // its own end: the chain runs through another process.
  auto generated = std::make_shared<std::atomic<long>>(0);
  api_.SetScript([padding, generated](const std::string&) {
    Script s = Script::Events(SSE({kStart, kBlock}));
    // Made anew for each request, so every response numbers its events from 0. It is shared by
    // pointer, because copies of the callback must advance one count.
    auto next = std::make_shared<int>(0);
    // Each call adds up to 64 events, so 200000 events take 3125 calls. The last of them also
    // appends the closing events and returns false, which ends the body.
    s.more = [padding, generated, next](std::string& out) {
      for (int k = 0; k < 64 && *next < kEvents; ++k, ++(*next)) {
        out += SSE({textDelta(std::to_string(*next) + padding)});
      }
      *generated += static_cast<long>(out.size());
      if (*next < kEvents) return true;
      out += kEnd;
      return false;
    };
    return s;
  });
  Profile profile(config());
  auto p = startReady(profile);
  // Taken after initialize, so memory used for starting up does not count as growth.
  const long baseline = p->RSSKiB();
  p->Send(streamRequest(2, "big"));
  auto first = p->Until([](const std::string& f) { return f.find("text_delta") != std::string::npos; });
  ASSERT_FALSE(first.empty());

  // The host stops reading. Back-pressure must stop the program reading the
  // body, so the server stalls long before it has sent everything.
  p->PauseReading();
  long maxRSS = 0;
  // Samples for about one second (50 times 20 ms), keeping the highest reading, so a short peak
  // between two lower samples is less likely to go unseen.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    maxRSS = std::max(maxRSS, p->RSSKiB());
  }
  const long generatedWhilePaused = generated->load();
  // Sized with a one-digit index, while later events carry up to six digits (199999). The estimate
  // is therefore slightly low, which makes the limit of half a little stricter.
  const long total = kEvents * static_cast<long>(SSE({textDelta("0" + padding)}).size());
  EXPECT_LT(generatedWhilePaused, total / 2) << "the body kept being read while the host was not reading";
  EXPECT_LT(maxRSS - baseline, 48 * 1024) << "resident memory grew by " << (maxRSS - baseline) << " KiB";

  p->ResumeReading();
  // Serves both as the count of deltas seen and as the index the next one must carry. The frames
  // Until has already taken off the queue are counted first; after one delta, the next text must
  // begin with 1.
  int expected = 0;
  for (const std::string& f : first) {
    if (f.find("text_delta") != std::string::npos) ++expected;
  }
  bool ended = false;
  while (!ended) {
    auto f = p->Next();
    ASSERT_TRUE(f) << "output ended after " << expected << " deltas";
    // The answer closes the turn, so a delta sent after it would go uncounted and the total below
    // would fall short.
    if (isAnswer(*f, 2)) {
      EXPECT_EQ(*f, nullAnswer(2));
      ended = true;
      continue;
    }
    const std::string ev = EventOf(*f);
    if (ev.find("text_delta") != std::string::npos) {
      // The index in the text exposes a lost, repeated or reordered delta at once, and ASSERT
      // stops at the first instead of reporting every later one.
      ASSERT_EQ(ev, R"({"type":"text_delta","text":")" + std::to_string(expected) + padding + R"("})");
      ++expected;
    }
  }
  EXPECT_EQ(expected, kEvents);
  EXPECT_EQ(p->Stderr().find(kAPIKey), std::string::npos);
}

TEST_F(FaultTest, EachServerFaultEndsItsOwnTurnOnly) {
  // 1100 * 1024 is 1126400 bytes, a little over 1 MiB, all on a single data line.
  const std::string longText(1100 * 1024, 'y');
  // One script serves all five turns and picks its response by a word in the request body. The
  // test sends each kind as the message text, and a body matching none of the words gets the
  // not-json response.
  api_.SetScript([longText](const std::string& body) {
    const std::string good = SSE({kStart, kBlock, textDelta("ok")});
    if (body.find("healthy") != std::string::npos) return Script::Events(good + kEnd);
    if (body.find("long-line") != std::string::npos) {
      return Script::Events(good + SSE({textDelta(longText)}) + kEnd);
    }
    if (body.find("reset") != std::string::npos) {
      // The bytes stop in the middle of a data line, after one complete delta, so the turn has
      // already delivered something when it breaks.
      return Script::Cut(good + "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"ind");
    }
    if (body.find("bad-utf8") != std::string::npos) {
      // C3 opens a two-byte sequence but a space follows, and FF is valid nowhere in UTF-8. Each
      // is expected back as one U+FFFD (EF BF BD), with the text around it kept.
      return Script::Events(good + SSE({textDelta("caf\xC3 \xFF!")}) + kEnd);
    }
    // Not JSON: dropped, and the events around it still arrive.
    return Script::Events(good + "data: {not json\n\n" + "data: [1,\n\n" + SSE({textDelta("after")}) + kEnd);
  });
  Profile profile(config());
  auto p = startReady(profile);
  const std::vector<std::string> kinds = {"healthy", "long-line", "reset", "bad-utf8", "not-json"};
  // All five requests go out before any output is read, so the turns can overlap and a fault in
  // one has the chance to disturb the others. Their ids run from 10 to 14.
  for (size_t i = 0; i < kinds.size(); ++i) {
    p->Send(streamRequest(10 + static_cast<int>(i), kinds[i], kinds[i]));
  }
  // Frames of different turns may interleave in any order, so they are sorted by stream id. Only
  // the order within one stream is checked.
  std::map<std::string, std::vector<std::string>> events;
  std::map<std::string, std::string> answers;
  while (answers.size() < kinds.size()) {
    auto f = p->Next();
    ASSERT_TRUE(f) << "output ended";
    bool answer = false;
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (isAnswer(*f, 10 + static_cast<int>(i))) {
        answers[kinds[i]] = *f;
        answer = true;
      }
    }
    if (!answer) events[StreamOf(*f)].push_back(EventOf(*f));
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Even the broken turns answer with null: once a stream has begun, its failure is reported as
    // an error event within the stream and not as a JSON-RPC error.
    EXPECT_EQ(answers[kinds[i]], nullAnswer(10 + static_cast<int>(i))) << kinds[i];
  }
  const std::string okDelta = R"({"type":"text_delta","text":"ok"})";
  // Input tokens are 0 although message_start said 1: the expected usage is that of message_delta,
  // which names only the 2 output tokens.
  const std::string end = R"({"type":"message_end","stop_reason":"end_turn","usage":{"input_tokens":0,"output_tokens":2}})";
  EXPECT_EQ(events["healthy"], (std::vector<std::string>{R"({"type":"message_start"})", okDelta, end}));
  EXPECT_EQ(events["bad-utf8"], (std::vector<std::string>{R"({"type":"message_start"})", okDelta,
                                                          "{\"type\":\"text_delta\",\"text\":\"caf\xEF\xBF\xBD \xEF\xBF\xBD!\"}",
                                                          end}));
  EXPECT_EQ(events["not-json"], (std::vector<std::string>{R"({"type":"message_start"})", okDelta,
                                                          R"({"type":"text_delta","text":"after"})", end}));
  for (const char* cut : {"long-line", "reset"}) {
    SCOPED_TRACE(cut);
    const auto& evs = events[cut];
    // The three are message_start, the delta before the fault and the error; no message_end may
    // follow. ASSERT leaves the test on another count, since the indexes used below would not
    // exist.
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[1], okDelta);
    EXPECT_EQ(evs[2].rfind(R"({"type":"error","error":{"code":"stream_error","message":"sse scan: )", 0), 0u) << evs[2];
  }
  EXPECT_NE(events["long-line"][2].find("line too long"), std::string::npos) << events["long-line"][2];
}

TEST_F(FaultTest, ServerThatNeverAnswersIsAbandonedOnShutdown) {
  api_.SetScript([](const std::string&) {
    Script s;
    s.noHeaders = true;
    return s;
  });
  Profile profile(config());
  auto p = startReady(profile);
  p->Send(streamRequest(2, "silent"));
  // Shutdown must find the request already in flight. Without this wait it could overtake the
  // post, and a different path would be tested.
  ASSERT_TRUE(api_.WaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  p->Send(R"({"jsonrpc":"2.0","id":3,"method":"shutdown"})");
  // The two answers may come in either order, so they are kept by id.
  std::map<int, std::string> answers;
  while (answers.size() < 2) {
    auto f = p->Next();
    ASSERT_TRUE(f);
    for (int id : {2, 3}) {
      if (isAnswer(*f, id)) answers[id] = *f;
    }
  }
  // Five seconds is well below the harness's 30 second frame timeout, so a slow shutdown fails
  // here even when both answers do arrive.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(answers[3], nullAnswer(3));
  // No response header ever came, so the turn had not begun streaming and its failure is the
  // answer itself, unlike the broken streams in the test above.
  EXPECT_EQ(answers[2], errorAnswer(2, "provider.Stream: anthropic: post \"" + api_.URL() + "/v1/messages\": context canceled"));
  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
  api_.Release();
}

TEST_F(FaultTest, BadFramesEndTheProgramPlainly) {
  // The brackets balance, so depth is the only thing wrong with this frame: 5000 levels against a
  // limit of 1000.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" + std::string(5000, '[') +
                     std::string(5000, ']') + "}";
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantStart;
    bool closeInput = false;  // the fault shows only once the input ends
  };
  // The cut frame announces 100 bytes and delivers 11, so only the end of input shows that the
  // rest will not come. The oversized one can be refused from its header alone. Where wantStart
  // ends at "parse json: ", the parser's own wording is left open.
  const Case cases[] = {
      {"cut frame", "Content-Length: 100\r\n\r\n{\"jsonrpc\":",
       "orvane-minimax-provider-plugin: read frame: read body (100 bytes): unexpected EOF", true},
      {"oversized", "Content-Length: 1000000000000000000\r\n\r\n",
       "orvane-minimax-provider-plugin: read frame: Content-Length 1000000000000000000 exceeds limit of 67108864 bytes"},
      {"deeply nested", Frame(deep), "orvane-minimax-provider-plugin: read frame: parse json: invalid JSON: nesting deeper than 1000"},
      {"not json", Frame("\x01\x02 garbage"), "orvane-minimax-provider-plugin: read frame: parse json: "},
      {"batch", Frame(R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])"),
       "orvane-minimax-provider-plugin: read frame: parse json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile(config());
    Plugin::Options opts;
    opts.exe = PluginPath();
    opts.env["ORVANE_PROFILE_ROOT"] = profile.Root();
    // Declared after the profile and so destroyed before it: the process has ended by the time its
    // directory is removed.
    Plugin p(opts);
    p.Send(initializeRequest());  // a good frame first: the bad one ends a live connection
    auto frames = p.Until([](const std::string& f) { return isAnswer(f, 1); });
    ASSERT_FALSE(frames.empty());
    p.SendRaw(c.bytes);
    // The other faults end the program while the host still holds its input
    // open: an oversized announcement fails before any body byte.
    if (c.closeInput) p.CloseStdin();
    EXPECT_EQ(p.Wait(), 1);
    // Read after Wait, when Stderr holds back until the pipe has ended, so the text is complete.
    const std::string err = p.Stderr();
    EXPECT_EQ(err.rfind(c.wantStart, 0), 0u) << err.substr(0, 300);
    // One newline in all, and that one at the end, means the message is exactly one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.back(), '\n');
  }
}

}  // namespace
}  // namespace e2e

// GoogleTest takes ownership of the environment and runs its set-up before the first test and its
// tear-down after the last, so nothing here deletes it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);
  return RUN_ALL_TESTS();
}
