/*
 * Checks the status matchers from three sides: which results they accept, how they describe
 * themselves, and what a failed EXPECT_THAT prints. The constants below, a plain success, a value
 * and a wrapped error, serve as the inputs. EXPECT_NONFATAL_FAILURE swallows the failure it
 * expects and looks for the given text inside its message.
 */
#include "core/testing/status_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace core::test {
namespace {

using ::testing::DescribeMatcher;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Namespace scope: EXPECT_NONFATAL_FAILURE's statement sees no locals.
const Status kOk = Ok();
const Result<int> kSeven = 7;
// The message spans both layers while the kind is given to the inner error, so the tests can tell
// matching the text from searching the wraps.
const Status kEOF = Fail(Wrap("read header", Error("EOF", Kind::EndOfInput)));

TEST(StatusMatchers, IsOkMatchesAValue) {
  EXPECT_THAT(kOk, IsOk());
  EXPECT_THAT(kSeven, IsOk());
  EXPECT_THAT(kEOF, Not(IsOk()));
  EXPECT_EQ(DescribeMatcher<Status>(IsOk()), "succeeds");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(kEOF, IsOk()), "Expected: succeeds\n  Actual: error \"read header: EOF\"");
}

TEST(StatusMatchers, FailsWithTakesTheExactMessageOrAStringMatcher) {
  EXPECT_THAT(kEOF, FailsWith("read header: EOF"));
  // A mere prefix and a text with one extra blank must both miss.
  EXPECT_THAT(kEOF, Not(FailsWith("read header")));
  EXPECT_THAT(kEOF, Not(FailsWith("read header: EOF ")));
  EXPECT_THAT(kEOF, FailsWith(StartsWith("read header: ")));
  EXPECT_THAT(kEOF, FailsWith(HasSubstr("EOF")));
  EXPECT_THAT(Result<int>(Fail("x")), FailsWith("x"));
  // A success has no error to look at, so the matcher returns false before it touches one.
  EXPECT_THAT(kOk, Not(FailsWith("read header: EOF")));

  EXPECT_EQ(DescribeMatcher<Status>(FailsWith("EOF")), R"(fails with a message that is equal to "EOF")");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(kEOF, FailsWith("EOF")),
                          "Expected: fails with a message that is equal to \"EOF\"\n"
                          "  Actual: error \"read header: EOF\"");
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(kSeven, FailsWith("EOF")), "  Actual: ok 7");
}

TEST(StatusMatchers, FailsWithAKindLooksThroughTheWraps) {
  EXPECT_THAT(kEOF, FailsWith(Kind::EndOfInput, "read header: EOF"));
  EXPECT_THAT(kEOF, Not(FailsWith(Kind::Canceled, "read header: EOF")));
  // Only the kind is sought through the wraps; "EOF" is the inner message, and the text is
  // compared with the outer one.
  EXPECT_THAT(kEOF, Not(FailsWith(Kind::EndOfInput, "EOF")));

  EXPECT_EQ(DescribeMatcher<Status>(FailsWith(Kind::Canceled, "context canceled")),
            R"(fails with an error of kind Canceled and with a message that is equal to "context canceled")");
  // The message fits here, so the explanation holds the kind clause alone, with no ", and " before
  // it.
  EXPECT_NONFATAL_FAILURE(EXPECT_THAT(kEOF, FailsWith(Kind::Canceled, "read header: EOF")),
                          "error \"read header: EOF\" (of type core::Result<void>), "
                          "which is not of kind Canceled nor wraps one");
}

TEST(StatusMatchers, ResultsPrintAsTheirErrorOrValue) {
  EXPECT_EQ(::testing::PrintToString(kEOF), R"(error "read header: EOF")");
  EXPECT_EQ(::testing::PrintToString(kOk), "ok");
  EXPECT_EQ(::testing::PrintToString(kSeven), "ok 7");
  EXPECT_EQ(::testing::PrintToString(Kind::Canceled), "Canceled");
}

}  // namespace
}  // namespace core::test
