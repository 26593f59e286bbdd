#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

struct ProtocolDetail {
  int code;
};

TEST(Error, KindIsFoundThroughEveryWrap) {
  Error inner("EOF", Kind::EndOfInput);
  Error once = Wrap("read header", inner);
  Error twice = Wrap("read frame", once);
  EXPECT_EQ(once.Message(), "read header: EOF");
  EXPECT_EQ(twice.Message(), "read frame: read header: EOF");
  EXPECT_TRUE(twice.Is(Kind::EndOfInput));
  EXPECT_FALSE(twice.Is(Kind::UnexpectedEnd));
  EXPECT_EQ(twice.OwnKind(), Kind::Plain);
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Message(), "read header: EOF");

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
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "line too long");
  Status canceled = Fail("stop", Kind::Canceled);
  EXPECT_TRUE(canceled.error().Is(Kind::Canceled));
}

}  // namespace
}  // namespace core
