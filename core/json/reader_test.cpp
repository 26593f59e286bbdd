/*
 * These tests decode JSON text into C++ records, node trees, raw spans and generic values, and
 * compare the results, error messages and heap use with what is expected. The small record types
 * are tied to JSON by specializations of json::Fields and json::Codec, which the reader picks up
 * by type. Tables of texts then run through json::Unmarshal, json::Parse and json::Validate.
 * Tables of Rec cases go through ExpectRead or ExpectReadFails, which read the same text in
 * several positions. Where two ways of reading must agree, Parse supplies the expected span or
 * message instead of a literal.
 */
#include "core/json/reader.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "core/format.h"
#include "core/json/fields.h"

namespace {

// Stands inside Rec as an optional record, so merging and null handling can be tried one level
// down.
struct Inner {
  std::string s{};
  int64_t n = 0;
  bool operator==(const Inner&) const = default;
};

// One record with a member for each kind of decoding under test. The default initializers let a
// case write {.count = 2} and leave the rest empty, and the defaulted equality then also checks
// that no other member was touched.
struct Rec {
  std::string method{};
  int64_t count = 0;
  // Narrower than count, so 2147483648 must be refused here although it would fit the 64-bit
  // member.
  int32_t small = 0;
  double ratio = 0;
  bool flag = false;
  // Empty and zero are different outcomes: {"maybe":0} must yield a present 0, while null must
  // yield an empty optional.
  std::optional<int64_t> maybe{};
  std::optional<Inner> inner{};
  json::List<std::string> tags{};
  std::map<std::string, int64_t> counts{};
  json::Raw raw{};
  json::Value any{};
  bool operator==(const Rec&) const = default;
};

// Rec inside an object, with a member after it, so a value that reads too
// far or too little shows up in "after".
struct Holder {
  Rec r;
  std::string after;
};

// A value whose decoder reads a text of its own: a number written as a
// string, as some hosts send them.
struct QuotedNumber {
  int64_t n = 0;
};

// A value whose decoder gives up part way and still succeeds, dropping
// whatever error it met, text faults included.
struct Tolerant {
  // Two container levels, so the decoder can fail while both an object and an array are still
  // open.
  std::map<std::string, std::vector<int64_t>> lists;
  // Records that the inner read did fail. Without it a test could pass on a text that never made
  // the decoder give up.
  bool dropped = false;
};

struct Outer {
  Tolerant t;
  std::string after;
};

// A list whose bad element is reported after the other members.
struct Later {
  std::string name;
  // Optional as well as a list, so a test can tell an empty list from one that was never set.
  json::List<int64_t> items;
  int64_t n = 0;
};

// Two members whose names differ only in case: an exact match must win over
// an earlier case-insensitive one.
struct Twin {
  std::string lower;
  std::string upper;
  bool operator==(const Twin&) const = default;
};

}  // namespace

// An explicit specialization must sit in a namespace that encloses the template, so the unnamed
// namespace is closed before these and reopened after them. They must also come before the first
// read or write that uses the type.
template <>
struct json::Fields<Inner> {
  using R = Inner;
  // The member pointers differ in type, so the entries go into a tuple, whose type is deduced from
  // them, and not into an array.
  static constexpr std::tuple Table{Field{"s", &R::s}, Field{"n", &R::n}};
};
template <>
struct json::Fields<Rec> {
  using R = Rec;
  // The spelling here is what error messages quote, whatever case the key had in the text: a bad
  // "COUNT" is reported as field "count". A member of Rec with no entry would not be filled by a
  // read.
  static constexpr std::tuple Table{
      Field{"method", &R::method}, Field{"count", &R::count}, Field{"small", &R::small},
      Field{"ratio", &R::ratio},   Field{"flag", &R::flag},   Field{"maybe", &R::maybe},
      Field{"inner", &R::inner},   Field{"tags", &R::tags},   Field{"counts", &R::counts},
      Field{"raw", &R::raw},       Field{"any", &R::any},
  };
};
template <>
struct json::Fields<Holder> {
  using R = Holder;
  static constexpr std::tuple Table{Field{"r", &R::r}, Field{"after", &R::after}};
};
template <>
struct json::Codec<QuotedNumber> {
  // Takes the string value from the outer reader first, then decodes its contents as a separate
  // JSON text. For "\" 5 \"" the local text is 5 with a space on each side, which the inner read
  // accepts. An inner error is returned unchanged.
  static core::Status Read(ValueReader& v, QuotedNumber& out) {
    std::string text;
    if (auto st = Codec<std::string>::Read(v, text); !st) return st;
    return json::Unmarshal(text, out.n);
  }
};
template <>
struct json::Codec<Tolerant> {
  // Returns success whatever happened, so the caller learns nothing from the status about a value
  // left half read or a fault met in it.
  static core::Status Read(ValueReader& v, Tolerant& out) {
    // The status is reduced to a bool and its error discarded here. The lists may be partly filled
    // at this point.
    out.dropped = !Codec<decltype(out.lists)>::Read(v, out.lists);
    return {};
  }
};
template <>
struct json::Fields<Outer> {
  using R = Outer;
  static constexpr std::tuple Table{Field{"t", &R::t}, Field{"after", &R::after}};
};
template <>
struct json::Fields<Later> {
  using R = Later;
  // The Deferred argument supplies the prefix of the held-back error, so a bad second element is
  // reported as "later.items[1]: ...". The entries on both sides are ordinary, and their errors
  // take precedence over the held one.
  static constexpr std::tuple Table{
      Field{"name", &R::name},
      Field{"items", &R::items, Deferred{"later.items"}},
      Field{"n", &R::n},
  };
};
template <>
struct json::Fields<Twin> {
  using R = Twin;
  // The order matters: "name" comes first, so a lookup that took the first case-insensitive match
  // would send the key "NAME" to the wrong member. "Name" matches neither exactly and goes to the
  // first entry.
  static constexpr std::tuple Table{Field{"name", &R::lower}, Field{"NAME", &R::upper}};
};

