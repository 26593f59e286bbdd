#include "core/testing/status_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace core::test {
namespace {

using ::testing::DescribeMatcher;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

// What a matcher says of a value when the test fails.
template <class T, class M>
std::string Explain(const M& m, const T& value) {
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(Matcher<const T&>(m).MatchAndExplain(value, &listener));
  return listener.str();
}

const Status kOk = Ok();
const Result<int> kSeven = 7;
const Status kEOF = Fail(Wrap("read header", Error("EOF", Kind::EndOfInput)));

TEST(StatusMatchers, IsOkMatchesAValueAndShowsTheErrorOtherwise) {
  EXPECT_THAT(kOk, IsOk());
  EXPECT_THAT(kSeven, IsOk());
  EXPECT_THAT(kEOF, Not(IsOk()));
  EXPECT_EQ(Explain(IsOk(), kEOF), R"(which failed with "read header: EOF")");
  EXPECT_EQ(DescribeMatcher<Status>(IsOk()), "succeeds");
}

TEST(StatusMatchers, FailsWithTakesTheExactMessageOrAStringMatcher) {
  EXPECT_THAT(kEOF, FailsWith("read header: EOF"));
  EXPECT_THAT(kEOF, Not(FailsWith("read header")));
  EXPECT_THAT(kEOF, Not(FailsWith("read header: EOF ")));
  EXPECT_THAT(kEOF, FailsWith(StartsWith("read header: ")));
  EXPECT_THAT(kEOF, FailsWith(HasSubstr("EOF")));
  EXPECT_THAT(Result<int>(Fail("x")), FailsWith("x"));

  EXPECT_THAT(kOk, Not(FailsWith("read header: EOF")));
  EXPECT_EQ(Explain(FailsWith("read header: EOF"), kSeven), "which succeeded");
  EXPECT_EQ(Explain(FailsWith("EOF"), kEOF), R"(which failed with "read header: EOF")");
  EXPECT_EQ(DescribeMatcher<Status>(FailsWith("EOF")), R"(fails with a message that is equal to "EOF")");
}

TEST(StatusMatchers, FailsWithAKindLooksThroughTheWraps) {
  EXPECT_THAT(kEOF, FailsWith(Kind::EndOfInput, "read header: EOF"));
  EXPECT_THAT(kEOF, Not(FailsWith(Kind::Canceled, "read header: EOF")));
  EXPECT_THAT(kEOF, Not(FailsWith(Kind::EndOfInput, "EOF")));
  EXPECT_EQ(Explain(FailsWith(Kind::Canceled, "read header: EOF"), kEOF),
            R"(which failed with "read header: EOF", not of kind Canceled (own kind Plain))");
  EXPECT_EQ(DescribeMatcher<Status>(FailsWith(Kind::Canceled, "context canceled")),
            R"(fails with an error of kind Canceled and with a message that is equal to "context canceled")");
}

TEST(StatusMatchers, ResultsPrintAsTheirErrorOrValue) {
  EXPECT_EQ(::testing::PrintToString(kEOF), R"(error "read header: EOF")");
  EXPECT_EQ(::testing::PrintToString(kOk), "ok");
  EXPECT_EQ(::testing::PrintToString(kSeven), "ok 7");
  EXPECT_EQ(::testing::PrintToString(Kind::Canceled), "Canceled");
}

}  // namespace
}  // namespace core::test
