/*
 * Pins the exact text that Quote and Cat produce, since error messages are built from it.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // The raw literals in want hold the escapes as visible characters: \x01 is one byte in the input
  // but four characters in the expected text. The nul case gives its length explicitly, because a
  // view made from a plain C string would stop at the nul and be empty.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "Content-Length 5", R"("Content-Length 5")"},
      {"quotes and backslashes", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"control byte", "x\x01y", R"("x\x01y")"},
      {"nul", std::string_view("\0", 1), R"("\x00")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"del", "\x7f", R"("\x7f")"},
      {"invalid bytes", "a\xff\xfe", R"("a\xff\xfe")"},
      {"truncated sequence", "a\xe2\x82", R"("a\xe2\x82")"},
      {"surrogate encoding", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"valid non-ascii kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Cat, JoinsTextsCharsAndIntegers) {
  std::string s = "s";
  // The space passed as a char must stay a character, not become 32, and the largest uint64_t must
  // not pass through a signed type.
  EXPECT_EQ(Cat("read body (", 12, " bytes) ", s, ' ', std::string_view("v"), -3, " ", uint64_t{18446744073709551615u}),
            "read body (12 bytes) s v-3 18446744073709551615");
}

}  // namespace
}  // namespace core
