/*
 * Checks that an error keeps what it carries on its way up the callers. The first two tests wrap
 * errors by hand and look for the kind and the detail through the chain of causes. The last two go
 * through results: building them, and passing a failed one into a function with a different result
 * type.
 */
#include "core/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/status_matchers.h"

namespace core {
namespace {

using core::test::FailsWith;

struct ProtocolDetail {
  int code;
};

TEST(Error, KindIsFoundThroughEveryWrap) {
  Error inner("EOF", Kind::EndOfInput);
  Error once = Wrap("read header", inner);
  // Wrap takes its error by value, so inner and once are copied and once can still be checked
  // below.
  Error twice = Wrap("read frame", once);
  EXPECT_EQ(once.Message(), "read header: EOF");
  EXPECT_EQ(twice.Message(), "read frame: read header: EOF");
  EXPECT_TRUE(twice.Is(Kind::EndOfInput));
  EXPECT_FALSE(twice.Is(Kind::UnexpectedEnd));
  // A wrapper is built as Plain; the EndOfInput found above belongs to the innermost error. Code
  // that must see a wrapped kind has to call Is, not OwnKind.
  EXPECT_EQ(twice.OwnKind(), Kind::Plain);
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Message(), "read header: EOF");

  // WrapAs uses the text as given and adds nothing from twice. The chain is now custom, twice,
  // once, inner, so Is meets the kind at the fourth error.
  Error custom = WrapAs("parse json: EOF (body=\"x\")", twice);
  EXPECT_EQ(custom.Message(), "parse json: EOF (body=\"x\")");
  EXPECT_TRUE(custom.Is(Kind::EndOfInput));
}

TEST(Error, FindReachesTheDetailOfAWrappedError) {
  Error detailed = Error::WithDetail("method not found", ProtocolDetail{-32601});
  EXPECT_EQ(detailed.Message(), "method not found");
  Error wrapped = Wrap("plugin init", Wrap("call", detailed));
  const ProtocolDetail* d = wrapped.Find<ProtocolDetail>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, -32601);
  // Find matches the stored type exactly, and a message is not a detail, so asking for a string
  // finds nothing.
  EXPECT_EQ(wrapped.Find<std::string>(), nullptr);
  EXPECT_EQ(Error("plain").Find<ProtocolDetail>(), nullptr);

  // The outermost detail of a type wins.
  Error outer = WrapAs("outer", detailed);
  Error both = Error::WithDetail("top", ProtocolDetail{1});
  EXPECT_EQ(both.Find<ProtocolDetail>()->code, 1);
  EXPECT_EQ(outer.Find<ProtocolDetail>()->code, -32601);
}

TEST(Error, FailAndOkBuildResults) {
  Status ok = Ok();
  EXPECT_TRUE(ok);
  Result<int> failed = Fail("line too long");
  EXPECT_THAT(failed, FailsWith("line too long"));
  Status canceled = Fail("stop", Kind::Canceled);
  EXPECT_TRUE(canceled.error().Is(Kind::Canceled));
}

// A failed result is passed up in one line whatever the caller returns, and
// what its error carries (kind, detail) stays reachable; the result given is
// left as it was.
TEST(Error, AFailedResultPassesUpIntoAnyResultType) {
  const Result<int> failed = Fail(Error::WithDetail("EOF", ProtocolDetail{7}, Kind::EndOfInput));

  // The lambda's declared return type is the point: an error held in a Result<int> has to convert
  // into a Result<std::string>.
  auto wrapped = [&]() -> Result<std::string> { return Wrap("read header", failed); }();
  ASSERT_THAT(wrapped, FailsWith("read header: EOF"));
  EXPECT_EQ(wrapped.error().OwnKind(), Kind::Plain);
  EXPECT_TRUE(wrapped.error().Is(Kind::EndOfInput));
  ASSERT_NE(wrapped.error().Find<ProtocolDetail>(), nullptr);
  EXPECT_EQ(wrapped.error().Find<ProtocolDetail>()->code, 7);

  auto custom = [&]() -> Status { return WrapAs("parse json: EOF (body=\"x\")", failed); }();
  ASSERT_THAT(custom, FailsWith("parse json: EOF (body=\"x\")"));
  ASSERT_NE(custom.error().Cause(), nullptr);
  EXPECT_EQ(custom.error().Cause()->Message(), "EOF");

  auto same = [&]() -> Status { return Fail(failed); }();
  ASSERT_THAT(same, FailsWith("EOF"));
  EXPECT_EQ(same.error().OwnKind(), Kind::EndOfInput);
  // Fail on a failed result adds no layer, so the kind is still the error's own and there is no
  // cause, unlike the two wrapped results above.
  EXPECT_EQ(same.error().Cause(), nullptr);

  EXPECT_EQ(failed.error().Message(), "EOF");
}

}  // namespace
}  // namespace core