namespace {

// GoogleTest finds this by argument-dependent lookup, so it has to live in the same namespace as
// Rec. It prints failed comparisons as JSON; a record that cannot be written shows the error in
// its place.
void PrintTo(const Rec& r, std::ostream* os) {
  auto text = json::Marshal(r);
  *os << (text ? *text : "<unwritable: " + text.error().Message() + ">");
}

// Repeats open depth times, puts inner in once, then repeats close: Nested(2, "[", "]", "1") gives
// [[1]]. The depth counts repetitions, not levels, so a unit such as {"a":[ adds two levels each
// time, and a container passed as inner adds one more.
std::string Nested(int depth, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// One text with the whole record it must produce. Comparing the whole record catches a value
// stored in the wrong member as well as a missing one.
struct ReadCase {
  const char* name;
  std::string input;
  Rec want;
  // What the record holds before the read. It matters where the read keeps or clears old values,
  // as with null.
  Rec start = {};
};

// Reads the case's object at the root, as a member of another object and as
// the first element of an array: the outcome must be the same everywhere.
void ExpectRead(const ReadCase& c) {
  SCOPED_TRACE(c.name);
  {
    SCOPED_TRACE("at the root");
    Rec got = c.start;
    auto st = json::Unmarshal(c.input, got);
    // A failed ASSERT leaves this function only: the remaining positions of this case are skipped,
    // but the caller's loop goes on to the next case.
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(got, c.want);
  }
  {
    SCOPED_TRACE("as a member");
    Holder h;
    // The starting values are put in the nested record, so reading it as a member must treat them
    // just as the root read did.
    h.r = c.start;
    auto st = json::Unmarshal(core::Cat("{\"r\":", c.input, ",\"after\":\"x\"}"), h);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(h.r, c.want);
    EXPECT_EQ(h.after, "x");
  }
  // The elements of a fresh vector start out as default records, so a case with its own starting
  // values has no array form and is left out here.
  if (c.start == Rec{}) {
    SCOPED_TRACE("in an array");
    std::vector<Rec> v;
    // The second element shows that the reader stopped exactly at the comma after the first.
    auto st = json::Unmarshal(core::Cat("[", c.input, ",{\"method\":\"x\"}]"), v);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], c.want);
    EXPECT_EQ(v[1].method, "x");
  }
}

// The object must fail to read wherever it stands; want is the message, when
// it is the same in every position.
void ExpectReadFails(const char* name, const std::string& input, std::string_view want = "") {
  SCOPED_TRACE(name);
  Rec r;
  auto st = json::Unmarshal(input, r);
  ASSERT_FALSE(st) << "at the root";
  // An empty want accepts any error. It is used where only the refusal matters and the wording is
  // not pinned down.
  if (!want.empty()) {
    EXPECT_EQ(st.error().Message(), want) << "at the root";
  }
  Holder h;
  // Type errors name the innermost field, so wrapping the record in another object must not change
  // the message.
  st = json::Unmarshal(core::Cat("{\"r\":", input, ",\"after\":\"x\"}"), h);
  ASSERT_FALSE(st) << "as a member";
  if (!want.empty()) {
    EXPECT_EQ(st.error().Message(), want) << "as a member";
  }
  std::vector<Rec> v;
  st = json::Unmarshal(core::Cat("[", input, ",{}]"), v);
  ASSERT_FALSE(st) << "in an array";
  if (!want.empty()) {
    EXPECT_EQ(st.error().Message(), want) << "in an array";
  }
}

