#include "cmd/orvane-minimax-provider-plugin/check.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/testing/status_matchers.h"
#include "tests/support/certs.h"
#include "tests/support/tls_server.h"

namespace minimax {
namespace {

using core::test::FailsWith;

[[maybe_unused]] auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new support::NetworkEnvironment);

StepReport report(std::string step, std::string result, std::string message, std::string fix = "") {
  StepReport r;
  r.Step = std::move(step);
  r.Result = std::move(result);
  r.Message = std::move(message);
  r.Fix = std::move(fix);
  return r;
}

TEST(FormatStep, PadsTheColumnsAndKeepsEachStepOnItsLines) {
  EXPECT_EQ(FormatStep(report("key", "ok", "api_key present"), false), "ok    key       api_key present\n");
  EXPECT_EQ(FormatStep(report("endpoint", "fail", "base_url x\ny: no", "set\tit\x1b[2J"), false),
            "fail  endpoint  base_url x y: no\n"
            "      fix: set it [2J\n");

  EXPECT_EQ(FormatStep(report("config", "warn", "m"), true), "\x1b[33mwarn\x1b[0m  config    m\n");
}

TEST(RedactKey, NoMemberKeepsTheKey) {
  const std::string key = "sk-abcdefgh12345";
  StepReport r;
  r.Message = "refused " + key + " and " + key;
  r.ServiceMessage = "bad key sk-abcdefgh12345.";
  r.URL = "https://x.example/?k=" + key;
  r.Fix = "the trimmed form " + key + " too";
  RedactKey(r, "  " + key + "\n");
  EXPECT_EQ(r.Message, "refused [redacted] and [redacted]");
  EXPECT_EQ(r.ServiceMessage, "bad key [redacted].");
  EXPECT_EQ(r.URL, "https://x.example/?k=[redacted]");
  EXPECT_EQ(r.Fix, "the trimmed form [redacted] too");

  // A "key" too short to be one would garble every line.
  StepReport s = report("key", "ok", "ok a b");
  RedactKey(s, "a");
  EXPECT_EQ(s.Message, "ok a b");
}

TEST(MaskPassword, HidesOnlyThePassword) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://ann:s3cret@proxy:3128", "http://ann:***@proxy:3128"},
      {"ann:p@ss@proxy:3128", "ann:***@proxy:3128"},
      {"http://ann@proxy:3128", "http://ann@proxy:3128"},
      {"socks5://u:p@h:1/x@y", "socks5://u:***@h:1/x@y"},
      {"http://proxy:3128/path?u=a:b@c", "http://proxy:3128/path?u=a:b@c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskPassword(c.in), c.want);
  }
}

TEST(CheckRequestLimit, TakesWholeMillisecondsWithinTheLimit) {
  EXPECT_EQ(*CheckRequestLimit(nullptr), kCheckRequestLimit);
  EXPECT_EQ(*CheckRequestLimit("300"), std::chrono::milliseconds(300));
  EXPECT_EQ(*CheckRequestLimit("25000"), kCheckRequestLimit);
  for (const char* bad : {"", "0", "-5", "25001", "1.5", "300ms", " 300", "+300"}) {
    SCOPED_TRACE(bad);
    auto r = CheckRequestLimit(bad);
    EXPECT_THAT(r, FailsWith(std::string("ORVANE_CHECK_TIMEOUT_MS must be a whole number of milliseconds from 1 "
                                         "to 25000, not \"") +
                             bad + "\""));
  }
}

// The request's own thread hands its outcome over, or is left behind, at
// the limit; either way the step ends then and says how far it got.
TEST(RequestStep, EndsAtItsLimitSayingHowFarItGot) {
  int silentFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silentFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silentFd, 8), 0);
  ASSERT_EQ(::getsockname(silentFd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  support::TLSServer held;
  held.Raw().Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        static const std::string first = "data: {\"type\":\"message_start\"}\n\n";
        return sink.write(first.data(), first.size());
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      return false;
    });
  });
  held.Start();

  struct Case {
    const char* name;
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"no answer", silent, "timed out: no answer within 0.2 s"},
      {"a stream that never ends", held.URL(), "timed out: the stream began, but did not finish within 0.2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostConfig cfg;
    cfg.APIKey = "sk-unit-test-key";
    cfg.BaseURL = c.base;
    StepReport r = RequestStep(cfg, std::chrono::milliseconds(200));
    EXPECT_EQ(r.Result, kResultFail);
    EXPECT_EQ(r.Cause, "timeout");
    EXPECT_TRUE(r.Message.starts_with(c.want)) << r.Message;
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ::close(silentFd);
}

}  // namespace
}  // namespace minimax
