// Texts of tens of megabytes made of tiny values, through the real program:
// a stream request whose tool schema is one long array, and an API event of
// that size. Reading them must cost a small multiple of their size, and the
// read loop must stay free to answer the next request.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/api_server.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/host.h"
#include "tests/support/certs.h"

namespace e2e {
namespace {

// A frame of about 21 MB, most of it one raw value; an event stays
// under the 16 MiB that one event may gather. The bound is what the program
// may hold at its peak over the idle process, in multiples of the text: twice
// the five it is meant to stay within, so that only a real regression fails.
// A sanitizer's own memory grows with the program's (AddressSanitizer keeps
// freed blocks resident in its quarantine), so there the bound only guards
// against a cost per value, which was about ninety times the text.
constexpr size_t kTextBytes = size_t{20} << 20;
constexpr size_t kEventBytes = size_t{12} << 20;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMaxPeakPerTextByte = 25;
#else
constexpr long kMaxPeakPerTextByte = 10;
#endif

// "[0,0,...,0]" of about n bytes.
std::string tinyValues(size_t n) {
  std::string s = "[0";
  s.reserve(n + 2);
  while (s.size() + 2 < n) s += ",0";
  s += "]";
  return s;
}

class LargeTextTest : public ::testing::Test {
 protected:
  std::unique_ptr<Plugin> startReady(const Profile& profile) {
    Plugin::Options opts;
    opts.exe = PluginPath();
    opts.env["ORVANE_PROFILE_ROOT"] = profile.Root();
    opts.env["SSL_CERT_FILE"] = support::TestCerts().CAFile;
    auto p = std::make_unique<Plugin>(opts);
    p->Send(initializeRequest());
    auto frames = p->Until([](const std::string& f) { return isAnswer(f, 1); });
    EXPECT_FALSE(frames.empty());
    p->Send(R"({"jsonrpc":"2.0","method":"initialized"})");
    return p;
  }

  std::string config() const {
    return R"({"api_key":")" + std::string(kAPIKey) + R"(","base_url":")" + api.URL() + R"("})";
  }

  APIServer api;
};

const std::string kShortTurn =
    SSE({R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})",
         R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1}})",
         R"({"type":"message_stop"})"});

TEST_F(LargeTextTest, HugeToolSchemaCostsASmallMultipleAndTheNextRequestIsAnswered) {
  api.SetScript([](const std::string&) { return Script::Events(kShortTurn); });
  Profile profile(config());
  auto p = startReady(profile);
  const long idleKiB = p->RSSKiB();

  const std::string schema = tinyValues(kTextBytes);
  const std::string frame =
      R"({"jsonrpc":"2.0","id":2,"method":"orvane/provider/stream","params":{"stream_id":"big","model":"MiniMax-M2.7",)"
      R"("request":{"model":"MiniMax-M2.7","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],)"
      R"("max_tokens":16,"tools":[{"name":"t","description":"d","input_schema":)" +
      schema + "}]}}}";
  const auto sent = std::chrono::steady_clock::now();
  p->Send(frame);
  p->Send(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  std::chrono::steady_clock::duration listedAfter{}, streamedAfter{};

  bool listed = false, streamed = false;
  while (!listed || !streamed) {
    auto f = p->Next();
    ASSERT_TRUE(f) << "no answer: tools/list " << (listed ? "answered" : "unanswered") << ", stream "
                   << (streamed ? "answered" : "unanswered");
    if (isAnswer(*f, 3)) {
      listed = true;
      listedAfter = std::chrono::steady_clock::now() - sent;
    }
    if (isAnswer(*f, 2)) {
      EXPECT_EQ(*f, nullAnswer(2));
      streamed = true;
      streamedAfter = std::chrono::steady_clock::now() - sent;
    }
  }
  const long peakKiB = p->PeakRSSKiB();

  // The schema reached the API whole, written from its text.
  auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"("input_schema":)" + schema + "}"), std::string::npos);

  const long frameKiB = static_cast<long>(frame.size() / 1024);
  auto ms = [](std::chrono::steady_clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("frame %ld KiB, idle %ld KiB, peak %ld KiB: %.1f x the frame over idle; after the frame was sent, "
              "tools/list answered in %lld ms and the stream in %lld ms\n",
              frameKiB, idleKiB, peakKiB, static_cast<double>(peakKiB - idleKiB) / static_cast<double>(frameKiB),
              ms(listedAfter), ms(streamedAfter));
  EXPECT_LT(peakKiB - idleKiB, kMaxPeakPerTextByte * frameKiB)
      << "peak " << peakKiB << " KiB over an idle " << idleKiB << " KiB for a frame of " << frameKiB << " KiB";

  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(LargeTextTest, HugeEventOfShortLinesCostsASmallMultiple) {
  // One content_block_start whose input is the long array, cut into data
  // lines of a few dozen bytes each.
  const std::string values = tinyValues(kEventBytes);
  std::string event = "event: content_block_start\ndata: "
                      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"get","input":)"
                      "\n";
  constexpr size_t kLine = 32;
  for (size_t at = 0; at < values.size(); at += kLine) event += "data: " + values.substr(at, kLine) + "\n";
  event += "data: }}\n\n";
  const std::string body = SSE({R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})"}) + event +
                           SSE({R"({"type":"content_block_stop","index":0})",
                                R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":1}})",
                                R"({"type":"message_stop"})"});
  api.SetScript([body](const std::string&) { return Script::Events(body); });
  Profile profile(config());
  auto p = startReady(profile);
  const long idleKiB = p->RSSKiB();

  p->Send(streamRequest(2, "s1"));
  auto frames = p->Until([](const std::string& f) { return isAnswer(f, 2); });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), nullAnswer(2));
  bool started = false;
  for (const std::string& f : frames) started = started || EventOf(f).find("tool_call_start") != std::string::npos;
  EXPECT_TRUE(started) << "the large event was not read";
  const long peakKiB = p->PeakRSSKiB();

  const long eventKiB = static_cast<long>(values.size() / 1024);
  std::printf("event %ld KiB, idle %ld KiB, peak %ld KiB: %.1f x the event over idle\n", eventKiB, idleKiB, peakKiB,
              static_cast<double>(peakKiB - idleKiB) / static_cast<double>(eventKiB));
  EXPECT_LT(peakKiB - idleKiB, kMaxPeakPerTextByte * eventKiB)
      << "peak " << peakKiB << " KiB over an idle " << idleKiB << " KiB for an event of " << eventKiB << " KiB";

  p->CloseStdin();
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);
  return RUN_ALL_TESTS();
}