TEST(Unmarshal, MatchesKeysExactlyThenWithoutCase) {
  const ReadCase cases[] = {
      {"exact", R"({"method":"m"})", {.method = "m"}},
      {"folded", R"({"METHOD":"m","CoUnT":3})", {.method = "m", .count = 3}},
      {"exact then folded: later wins", R"({"method":"exact","Method":"folded"})", {.method = "folded"}},
      {"folded then exact: later wins", R"({"Method":"folded","method":"exact"})", {.method = "exact"}},
      {"escaped key", R"({"meth\u006fd":"e","\u0043OUNT":4})", {.method = "e", .count = 4}},
      {"unknown keys ignored",
       R"({"zzz":{"deep":[1,{"x":null},"s"]},"method ":"no","m\u00e9thod":"no","method":"m","extra":1e400})",
       {.method = "m"}},
      {"long s folds to s", R"({"\u017fmall":3,"TAG\u017f":["x"]})",
       {.small = 3, .tags = std::vector<std::string>{"x"}}},
      {"empty object", "{}", {}},
      {"white space", " {\n\t\"method\" :\r \"m\" , \"count\" : 2 } ", {.method = "m", .count = 2}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);

  // Calls the comparison directly, because some of these byte strings are not valid UTF-8 and
  // would be repaired before a read could compare them.
  struct FoldCase {
    std::string_view name, key;
    bool want;
  };
  // The three bytes e2 84 aa are the Kelvin sign U+212A, which folds to k from either side. Cut to
  // two bytes it matches nothing. The accented pair stays distinct, so this is not full Unicode
  // folding, and a prefix such as "kin" must not match "kind".
  const FoldCase folds[] = {
      {"kind", "KIND", true},           {"kind", "\xe2\x84\xaaind", true}, {"KIND", "\xe2\x84\xaaInD", true},
      {"\xe2\x84\xaa", "k", true},      {"kin", "kind", false},             {"kind", "kin", false},
      {"x\xe2\x84", "xk", false},        {"s_1", "S_1", true},               {"s_1", "s-1", false},
      {"\xc3\xa9", "\xc3\x89", false}, {"", "", true},
  };
  for (const FoldCase& f : folds) {
    EXPECT_EQ(json::KeyEqualFold(f.name, f.key), f.want) << core::Quote(f.name) << " " << core::Quote(f.key);
  }

  // The exact entry wins although the one before it would match without regard to case.
  Twin t;
  ASSERT_TRUE(json::Unmarshal(R"({"NAME":"u"})", t));
  EXPECT_EQ(t, (Twin{"", "u"}));
  // Reading into a used record keeps the members the text does not mention, so without this reset
  // upper would still hold "u".
  t = {};
  // Both keys end up in the first entry, the first by folding and the second exactly, so "l" is
  // overwritten by "l2".
  ASSERT_TRUE(json::Unmarshal(R"({"Name":"l","name":"l2"})", t));
  EXPECT_EQ(t, (Twin{"l2", ""}));
}

TEST(Unmarshal, LaterDuplicatesWin) {
  // Scalars, lists and raw values are replaced, but records and maps are merged. The second
  // "inner" sets only n, so s keeps "a" and the result is {"a", 2}; the second "counts" leaves a
  // at 1 and changes b to 2.
  const ReadCase cases[] = {
      {"scalar", R"({"count":1,"count":2})", {.count = 2}},
      {"list replaced", R"({"tags":["a","b"],"tags":["c"]})", {.tags = std::vector<std::string>{"c"}}},
      {"record merged", R"({"inner":{"s":"a","n":1},"inner":{"n":2}})", {.inner = Inner{"a", 2}}},
      {"map merged", R"({"counts":{"a":1,"b":1},"counts":{"b":2}})", {.counts = {{"a", 1}, {"b", 2}}}},
      {"map key repeated", R"({"counts":{"a":1,"a":2}})", {.counts = {{"a", 2}}}},
      {"raw", R"({"raw":[1],"raw":{"x":2}})", {.raw = json::Raw(R"({"x":2})")}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

TEST(Unmarshal, NullLeavesValuesAndClearsOptionals) {
  // Each member differs from its default, so one that is wrongly cleared or wrongly kept shows up
  // in the comparison.
  const Rec start{.method = "keep",
                  .count = 5,
                  .small = 6,
                  .ratio = 1.5,
                  .flag = true,
                  .maybe = 7,
                  .inner = Inner{"s", 1},
                  .tags = std::vector<std::string>{"t"},
                  .counts = {{"a", 1}},
                  .raw = json::Raw("1"),
                  .any = json::Value("v")};
  // Built from start by changing only what null affects. The string, the numbers and the flag are
  // not mentioned because null leaves them as they were.
  Rec allNull = start;
  allNull.maybe.reset();
  allNull.inner.reset();
  allNull.tags.reset();
  allNull.counts.clear();
  // A raw member takes the literal text, so a null that was sent can still be told from a member
  // that was not.
  allNull.raw = json::Raw("null");
  allNull.any = json::Value();
  // Null inside a list still adds an element, a default one, so [null,"x"] has two entries. A null
  // in place of the whole record changes nothing, not even the optionals that a null member would
  // clear.
  const ReadCase cases[] = {
      {"every member null",
       R"({"method":null,"count":null,"small":null,"ratio":null,"flag":null,"maybe":null,)"
       R"("inner":null,"tags":null,"counts":null,"raw":null,"any":null})",
       allNull, start},
      {"null members of a nested record", R"({"inner":{"s":null,"n":null}})", start, start},
      {"null in a list", R"({"tags":[null,"x"]})", {.tags = std::vector<std::string>{"", "x"}}},
      {"null record", "null", start, start},
      {"null raw from empty", R"({"raw":null})", {.raw = json::Raw("null")}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

TEST(Unmarshal, NumbersAtTheirLimits) {
  // The limits themselves must be accepted; the values one past them are in the table of failures.
  // The int32 minimum is written as a subtraction because 2147483648 alone does not fit an int. A
  // double too small to represent reads as zero, while one too large is an error.
  const ReadCase cases[] = {
      {"int64 max", R"({"count":9223372036854775807})", {.count = std::numeric_limits<int64_t>::max()}},
      {"int64 min", R"({"count":-9223372036854775808})", {.count = std::numeric_limits<int64_t>::min()}},
      {"minus zero integer", R"({"count":-0})", {.count = 0}},
      {"int32 max", R"({"small":2147483647})", {.small = 2147483647}},
      {"int32 min", R"({"small":-2147483648})", {.small = -2147483647 - 1}},
      {"optional zero", R"({"maybe":0})", {.maybe = 0}},
      {"integer into double", R"({"ratio":3})", {.ratio = 3}},
      {"exponent into double", R"({"ratio":1E3})", {.ratio = 1000}},
      {"fraction into double", R"({"ratio":-0.125e-1})", {.ratio = -0.0125}},
      {"smallest subnormal", R"({"ratio":5e-324})", {.ratio = 5e-324}},
      {"largest double", R"({"ratio":1.7976931348623157e308})", {.ratio = 1.7976931348623157e308}},
      {"underflow reads as zero", R"({"ratio":1e-400})", {.ratio = 0}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);

  // Starts at 1 so that a read which stores nothing is noticed. Since -0.0 == 0.0, the sign has to
  // be checked with signbit.
  double d = 1;
  ASSERT_TRUE(json::Unmarshal("-1e-400", d));
  EXPECT_TRUE(d == 0 && std::signbit(d));
  d = 1;
  // Written like an integer, yet as a double it must keep its sign.
  ASSERT_TRUE(json::Unmarshal("-0", d));
  EXPECT_TRUE(d == 0 && std::signbit(d));
}

TEST(Unmarshal, WrongTypesFailTheRead) {
  struct Case {
    const char* name;
    std::string input;
    std::string_view want;
  };
  // Integers are judged by how they are written, so 1.0 and 1e3 are refused although their values
  // are whole. Messages quote the text of a number but not of a string. A bad list element names
  // the list's field with the element's type: "tags" of type string.
  const Case cases[] = {
      {"string for integer", R"({"count":"12"})", R"(json: cannot unmarshal string into field "count" of type integer)"},
      {"fraction for integer", R"({"count":1.0})",
       R"(json: cannot unmarshal number 1.0 into field "count" of type integer)"},
      {"exponent for integer", R"({"count":1e3})",
       R"(json: cannot unmarshal number 1e3 into field "count" of type integer)"},
      {"capital exponent for integer", R"({"count":1E3})", ""},
      {"minus zero fraction for integer", R"({"count":-0.0})", ""},
      {"above int64", R"({"count":9223372036854775808})", ""},
      {"below int64", R"({"count":-9223372036854775809})", ""},
      {"huge integer", R"({"count":123456789012345678901234567890})", ""},
      {"above int32", R"({"small":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "small" of type integer)"},
      {"below int32", R"({"small":-2147483649})", ""},
      {"fraction for optional integer", R"({"maybe":2.5})", ""},
      {"bool for integer", R"({"count":true})", R"(json: cannot unmarshal bool into field "count" of type integer)"},
      {"number for string", R"({"method":1})", R"(json: cannot unmarshal number 1 into field "method" of type string)"},
      {"object for string", R"({"method":{}})", ""},
      {"string for bool", R"({"flag":"true"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {"string for double", R"({"ratio":"1"})", ""},
      {"double overflow", R"({"ratio":1e400})", R"(json: cannot unmarshal number 1e400 into field "ratio" of type number)"},
      {"object for list", R"({"tags":{}})", R"(json: cannot unmarshal object into field "tags" of type array)"},
      {"wrong list element", R"({"tags":["a",1]})", R"(json: cannot unmarshal number 1 into field "tags" of type string)"},
      {"array for map", R"({"counts":[]})", R"(json: cannot unmarshal array into field "counts" of type object)"},
      {"wrong map value", R"({"counts":{"a":"x"}})", ""},
      {"array for record", R"({"inner":[]})", R"(json: cannot unmarshal array into field "inner" of type object)"},
      {"innermost member named", R"({"inner":{"n":"x"}})",
       R"(json: cannot unmarshal string into field "n" of type integer)"},
      {"folded key still typed", R"({"COUNT":"x"})", R"(json: cannot unmarshal string into field "count" of type integer)"},
  };
  for (const Case& c : cases) ExpectReadFails(c.name, c.input, c.want);

  // At the root there is no field to name, so the message says "into value of type" instead.
  Rec r;
  auto st = json::Unmarshal("[]", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal array into value of type object");
  // The mismatch can also be found as a typed error, so its parts are checked apart from the
  // wording of the message.
  const json::TypeMismatch* tm = st.error().Find<json::TypeMismatch>();
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->JSONType, "array");
  EXPECT_EQ(tm->Target, "object");

  // Scalars are accepted as whole texts too, with white space allowed around them, and follow the
  // same integer rules.
  int64_t i = 0;
  EXPECT_FALSE(json::Unmarshal("1.5", i));
  EXPECT_FALSE(json::Unmarshal("\"1\"", i));
  ASSERT_TRUE(json::Unmarshal(" 42 ", i));
  EXPECT_EQ(i, 42);
}

TEST(Unmarshal, RawValuesKeepTheirBytes) {
  // A span runs from the first byte of the value to its last: spaces inside the braces stay, those
  // before and after are dropped. Escapes are not decoded, so the lone surrogate remains six plain
  // characters, and 1E400 passes because no conversion to double is made.
  const ReadCase cases[] = {
      {"inner white space", R"({"raw": { "a" : [1, 2] } })", {.raw = json::Raw(R"({ "a" : [1, 2] })")}},
      {"escapes kept", R"({"raw":"a\u0041\n\/"})", {.raw = json::Raw(R"("a\u0041\n\/")")}},
      {"huge integer", R"({"raw":123456789012345678901234567890})",
       {.raw = json::Raw("123456789012345678901234567890")}},
      {"exponent kept", R"({"raw":1E400})", {.raw = json::Raw("1E400")}},
      {"minus zero", R"({"raw":-0.0})", {.raw = json::Raw("-0.0")}},
      {"literal", "{\"raw\":true\n}", {.raw = json::Raw("true")}},
      {"empty array", R"({"raw":[ ]})", {.raw = json::Raw("[ ]")}},
      {"lone surrogate kept escaped", R"({"raw":"\ud800"})", {.raw = json::Raw(R"("\ud800")")}},
      {"absent", R"({"method":"m"})", {.method = "m"}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);

  // Invalid UTF-8 is repaired before parsing, so the raw text holds U+FFFD.
  Rec r;
  ASSERT_TRUE(json::Unmarshal("{\"raw\":[\"a\xff\"]}", r));
  EXPECT_EQ(r.raw.Text, "[\"a\xef\xbf\xbd\"]");

  // Numbers the double reader refuses still have their spans.
  auto doc = json::Parse(" [1e400 , -1E-400,2] ");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->Root().Items.size(), 3u);
  EXPECT_EQ(doc->Root().Items[0].Bytes, "1e400");
  EXPECT_EQ(doc->Root().Items[1].Bytes, "-1E-400");
  EXPECT_EQ(doc->Root().Items[2].Bytes, "2");
  // A scalar at the root has no bracket or comma after it, so the end of its span must be found by
  // the end of the text and the white space.
  json::Raw root;
  ASSERT_TRUE(json::Unmarshal(" 1e400 ", root));
  EXPECT_EQ(root.Text, "1e400");
  ASSERT_TRUE(json::Unmarshal(" null ", root));
  EXPECT_EQ(root.Text, "null");
  // The text null counts as a value here, not as absence.
  EXPECT_TRUE(root.Present());
}

TEST(Unmarshal, AnyValueKeepsNumbersAsWritten) {
  // Numbers are held as text, since a double would round the thirty-digit one and lose the form of
  // 1.5e3. The members are listed in a different order from the input, so the comparison must not
  // depend on document order.
  json::Value want(json::Object{
      {"a", json::Object{}},
      {"b", json::Value::Array{json::Value(json::Value::Number{"1"}), json::Value("x"), json::Value(), json::Value(true),
                               json::Value(json::Object{{"z", json::Value(json::Value::Number{"1.5e3"})}})}},
      {"c", json::Value(json::Value::Number{"123456789012345678901234567890"})},
  });
  const ReadCase cases[] = {
      {"mixed", R"({"any":{"c":123456789012345678901234567890,"b":[1,"x",null,true,{"z":1.5e3}],"a":{}}})",
       {.any = want}},
      {"scalar", R"({"any":"s"})", {.any = json::Value("s")}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

TEST(Unmarshal, BadTextsAreReplacedNotRejected) {
  const std::string fffd = "\xef\xbf\xbd";
  const ReadCase cases[] = {
      {"invalid byte", "{\"method\":\"a\xff" "b\"}", {.method = "a" + fffd + "b"}},
      {"each bad byte", "{\"method\":\"a\xe2\x82" "b\"}", {.method = "a" + fffd + fffd + "b"}},
      {"lone high surrogate", R"({"method":"\ud800","count":1})", {.method = fffd, .count = 1}},
      {"lone low surrogate", R"({"method":"x\udc00y"})", {.method = "x" + fffd + "y"}},
      {"high then letter", R"({"method":"\ud800\u0041"})", {.method = fffd + "A"}},
      {"two highs", R"({"method":"\ud800\ud800"})", {.method = fffd + fffd}},
      {"valid pairs", R"({"method":"\ud83d\ude00\uDBFF\uDFFF"})", {.method = "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"}},
      {"surrogate with other escapes", R"({"method":"\"\ud800\\\n"})", {.method = "\"" + fffd + "\\\n"}},
      {"in a list", R"({"tags":["\udc00","ok"]})", {.tags = std::vector<std::string>{fffd, "ok"}}},
      {"in keys", "{\"counts\":{\"\\ud800\":1,\"k\xff\":2,\"\\ud800\\u0041\":3}}",
       {.counts = {{fffd, 1}, {"k" + fffd, 2}, {fffd + "A", 3}}}},
      {"bad key then a member", R"({"\udc00x":1,"method":"m"})", {.method = "m"}},
      {"bad key matching nothing", "{\"method\xff\":\"no\",\"count\":2}", {.count = 2}},
  };
  for (const ReadCase& c : cases) ExpectRead(c);
}

// Syntax errors anywhere fail the read, in members no record reads and in
// raw values as much as in members that are read.
TEST(Unmarshal, SyntaxErrorsAnywhereFail) {
  const char* values[] = {
      "tru",      "nul",      "truex",     "nullx",    "fals",     "[1,,2]", "[1 2]",      "[1,]",
      "{\"x\" 1}", "{\"x\":1,}", "{1:2}",    "01",       "1.e5",     "-",      ".5",         "+1",
      "1e",       "0x10",     "1.",        "--1",      "\"\\x\"",  "\"\\u12G4\"", "\"\\ud800\\u12G4\"",
      "\"a\x01\"", "\"a\tb\"",  "[1,}",      "{\"a\":1]", "'s'",     "NaN",    "Infinity",   "[1,2}]",
      "\"abc",
  };
  for (const char* v : values) {
    SCOPED_TRACE(core::Quote(v));
    // ExpectReadFails tries three positions, so the five calls here put each bad value in fifteen
    // places, besides the bare Parse below.
    ExpectReadFails("skipped member", core::Cat("{\"zzz\":", v, ",\"method\":\"m\"}"));
    ExpectReadFails("last skipped member", core::Cat("{\"method\":\"m\",\"zzz\":", v, "}"));
    ExpectReadFails("raw member", core::Cat("{\"raw\":", v, "}"));
    ExpectReadFails("any member", core::Cat("{\"any\":", v, "}"));
    ExpectReadFails("in a skipped array", core::Cat("{\"zzz\":[", v, "]}"));
    EXPECT_FALSE(json::Parse(v)) << "at the root";
  }
}

// Records are filled as the text is read, yet a fault of the text anywhere
// is the error, even after a value that does not fit, as if the whole text
// had been checked first; its message is the one Parse gives.
TEST(Unmarshal, FaultsOfTheTextOutrankValuesThatDoNotFit) {
  struct Case {
    const char* name;
    std::string input;
  };
  // Four of these have a value of the wrong type before the fault, and the third has only surplus
  // data after its closing brace. In the last, the record is one level itself, so kMaxDepth arrays
  // inside it are one too many.
  const Case cases[] = {
      {"bad literal later", R"({"count":"x","zzz":tru})"},
      {"bad escape later", R"({"tags":[1],"method":"\x"})"},
      {"data after the object", R"({"count":"x"} x)"},
      {"missing comma later", R"({"inner":{"n":"x"},"a":[1 2]})"},
      {"too deep later", core::Cat(R"({"count":"x","zzz":)", Nested(json::kMaxDepth, "[", "]"), "}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    auto st = json::Unmarshal(c.input, r);
    ASSERT_FALSE(st);
    // Parse converts nothing to a record, so its error can only be about the text, which makes it
    // the reference here.
    auto doc = json::Parse(c.input);
    ASSERT_FALSE(doc);
    EXPECT_EQ(st.error().Message(), doc.error().Message());
    EXPECT_NE(st.error().Find<json::SyntaxError>(), nullptr);
  }
  // The counterpart: once the later text is well formed, the type error comes through and no
  // syntax error is found behind it.
  Rec r;
  auto st = json::Unmarshal(R"({"count":"x","zzz":true})", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), R"(json: cannot unmarshal string into field "count" of type integer)");
  EXPECT_EQ(st.error().Find<json::SyntaxError>(), nullptr);
}

// Records are read by the scanner, Parse's tree by simdjson: on the edges of
// the grammar both must take and refuse the same texts, a refusal in the same
// words, and a raw value must keep the span the tree gives it.
TEST(Unmarshal, ReadsTheEdgesOfTheGrammarAsParseDoes) {
  // The two inputs with a NUL byte are given explicit lengths, because a string_view built from
  // the literal alone would stop at the NUL and leave a different text. Some inputs are valid JSON
  // but no record, such as "s" and [1, 2], to compare the other readers at the root.
  const std::string_view inputs[] = {
      R"({"method":"m","raw":[1, 2] })",
      R"( {"method":"m"} )",
      R"({"method":"m"} x)",
      R"({"method":"m"}})",
      R"({"method":"m"}])",
      R"({} {})",
      std::string_view("{}\0", 3),
      std::string_view("{\"method\":\"a\0b\"}", 16),
      R"({"method":"m")",
      R"({"method":"m",)",
      R"({"method":"m",})",
      R"({"method" "m"})",
      R"({"method":"m" "count":1})",
      R"({,})",
      R"({"raw":[1,,2]})",
      R"({"raw":[,1]})",
      R"({"raw":[1,]})",
      R"({"raw":[1 2]})",
      R"({"raw":[1}})",
      R"({"raw":{"a":1]})",
      R"({"raw":{"a"}})",
      R"({"raw":{1:2}})",
      R"({"raw":[01]})",
      R"({"raw":[-]})",
      R"({"raw":[1.]})",
      R"({"raw":[.5]})",
      R"({"raw":[1e]})",
      R"({"raw":[1e+]})",
      R"({"raw":[+1]})",
      R"({"raw":[-0.0e-0, 1E+9]})",
      R"({"raw":[tru]})",
      R"({"raw":[truex]})",
      R"({"raw":[nul]})",
      R"({"raw":[nulll]})",
      R"({"raw":[falsee]})",
      R"({"raw":["\x"]})",
      R"({"raw":["\u12G4"]})",
      R"({"raw":["\u123"]})",
      R"({"raw":["\ud800", "\udc00x"]})",
      R"({"raw":"\)",
      "{\"raw\":[\"\t\"]}",
      "{\"raw\":[1\x0c]}",
      "{\"raw\" :\t[ 1 ,\r\n2 ] , \"method\" : \"m\" }",
      R"({"raw":{"a":{"b":[{}]}}})",
      R"({"count":"x","raw":[1 2]})",
      "[1]]",
      "[1, 2] ",
      "\"s\"",
      "\"s\" \"t\"",
      "1 2",
      "-",
      "{\"method\":\"\xff\"}",
  };
  for (std::string_view input : inputs) {
    SCOPED_TRACE(core::Quote(input));
    // The same text goes through the tree, a record, a raw value, a generic value and plain
    // validation, and the tree decides whether the text counts as good.
    auto doc = json::Parse(input);
    Rec r;
    auto rec = json::Unmarshal(input, r);
    json::Raw raw;
    auto whole = json::Unmarshal(input, raw);
    json::Value value;
    auto generic = json::Unmarshal(input, value);
    std::string repaired;
    auto checked = json::Validate(input, repaired);
    if (!doc) {
      const std::string& want = doc.error().Message();
      ASSERT_FALSE(rec);
      EXPECT_EQ(rec.error().Message(), want);
      EXPECT_NE(rec.error().Find<json::SyntaxError>(), nullptr);
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().Message(), want);
      ASSERT_FALSE(generic);
      EXPECT_EQ(generic.error().Message(), want);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().Message(), want);
      // A refused text has no tree, so there are no spans to compare.
      continue;
    }
    // The record read is not required to succeed at this point: a well-formed array or string is
    // still the wrong type for Rec.
    EXPECT_TRUE(whole) << whole.error().Message();
    EXPECT_TRUE(generic) << generic.error().Message();
    EXPECT_TRUE(checked) << checked.error().Message();
    EXPECT_EQ(raw.Text, doc->Root().Bytes);
    if (rec && doc->Root().Kind == json::Node::Type::Object) {
      for (const auto& [key, node] : doc->Root().Members) {
        // The comparison holds for texts with a single "raw" member. With two of them r.raw would
        // hold the last, and the span of the first would not match.
        if (key == "raw") {
          EXPECT_EQ(r.raw.Text, node.Bytes);
        }
      }
    }
  }
}

// A decoder that stops inside a value and still succeeds leaves the reader
// in the middle of that value: the reader steps over it again from its first
// byte, so the rest of the text reads as it should, and a fault anywhere in
// the value, the decoder's own included, is still the error.
TEST(Unmarshal, AValueADecoderGaveUpOnIsStillSteppedOverAndChecked) {
  struct Case {
    const char* name;
    std::string input;
  };
  // In the first case the decoder stops at "x", so the rest of that array and member "b" are never
  // decoded; "after" can be right only if the reader finds the true end of "t". The second case
  // stops with one more object open.
  const Case fine[] = {
      {"at the first element", R"({"t":{"a":["x",1,2],"b":[3]},"after":"y"})"},
      {"deep inside", R"({"t":{"a":[1,2],"b":[3,{"c":[4,[5]]}],"d":[6]},"after":"y"})"},
      {"at the last member", R"({"t":{"a":[1],"b":"x"} , "after":"y"})"},
  };
  for (const Case& c : fine) {
    SCOPED_TRACE(c.name);
    Outer o;
    auto st = json::Unmarshal(c.input, o);
    ASSERT_TRUE(st) << st.error().Message();
    // Confirms that the decoder really gave up, since "after" would also be right if it had read
    // the value to its end.
    EXPECT_TRUE(o.t.dropped);
    EXPECT_EQ(o.after, "y");
  }
  // Three of these faults lie beyond the point where the decoder stopped. In the third, the bad
  // escape is the very error the decoder threw away, and the read must fail with it all the same.
  const Case broken[] = {
      {"bad literal after the failure", R"({"t":{"a":["x",tru],"b":[3]},"after":"y"})"},
      {"missing comma in a later member", R"({"t":{"a":["x"],"b":[3 4]},"after":"y"})"},
      {"the failure itself a fault", R"({"t":{"a":[1,"\q"]},"after":"y"})"},
      {"too deep after the failure",
       core::Cat(R"({"t":{"a":["x"],"b":)", Nested(json::kMaxDepth, "[", "]"), R"(},"after":"y"})")},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    Outer o;
    auto st = json::Unmarshal(c.input, o);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), json::Parse(c.input).error().Message());
  }
}

// A Deferred list holds its first bad element until the record's other
// members are read; a later duplicate replaces it with whatever it held; it
// is never absent afterwards; and a fault of the text still comes first.
TEST(Unmarshal, ADeferredListReportsItsBadElementLast) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // the error, or empty
    // Compared only when no error is expected.
    std::vector<int64_t> items = {};
  };
  // Elements are counted from 0, so the bad one in [1,"x",3] is items[1], and a later bad {} does
  // not replace it. A value that is not a list at all is not held back: it is reported ahead of
  // the bad "n" after it. A duplicate or a null drops the held error along with the old elements.
  const Case cases[] = {
      {"another member fails too", R"({"items":[1,"x",3],"n":"y"})",
       R"(json: cannot unmarshal string into field "n" of type integer)"},
      {"another member fails before", R"({"n":"y","items":[1,"x"]})",
       R"(json: cannot unmarshal string into field "n" of type integer)"},
      {"only the list fails", R"({"items":[1,"x",3],"n":2})",
       "later.items[1]: json: cannot unmarshal string into value of type integer"},
      {"the first bad element", R"({"items":[1,"x",{}],"n":2})",
       "later.items[1]: json: cannot unmarshal string into value of type integer"},
      {"not a list", R"({"items":{},"n":"y"})", R"(json: cannot unmarshal object into field "items" of type array)"},
      {"replaced by a duplicate", R"({"items":[1,"x"],"ITEMS":[4]})", "", {4}},
      {"replaced by null", R"({"items":[1,"x"],"items":null})", ""},
      {"absent", R"({"name":"a"})", ""},
      {"null record", "null", ""},
      {"a fault after the bad element", R"({"items":[1,"x",tru]})",
       json::Parse(R"({"items":[1,"x",tru]})").error().Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Later r;
    auto st = json::Unmarshal(c.input, r);
    if (!c.want.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // Holds even for a null or absent member, unlike the plain list in Rec, which null leaves
    // without a value.
    ASSERT_TRUE(r.items.has_value());
    EXPECT_EQ(*r.items, c.items);
  }
}

// A decoder that reads a text of its own while the reader is in the middle
// of another gets a parser of its own; the outer read goes on unharmed.
TEST(Unmarshal, ADecoderMayReadATextOfItsOwn) {
  std::vector<QuotedNumber> v;
  ASSERT_TRUE(json::Unmarshal(R"([" 5 ", "7", "-1"])", v));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].n, 5);
  EXPECT_EQ(v[1].n, 7);
  EXPECT_EQ(v[2].n, -1);
  // The contents x are not JSON, and the outer read must return the inner error word for word,
  // with nothing about the array added.
  auto st = json::Unmarshal(R"(["1", "x"])", v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), json::Parse("x").error().Message());
}

TEST(Parse, RejectsWhatIsNotExactlyOneValue) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view want;
  };
  // Only the empty texts have a fixed message. The others are either cut short or carry something
  // after a complete value, and need only be refused. The explicit length keeps the final NUL byte
  // in the input.
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"only white space", " \n\t\r ", "unexpected end of JSON input"},
      {"cut object", R"({"method":"a")", ""},
      {"cut array", "[1,", ""},
      {"trailing garbage", R"({"method":"a"} x)", ""},
      {"trailing bracket", R"({"method":"a"}})", ""},
      {"trailing square bracket", R"({"method":"a"}])", ""},
      {"second value", R"({"a":1} {"b":2})", ""},
      {"second scalar", "1 2", ""},
      {"comma then value", "1,2", ""},
      {"lone closer", "]", ""},
      {"lone opener", "{", ""},
      {"nul byte after", std::string_view("{}\0", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::Parse(c.input);
    ASSERT_FALSE(doc);
    if (!c.want.empty()) {
      EXPECT_EQ(doc.error().Message(), c.want);
    }
    // Reading a record must be as strict about the end of the text as Parse, though it builds no
    // tree.
    Rec r;
    EXPECT_FALSE(json::Unmarshal(c.input, r));
  }
}

