/*
 * Pins down the exact text the JSON writer produces, both through Encoder directly and through
 * json::Marshal. Two records with nearly the same kinds of members, one leaving out empty members
 * and one writing them all, get field tables that Marshal follows. Most tests run a table of named
 * cases and compare whole outputs, so a change in spacing, order or escaping shows up. The raw
 * value test also sends each input through the reader and the parsed tree, which must give the
 * same text as the direct write.
 */
#include "core/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/format.h"
#include "core/json/fields.h"

namespace {

// Its one member is not marked OmitEmpty, so a present but zero Small is still written as {"n":0}
// inside another record.
struct Small {
  int64_t n = 0;
};

// Every kind of member, each left out when empty.
struct Sparse {
  // The cases fill this record with designated initialisers, which C++ requires in declaration
  // order, so moving a member here means reordering the cases too.
  std::string s{};
  int64_t i = 0;
  int32_t i32 = 0;
  double d = 0;
  bool b = false;
  std::optional<double> od{};
  std::optional<int64_t> oi{};
  std::optional<std::string> os{};
  std::optional<Small> orec{};
  // Can be absent or present and empty, unlike the plain vector below it; with OmitEmpty both
  // states are left out.
  json::List<std::string> list{};
  std::vector<int64_t> vec{};
  std::map<std::string, std::string> m{};
  json::Raw raw{};
  json::Value v{};
};

// The same kinds, always written.
struct Dense {
  std::string s{};
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::optional<int64_t> oi{};
  std::optional<Small> orec{};
  json::List<std::string> list{};
  std::vector<int64_t> vec{};
  std::map<std::string, std::string> m{};
  json::Raw raw{};
  json::Value v{};
};

}  // namespace

// A specialisation of a json template must stand in a namespace that encloses json, so the unnamed
// namespace is closed before these tables and opened again after them. The tables also have to
// come before the first Marshal of their records.
template <>
struct json::Fields<Small> {
  static constexpr std::tuple Table{Field{"n", &Small::n}};
};
template <>
struct json::Fields<Sparse> {
  using R = Sparse;
  // The order of the entries is the order of the members in the output, which the "table order"
  // case checks.
  static constexpr std::tuple Table{
      Field{"s", &R::s, OmitEmpty},       Field{"i", &R::i, OmitEmpty},       Field{"i32", &R::i32, OmitEmpty},
      Field{"d", &R::d, OmitEmpty},       Field{"b", &R::b, OmitEmpty},       Field{"od", &R::od, OmitEmpty},
      Field{"oi", &R::oi, OmitEmpty},     Field{"os", &R::os, OmitEmpty},     Field{"orec", &R::orec, OmitEmpty},
      Field{"list", &R::list, OmitEmpty}, Field{"vec", &R::vec, OmitEmpty},   Field{"m", &R::m, OmitEmpty},
      Field{"raw", &R::raw, OmitEmpty},   Field{"v", &R::v, OmitEmpty},
  };
};
template <>
struct json::Fields<Dense> {
  using R = Dense;
  // No entry carries OmitEmpty, so each member appears even when it is empty or absent.
  static constexpr std::tuple Table{
      Field{"s", &R::s},       Field{"i", &R::i},     Field{"d", &R::d}, Field{"b", &R::b},
      Field{"oi", &R::oi},     Field{"orec", &R::orec}, Field{"list", &R::list}, Field{"vec", &R::vec},
      Field{"m", &R::m},       Field{"raw", &R::raw}, Field{"v", &R::v},
  };
};

namespace {

// Uses the encoder alone, so a failure here points at String and not at Marshal.
std::string Written(std::string_view s) {
  json::Encoder e;
  e.String(s);
  return e.Take();
}

TEST(Encoder, EscapesStrings) {
  struct Case {
    const char* name;
    std::string_view in;
    // A string_view, because one input starts with a zero byte and would otherwise end there; that
    // case gives its length of 5 explicitly.
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quotes and backslashes", R"(a"b\c/)", R"("a\"b\\c/")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string_view("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"del raw", "\x7f", "\"\x7f\""},
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"valid non-ascii kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x85", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x85\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"one replacement per bad byte", "a\xe2\x82" "b", R"("a\ufffd\ufffdb")"},
      {"surrogate encoding", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"cut at the end", "x\xe2\x80", R"("x\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.in), c.want);
    // Marshal of a std::string must agree with the bare encoder.
    auto m = json::Marshal(std::string(c.in));
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.want);
  }
}

