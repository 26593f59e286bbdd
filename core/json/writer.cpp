/*
 * Builds compact JSON by appending to one output string, from plain values, parsed nodes, mixed
 * values or raw text. Strings and member names go through String, except in text that is pasted or
 * already has the right form. WriteNode and WriteValue recurse over their trees, while raw text is
 * routed by its two flags to pasting, compacting or validating. Failures come back as a status and
 * nothing is rolled back, so the output is usable only when the whole write succeeded.
 */
#include "core/json/writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

#include "core/format.h"
#include "core/json/escape.h"
#include "core/json/reader.h"
#include "core/utf8.h"

namespace json {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void Encoder::Int(int64_t v) { out_.append(std::to_string(v)); }

// JSON has no form for NaN and infinities, and FormatDouble needs a finite value, so both are
// refused before anything is appended.
core::Status Encoder::Double(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return core::Fail(core::Cat("json: unsupported value: ", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  out_.append(FormatDouble(v));
  return {};
}

// Copies plain stretches in bulk: each escape first flushes the bytes from start up to i, then
// moves start past the input it replaced. For a"b the quote at index 1 flushes a, start becomes 2,
// and the last flush adds b.
void Encoder::String(std::string_view s) {
  out_.push_back('"');
  size_t i = 0;
  size_t start = 0;  // first byte not yet copied
  auto flush = [&](size_t upto) { out_.append(s.substr(start, upto - start)); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool safe = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      if (safe) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t rune;
    size_t n = core::utf8::Decode(s.substr(i), rune);
    if (n == 0) {
      flush(i);
      out_.append("\\ufffd");
      ++i;
      start = i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush(i);
      out_.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out_.push_back('"');
}

// Needs no status: a node holds no double to refuse and no raw text to check. Numbers go out as
// their literal, and duplicate members are all written.
void Encoder::WriteNode(const Node& n) {
  switch (n.Kind) {
    case Node::Type::Null: Null(); break;
    case Node::Type::Bool: Bool(n.Boolean); break;
    case Node::Type::Number: out_.append(n.Text); break;
    case Node::Type::String: String(n.Text); break;
    case Node::Type::Array: {
      Char('[');
      bool first = true;
      for (const Node& item : n.Items) {
        if (!first) Char(',');
        first = false;
        WriteNode(item);
      }
      Char(']');
      break;
    }
    case Node::Type::Object: {
      Char('{');
      bool first = true;
      for (const auto& [k, v] : n.Members) {
        if (!first) Char(',');
        first = false;
        Key(k);
        WriteNode(v);
      }
      Char('}');
      break;
    }
  }
}

core::Status Encoder::RawText(std::string_view text) {
  if (text.empty()) {
    Null();
    return {};
  }
  std::string repaired;
  // The whole text is validated before anything is appended, so a bad raw value adds nothing to
  // the output. If repaired was filled, that copy is compacted instead of the input.
  if (auto st = Validate(text, repaired); !st) {
    return core::Wrap("json: invalid raw value", st);
  }
  compact(repaired.empty() ? text : repaired);
  return {};
}

core::Status Encoder::WriteRaw(const Raw& r) {
  if (!r.Present()) {
    Null();
  } else if (r.Encoded) {
    out_.append(r.Text);
  } else if (r.Validated) {
    compact(r.Text);
  } else {
    return RawText(r.Text);
  }
  return {};
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a string's verbatim run: the quote, an escape, what this
// writer escapes itself (<, >, &), and the lead byte of U+2028 and U+2029.
// Control characters and invalid UTF-8 cannot occur in checked text.
constexpr std::array<bool, 256> kStopsVerbatim = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
  t[0xE2] = true;
  return t;
}();

}  // namespace

// Works token by token without building a tree: [ 1 , "a b" ] becomes [1,"a b"], the blank inside
// the string surviving because strings are taken whole.
void Encoder::compact(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      // Punctuation, numbers and literals go out as they stand.
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"' && !IsSpace(text[j])) ++j;
      out_.append(text, i, j - i);
      i = j;
      continue;
    }
    // A string that needs nothing of the writer's escaping is copied as it
    // is, which is what writing its unescaped text would give. The bounds
    // only matter for text a caller changed after it was checked.
    size_t j = i + 1;
    bool verbatim = true;
    for (;;) {
      while (j < text.size() && !kStopsVerbatim[static_cast<unsigned char>(text[j])]) ++j;
      if (j >= text.size() || text[j] == '"') break;
      // 0xE2 leads many characters, and only E2 80 A8 and E2 80 A9 need escaping. The length is
      // tested first so that the two look-ahead bytes exist.
      if (text[j] == '\xe2' && !(j + 2 < text.size() && text[j + 1] == '\x80' &&
                                  (text[j + 2] == '\xa8' || text[j + 2] == '\xa9'))) {
        ++j;  // another character of that block, such as a curly quote
        continue;
      }
      verbatim = false;
      break;
    }
    // j still stands on the byte that stopped the scan, so a backslash there is skipped together
    // with the character it escapes and cannot expose a quote as the end.
    if (!verbatim) {
      // Find its end, past escaped quotes, and write it anew.
      while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    }
    // The step of two can carry j past the end, hence the clamp.
    const size_t end = std::min(j + 1, text.size());
    if (verbatim) {
      out_.append(text, i, end - i);
    } else {
      compactString(text.substr(i, end - i));
    }
    i = end;
  }
}

void Encoder::compactString(std::string_view quoted) {
  std::string unescaped;
  [[maybe_unused]] const bool ok = UnescapeQuoted(quoted, unescaped);
  assert(ok && "raw text is checked before it is compacted");
  String(unescaped);
}

// The first failing item ends the write and leaves its enclosing brackets open in the output.
// Number literals and Encoded text are appended unchecked, so whoever builds them must supply
// valid JSON.
core::Status Encoder::WriteValue(const Value& v) {
  const auto& d = v.Data();
  if (std::holds_alternative<std::nullptr_t>(d)) {
    Null();
  } else if (auto* b = std::get_if<bool>(&d)) {
    Bool(*b);
  } else if (auto* i = std::get_if<int64_t>(&d)) {
    Int(*i);
  } else if (auto* f = std::get_if<double>(&d)) {
    return Double(*f);
  } else if (auto* num = std::get_if<Value::Number>(&d)) {
    out_.append(num->Literal);
  } else if (auto* s = std::get_if<std::string>(&d)) {
    String(*s);
  } else if (auto* enc = std::get_if<Value::Encoded>(&d)) {
    out_.append(enc->JSON);
  } else if (auto* r = std::get_if<Raw>(&d)) {
    return WriteRaw(*r);
  } else if (auto* a = std::get_if<Value::Array>(&d)) {
    Char('[');
    bool first = true;
    for (const Value& item : *a) {
      if (!first) Char(',');
      first = false;
      if (auto st = WriteValue(item); !st) return st;
    }
    Char(']');
  } else if (auto* o = std::get_if<Value::Object>(&d)) {
    Char('{');
    bool first = true;
    for (const auto& [k, item] : *o) {
      if (!first) Char(',');
      first = false;
      Key(k);
      if (auto st = WriteValue(item); !st) return st;
    }
    Char('}');
  }
  return {};
}

}  // namespace json