TEST(Parse, KeepsMembersInDocumentOrderWithSpans) {
  // The tree keeps both "b" members, while a record would end up with the later one. The uneven
  // spaces show where each span starts and stops.
  auto doc = json::Parse(R"( {"b" : [1, "x"] , "a":null, "b":-1.5e3 } )");
  ASSERT_TRUE(doc);
  const json::Node& root = doc->Root();
  ASSERT_EQ(root.Kind, json::Node::Type::Object);
  EXPECT_EQ(root.Bytes, R"({"b" : [1, "x"] , "a":null, "b":-1.5e3 })");
  ASSERT_EQ(root.Members.size(), 3u);
  EXPECT_EQ(root.Members[0].first, "b");
  EXPECT_EQ(root.Members[0].second.Bytes, R"([1, "x"])");
  ASSERT_EQ(root.Members[0].second.Items.size(), 2u);
  // Text is the decoded content and Bytes the source with its quotes. For a number the two are the
  // same.
  EXPECT_EQ(root.Members[0].second.Items[1].Text, "x");
  EXPECT_EQ(root.Members[0].second.Items[1].Bytes, "\"x\"");
  EXPECT_EQ(root.Members[1].first, "a");
  EXPECT_EQ(root.Members[1].second.Kind, json::Node::Type::Null);
  EXPECT_EQ(root.Members[2].second.Text, "-1.5e3");
  EXPECT_EQ(root.Members[2].second.Bytes, "-1.5e3");
}