// Turns each pair of digits into one byte, so "c3a9" gives C3 A9. An odd last digit is dropped,
// and a pair that does not parse leaves v at 0 and gives a zero byte.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// testdata/go_strings.txt: the bytes of a string in hex, a blank, and the
// text Go's encoding/json writes for it (see gen_strings.go).
TEST(Encoder, StringsMatchTheGoTable) {
  // Opened as binary so that the bytes of the table arrive without any line end translation.
  std::ifstream in(ORVANE_JSON_TESTDATA "/go_strings.txt", std::ios::binary);
  ASSERT_TRUE(in) << "missing " ORVANE_JSON_TESTDATA "/go_strings.txt";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    // The hex part holds no blank, so the first one is the separator even when the expected text
    // has blanks of its own. For the empty string the line starts with the blank and the hex part
    // is empty.
    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    std::string input = FromHex(std::string_view(line).substr(0, blank));
    SCOPED_TRACE(core::Quote(input));
    EXPECT_EQ(Written(input), line.substr(blank + 1));
    ++checked;
  }
  // Without this, an empty or cut table would pass after checking little or nothing.
  EXPECT_GT(checked, 200);
}

TEST(Encoder, RefusesNonFiniteNumbers) {
  struct Case {
    double v;
    std::string_view want;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  // Only the plain write compares the message; the nested ones ask just that the error gets out.
  // In Sparse the non-finite double must also not be mistaken for an empty member and left out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto plain = json::Marshal(c.v);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().Message(), c.want);
    // Anywhere in a larger value, the whole write fails.
    EXPECT_FALSE(json::Marshal(Sparse{.d = c.v}));
    EXPECT_FALSE(json::Marshal(Sparse{.od = c.v}));
    EXPECT_FALSE(json::Marshal(std::vector<double>{1, c.v}));
    EXPECT_FALSE(json::Marshal(std::map<std::string, double>{{"a", 1}, {"b", c.v}}));
    // Takes the path through WriteValue, where the error has to come back up through an array and
    // an object.
    EXPECT_FALSE(json::Marshal(json::Value(json::Object{{"x", json::Value::Array{json::Value(c.v)}}})));
  }
}

