/*
 * Tests UTF-8 repair and decoding from tables of byte strings, with the valid decoding cases also
 * encoded again.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace core {
namespace {

TEST(Utf8, RepairReplacesEachBadByte) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // "\x82" "b" is split because a hex escape would take the b as another digit. The NUL case gives
  // its length, since a view made from a plain literal stops at the first NUL.
  const Case cases[] = {
      {"valid kept", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"truncated three-byte", "a\xe2\x82" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"truncated at end", "\xf0\x9f\x98", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"lone continuation", "\x80", "\xef\xbf\xbd"},
      {"overlong", "\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"ff", "\xff", "\xef\xbf\xbd"},
      {"nul kept", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::Repair(c.in), c.want);
  }
}

TEST(Utf8, DecodeBoundaries) {
  struct Case {
    std::string_view in;
    size_t len;
    uint32_t rune;
  };
  // Valid rows sit at the edges of each length and of the surrogate gap; the refused ones lie just
  // outside. E0 9F BF, for instance, would be 0x7FF, which fits in two bytes.
  const Case cases[] = {
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    uint32_t rune = 0;
    ASSERT_EQ(utf8::Decode(c.in, rune), c.len);
    if (c.len > 0) {
      EXPECT_EQ(rune, c.rune);
      std::string back;
      utf8::Append(back, rune);
      // Decode accepts only the shortest form, so encoding the rune must give back the very same
      // bytes.
      EXPECT_EQ(back, c.in);
    }
  }
}

}  // namespace
}  // namespace core