TEST(Parse, DepthIsBoundedEverywhere) {
  // The rows below count from this limit. The mixed ones rely on it being even: with an odd limit,
  // max / 2 pairs plus the inner [] would come to exactly max and be accepted.
  const int max = json::kMaxDepth;
  const std::string tooDeep = core::Cat("invalid JSON: nesting deeper than ", max);
  // Only containers count as levels. Arrays nested max deep around a 1 are at the limit, and so
  // are max - 1 objects around {}, while max objects around {} are one over. The rows with 200000
  // brackets would exhaust the stack of a reader that recursed without a bound.
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  };
  // A record is one level, so its members carry one level less.
  const Case cases[] = {
      {"arrays at the limit", Nested(max, "[", "]"), true},
      {"arrays over the limit", Nested(max + 1, "[", "]"), false},
      {"scalar inside the deepest array", Nested(max, "[", "]", "1"), true},
      {"string inside the deepest array", Nested(max, "[", "]", "\"s\""), true},
      {"objects at the limit", Nested(max - 1, "{\"a\":", "}", "{}"), true},
      {"objects one over", Nested(max, "{\"a\":", "}", "{}"), false},
      {"objects at the limit with a scalar", Nested(max, "{\"a\":", "}", "1"), true},
      {"objects over the limit", Nested(max + 1, "{\"a\":", "}", "1"), false},
      {"mixed at the limit", Nested(max / 2, "{\"a\":[", "]}"), true},
      {"mixed over the limit", Nested(max / 2, "{\"a\":[", "]}", "[]"), false},
      {"raw at the limit", core::Cat("{\"raw\":", Nested(max - 1, "[", "]"), "}"), true},
      {"raw over the limit", core::Cat("{\"raw\":", Nested(max, "[", "]"), "}"), false},
      {"skipped at the limit", core::Cat("{\"zzz\":", Nested(max - 1, "[", "]"), ",\"method\":\"m\"}"), true},
      {"skipped over the limit", core::Cat("{\"zzz\":", Nested(max, "[", "]"), ",\"method\":\"m\"}"), false},
      {"any at the limit", core::Cat("{\"any\":", Nested(max - 1, "[", "]", "0"), "}"), true},
      {"any over the limit", core::Cat("{\"any\":", Nested(max, "[", "]", "0"), "}"), false},
      {"far over the limit", Nested(200000, "[", "]"), false},
      {"far over the limit, unclosed", std::string(200000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = json::Parse(c.input);
    EXPECT_EQ(bool(doc), c.ok) << (doc ? "" : doc.error().Message());
    // The text made only of openers is both too deep and unclosed, so its refusal is checked but
    // not which fault is named.
    if (!doc && c.input.back() != '[') {
      EXPECT_EQ(doc.error().Message(), tooDeep);
    }
    // Only objects can fill a Rec; an array would fail for its type and say nothing about depth.
    if (c.input.starts_with("{")) {
      Rec r;
      auto st = json::Unmarshal(c.input, r);
      EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Message());
    }
  }

  // Every recursive step (walk, value reading, raw and value writing) takes
  // the deepest document allowed.
  const std::string deepest = Nested(max - 2, "[ ", " ]", "{ \"k\" : 0 }");
  Rec r;
  // The record is one level and the innermost object another, so the max - 2 arrays between them
  // bring both members to exactly max.
  ASSERT_TRUE(json::Unmarshal(core::Cat("{\"raw\":", deepest, ",\"any\":", deepest, "}"), r));
  EXPECT_EQ(r.raw.Text, deepest);
  // Writing drops the white space of a raw value, so the raw and the generic member must come out
  // as the same text.
  const std::string compact = Nested(max - 2, "[", "]", "{\"k\":0}");
  auto written = json::Marshal(r.raw);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, compact);
  written = json::Marshal(r.any);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, compact);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes the allocator has handed out and not had back, mapped blocks