// The smallest int64_t has no positive counterpart, so a writer that negated first would overflow
// on it. An empty optional is null, which keeps it apart from a present false.
TEST(Marshal, IntegersAndBooleans) {
  EXPECT_EQ(*json::Marshal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(*json::Marshal(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(*json::Marshal(int32_t{-7}), "-7");
  EXPECT_EQ(*json::Marshal(true), "true");
  EXPECT_EQ(*json::Marshal(std::optional<bool>{}), "null");
  EXPECT_EQ(*json::Marshal(std::optional<bool>{false}), "false");
}

// For an optional, empty means absent, so a present 0, "" or zero record is written. A plain
// double is empty when it equals zero, and -0.0 does. A Value is left out when null, while 0, ""
// and {} stay.
TEST(Marshal, OmitsEmptyMembersByKind) {
  struct Case {
    const char* name;
    Sparse in;
    std::string_view want;
  };
  // The last case sets every member at once: the map is given b first but comes out as a, b, and
  // the raw " [ 8 ] " is compacted to [8].
  const Case cases[] = {
      {"all empty", {}, "{}"},
      {"text", {.s = "x"}, R"({"s":"x"})"},
      {"integer", {.i = -1}, R"({"i":-1})"},
      {"small integer", {.i32 = 2}, R"({"i32":2})"},
      {"double", {.d = 0.5}, R"({"d":0.5})"},
      {"minus zero is empty", {.d = -0.0}, "{}"},
      {"bool", {.b = true}, R"({"b":true})"},
      {"present zero double", {.od = 0.0}, R"({"od":0})"},
      {"present zero integer", {.oi = 0}, R"({"oi":0})"},
      {"present empty text", {.os = ""}, R"({"os":""})"},
      {"present empty record", {.orec = Small{}}, R"({"orec":{"n":0}})"},
      {"present empty list", {.list = std::vector<std::string>{}}, "{}"},
      {"list", {.list = std::vector<std::string>{"a"}}, R"({"list":["a"]})"},
      {"vector", {.vec = {0}}, R"({"vec":[0]})"},
      {"map", {.m = {{"k", ""}}}, R"({"m":{"k":""}})"},
      {"raw null is present", {.raw = json::Raw("null")}, R"({"raw":null})"},
      {"value zero", {.v = json::Value(0)}, R"({"v":0})"},
      {"value empty text", {.v = json::Value("")}, R"({"v":""})"},
      {"value empty object", {.v = json::Value(json::Object{})}, R"({"v":{}})"},
      {"table order",
       {.s = "s", .i = 1, .i32 = 2, .d = 3.5, .b = true, .od = 4, .oi = 5, .os = "o", .orec = Small{6},
        .list = std::vector<std::string>{"l"}, .vec = {7}, .m = {{"b", "2"}, {"a", "1"}}, .raw = json::Raw(" [ 8 ] "),
        .v = json::Value(false)},
       R"({"s":"s","i":1,"i32":2,"d":3.5,"b":true,"od":4,"oi":5,"os":"o","orec":{"n":6},"list":["l"],"vec":[7],)"
       R"("m":{"a":"1","b":"2"},"raw":[8],"v":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::Marshal(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Absent optionals, lists, raws and values give null, whereas a vector or map has no absent state
// and gives [] or {}. The two cases differ only in list, which changes from null to [].
TEST(Marshal, WritesAbsentAndEmptyApart) {
  struct Case {
    const char* name;
    Dense in;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty record",
       {},
       R"({"s":"","i":0,"d":0,"b":false,"oi":null,"orec":null,"list":null,"vec":[],"m":{},"raw":null,"v":null})"},
      {"empty list",
       {.list = std::vector<std::string>{}},
       R"({"s":"","i":0,"d":0,"b":false,"oi":null,"orec":null,"list":[],"vec":[],"m":{},"raw":null,"v":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::Marshal(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The same distinction has to hold when the container is the whole document and not a member.
  EXPECT_EQ(*json::Marshal(std::vector<Dense>{}), "[]");
  EXPECT_EQ(*json::Marshal(json::List<int64_t>{}), "null");
  EXPECT_EQ(*json::Marshal(json::List<int64_t>{std::vector<int64_t>{}}), "[]");
}

// Keys are sorted by their raw bytes, before escaping: "<&>" starts with 0x3C and so comes before
// "B" at 0x42, although its written form starts with a backslash, 0x5C, which would sort after it.
// The bytes of "\xc3\xa9" count as unsigned and put it last.
TEST(Marshal, MapKeysInByteOrder) {
  std::map<std::string, int64_t> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}, {"", 6}, {"<&>", 7},
                                   {"z\xff", 8}};
  EXPECT_EQ(*json::Marshal(m), R"({"":6,"\u003c\u0026\u003e":7,"B":3,"a":2,"aa":5,"b":1,"z\ufffd":8,)"
                               "\"\xc3\xa9\":4}");
  // json::Object is a std::map as well and must give the same order through WriteValue.
  json::Object o{{"b", json::Value(1)}, {"\xc3\xa9", json::Value(2)}, {"B", json::Value(3)}, {"a", json::Value(4)}};
  EXPECT_EQ(*json::Marshal(json::Value(o)), "{\"B\":3,\"a\":4,\"b\":1,\"\xc3\xa9\":2}");
}

TEST(Marshal, ValuesOfEveryKind) {
  struct Case {
    const char* name;
    json::Value in;
    std::string_view want;
  };
  // 1e21 is the first magnitude written with an exponent. The literal 1E400 lies beyond the range
  // of a double and survives only because a Number keeps its text. In the nested case z is
  // inserted first, yet a is written first.
  const Case cases[] = {
      {"null", json::Value(), "null"},
      {"nullptr", json::Value(nullptr), "null"},
      {"bool", json::Value(true), "true"},
      {"int", json::Value(-3), "-3"},
      {"int64", json::Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"double", json::Value(0.1), "0.1"},
      {"large double", json::Value(1e21), "1e+21"},
      {"integral double", json::Value(100.0), "100"},
      {"number literal", json::Value(json::Value::Number{"1E400"}), "1E400"},
      {"string", json::Value("a<b"), R"("a\u003cb")"},
      {"string view", json::Value(std::string_view("\n")), R"("\n")"},
      {"raw compacted", json::Value(json::Raw(" [ 1 , {\"a\" : null} ] ")), R"([1,{"a":null}])"},
      {"absent raw", json::Value(json::Raw()), "null"},
      {"encoded pasted", json::Value(json::Value::Encoded{R"({"x":1})"}), R"({"x":1})"},
      {"list of texts", json::Value(std::vector<std::string>{"a", "b"}), R"(["a","b"])"},
      {"empty array", json::Value(json::Value::Array{}), "[]"},
      {"empty object", json::Value(json::Object{}), "{}"},
      {"nested",
       json::Value(json::Object{
           {"z", json::Value::Array{json::Value(), json::Value(json::Object{{"y", json::Value(false)}})}},
           {"a", json::Value(json::Raw("{ \"k\" : [ ] }"))}}),
       R"({"a":{"k":[]},"z":[null,{"y":false}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::Marshal(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Marshal, ToValueEmbedsARecordAsWritten) {
  auto v = json::ToValue(Sparse{.s = "<", .orec = Small{1}});
  ASSERT_TRUE(v);
  ASSERT_NE(v->Get<json::Value::Encoded>(), nullptr);
  json::Object o{{"r", *v}, {"a", json::Value(1)}};
  EXPECT_EQ(*json::Marshal(json::Value(o)), R"({"a":1,"r":{"s":"\u003c","orec":{"n":1}}})");
  // The error appears when the record is converted, not later when the value is written.
  EXPECT_FALSE(json::ToValue(Sparse{.d = std::nan("")}));
}

// Each input is written from a hand-made Raw, as a member, from a Raw the reader filled, inside a
// Value and from its parsed tree. All five must agree, which holds compact to the same output as
// WriteNode.
TEST(Marshal, RawValuesAreCompactedInPlace) {
  struct Case {
    const char* name;
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {
      {"spaced object", R"({ "a" : [ 1 , 2 ] })", R"({"a":[1,2]})"},
      {"all white space kinds", "\n\t{\r\n\"a\"\t:\n1 }\n", R"({"a":1})"},
      {"number literals kept", "[1E3, -0.0, 123456789012345678901234567890, 1e400]",
       "[1E3,-0.0,123456789012345678901234567890,1e400]"},
      {"duplicates kept in order", R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
      {"strings escaped as the writer does", R"(["x<y", "\u0041\/", "\u2028"])", R"(["x\u003cy","A/","\u2028"])"},
      {"lone surrogate", R"("\ud800")", "\"\xef\xbf\xbd\""},
      {"keys escaped", R"({"<":1})", R"({"\u003c":1})"},
      {"null", " null ", "null"},
      {"scalar", "\ttrue\n", "true"},
      {"string with spaces", R"(" a b ")", R"(" a b ")"},
      {"escapes the writer spells otherwise", R"(["\b\f\u0001", "\u00e9\"\\", "a&b>c"])",
       "[\"\\u0008\\u000c\\u0001\",\"\xc3\xa9\\\"\\\\\",\"a\\u0026b\\u003ec\"]"},
      {"other characters of the U+2028 block kept", "[\"\xe2\x80\x9cq\xe2\x80\x9d\", \"\xe2\x80\xa9\"]",
       "[\"\xe2\x80\x9cq\xe2\x80\x9d\",\"\\u2029\"]"},
      {"escaped key", R"({"k\u0065y" : "v"})", R"({"key":"v"})"},
      {"invalid UTF-8 repaired", "[\"a\xff\", {\"\xc3\":1}]", "[\"a\xef\xbf\xbd\",{\"\xef\xbf\xbd\":1}]"},
      {"white space inside strings kept", "[\"a\\t b\", \"\\n\"]", "[\"a\\t b\",\"\\n\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::Marshal(json::Raw(std::string(c.raw)));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto member = json::Marshal(Dense{.raw = json::Raw(std::string(c.raw))});
    ASSERT_TRUE(member);
    // The search text runs on to the next member, "v", so anything left over after the raw value
    // would make it fail.
    EXPECT_NE(member->find(core::Cat("\"raw\":", c.want, ",\"v\"")), std::string::npos) << *member;

    // Read by the reader, the value is written from its text without a
    // second check, and must come out the same; so must the tree of it.
    json::Raw read;
    ASSERT_TRUE(json::Unmarshal(c.raw, read));
    // This flag sends the writes below through compact without validation; if it were unset they
    // would pass by the checked path and prove nothing about the other.
    EXPECT_TRUE(read.Validated);
    EXPECT_EQ(json::Marshal(read).value(), c.want);
    EXPECT_EQ(json::Marshal(json::Value(read)).value(), c.want);
    auto doc = json::Parse(c.raw);
    ASSERT_TRUE(doc);
    json::Encoder tree;
    tree.WriteNode(doc->Root());
    EXPECT_EQ(tree.Out(), c.want);
  }
}

// Several inputs, such as "1 2", "{}x" and "[1]]", begin with a complete value, so the check must
// reach the end of the text and not stop after the first value.
TEST(Marshal, InvalidRawValuesFailTheWrite) {
  const char* cases[] = {"[1,}", R"({"a":tru})", "1 2", "{}x", "\"abc", "01", "{\"a\":1,}", "nul", "'x'", "[1]]"};
  for (const char* raw : cases) {
    SCOPED_TRACE(core::Quote(raw));
    // A Raw built from text has neither flag set, which is what makes the writer validate it.
    auto got = json::Marshal(json::Raw(raw));
    ASSERT_FALSE(got);
    // Only the prefix added by RawText is fixed here; the reader's own wording after it may
    // change.
    EXPECT_TRUE(got.error().Message().starts_with("json: invalid raw value: ")) << got.error().Message();
    EXPECT_FALSE(json::Marshal(Sparse{.raw = json::Raw(raw)}));
    // The 1 has already been written when the raw item fails, and the whole write must still be
    // refused.
    EXPECT_FALSE(json::Marshal(json::Value(json::Value::Array{json::Value(1), json::Value(json::Raw(raw))})));
  }
}

}  // namespace
