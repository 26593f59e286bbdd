/*
 * Checks FormatDouble against a few chosen values, then against a file of bit patterns and texts.
 * The second test also reads each expected text back through Unmarshal, which exercises
 * ReadDouble. A malformed row ends that test at once, while a wrong text is counted and the loop
 * goes on.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include "core/json/fields.h"
#include "core/json/writer.h"

namespace {

TEST(FormatDouble, LaysOutShortestDigitsLikeGo) {
  struct Case {
    double v;
    std::string_view want;
  };
  // 18069259348139128.0 has 16 shortest digits but 17 places before the point, so one zero is
  // padded and the last digits become 30.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.7, "0.7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {999999999999999900000.0, "999999999999999900000"},
      {18069259348139128.0, "18069259348139130"},
      {1e100, "1e+100"},
      {1.5e-10, "1.5e-10"},
      {100, "100"},
      {-2.5, "-2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::FormatDouble(c.v), c.want);
  }
}

// testdata/go_floats.txt: a double's IEEE bits in hex, a blank, and the text
// Go's encoding/json writes for it (see gen_floats.go). Each text must also
// read back to the same bits.
TEST(FormatDouble, MatchesTheGoTable) {
  std::ifstream in(ORVANE_JSON_TESTDATA "/go_floats.txt");
  ASSERT_TRUE(in) << "missing " ORVANE_JSON_TESTDATA "/go_floats.txt";
  std::string line;
  int checked = 0;
  int mismatches = 0;
  while (std::getline(in, line)) {
    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    uint64_t bits = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + blank, bits, 16);
    ASSERT_TRUE(ec == std::errc() && p == line.data() + blank) << line;
    double v = std::bit_cast<double>(bits);
    std::string want = line.substr(blank + 1);
    std::string got = json::FormatDouble(v);
    // Every mismatch is counted, but only the first 20 are printed.
    if (got != want && ++mismatches <= 20) ADD_FAILURE() << line << ": got " << got;

    // Starts nonzero so a read that stored nothing cannot pass for zero.
    double back = 1;
    ASSERT_TRUE(json::Unmarshal(want, back)) << line;
    // Compares bits because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), bits) << line;
    ++checked;
  }
  EXPECT_EQ(mismatches, 0);
  // Keeps an empty or truncated table from passing.
  EXPECT_GT(checked, 5000);
}

}  // namespace