// included.
size_t heapInUse() {
  // Blocks large enough to be mapped are counted in hblkhd and not in uordblks, so without the
  // second term a large buffer left behind could go unseen.
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}
#endif

// The read loop and every turn's handler read on threads that live long;
// a long conversation read once must not stay behind in the reader.
TEST(Parse, ALargeTextLeavesNothingBehindOnItsThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not count through mallinfo2";
#else
  ASSERT_TRUE(json::Parse("[1]"));  // the thread's reader exists and is small
  std::string big = "[";
  // Each object is 101 bytes, so with commas and brackets the text comes to 4,080,001 bytes, and
  // the tenth allowed at the end is about 408,000.
  for (int i = 0; i < 40000; ++i) big += core::Cat(i ? "," : "", "{\"text\":\"", std::string(90, 'x'), "\"}");
  big += "]";
  // Taken after the text is built. The text lives on past the second reading, so it counts equally
  // in both.
  const size_t before = heapInUse();
  {
    // The inner block destroys the tree and the raw copy before the heap is measured again, so
    // what remains can only be held elsewhere.
    auto doc = json::Parse(big);
    ASSERT_TRUE(doc) << doc.error().Message();
    json::Raw raw;
    ASSERT_TRUE(json::Unmarshal(big, raw));
  }
  const size_t after = heapInUse();
  // A parser that kept its buffers would hold about six times the text;
  // even a tenth of the text left behind would be a fault.
  EXPECT_LT(after, before + big.size() / 10) << "in use before " << before << ", after " << after;
#endif
}

}  // namespace
