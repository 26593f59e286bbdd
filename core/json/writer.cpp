#include "core/json/writer.h"

#include <cmath>

#include "core/format.h"
#include "core/json/reader.h"
#include "core/utf8.h"

namespace json {
namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void Encoder::Int(int64_t v) { out_.append(std::to_string(v)); }

core::Status Encoder::Double(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return core::Fail(core::Cat("json: unsupported value: ", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  out_.append(FormatDouble(v));
  return {};
}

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

void Encoder::WriteNode(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: Null(); break;
    case Node::Type::Bool: Bool(n.boolean); break;
    case Node::Type::Number: out_.append(n.text); break;
    case Node::Type::String: String(n.text); break;
    case Node::Type::Array: {
      Char('[');
      bool first = true;
      for (const Node& item : n.items) {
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
      for (const auto& [k, v] : n.members) {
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
  auto doc = Parse(text);
  if (!doc) return core::Wrap("json: invalid raw value", doc);
  WriteNode(doc->Root());
  return {};
}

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
    out_.append(num->literal);
  } else if (auto* s = std::get_if<std::string>(&d)) {
    String(*s);
  } else if (auto* enc = std::get_if<Value::Encoded>(&d)) {
    out_.append(enc->json);
  } else if (auto* r = std::get_if<Raw>(&d)) {
    return RawText(r->text);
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
