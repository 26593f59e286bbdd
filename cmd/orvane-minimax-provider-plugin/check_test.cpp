#include "cmd/orvane-minimax-provider-plugin/check.h"

#include <gtest/gtest.h>

#include <string>

namespace minimax {
namespace {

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
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              std::string("ORVANE_CHECK_TIMEOUT_MS must be a whole number of milliseconds from 1 to 25000, not \"") +
                  bad + "\"");
  }
}

}  // namespace
}  // namespace minimax
