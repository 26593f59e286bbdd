// The one translation unit that includes simdjson. On-demand parsing is lazy
// and does not check what it skips, so this walk visits every value: strings
// are unescaped, numbers checked against the JSON grammar, literals read, and
// the end of the document confirmed.

#include "core/json/reader.h"

#include <simdjson.h>

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "core/json/fields.h"
#include "core/utf8.h"

namespace json {
namespace {

namespace od = simdjson::ondemand;

core::Error SyntaxError(simdjson::error_code code) {
  if (code == simdjson::INCOMPLETE_ARRAY_OR_OBJECT || code == simdjson::EMPTY) {
    return core::Error("unexpected end of JSON input");
  }
  return core::Error(core::Cat("invalid JSON: ", simdjson::error_message(code)));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fallback unescaper, used only when simdjson rejects a string. It takes
// the quoted token and accepts what Go's reader accepts: a lone or mismatched
// surrogate becomes U+FFFD instead of failing the whole document.
bool UnescapeQuoted(std::string_view token, std::string& out) {
  token = TrimRight(token);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  std::string_view s = token.substr(1, token.size() - 2);
  out.clear();
  auto readHex4 = [&](size_t at, uint32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = HexValue(s[at + k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    return true;
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c == '"') return false;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t v;
        if (!readHex4(i, v)) return false;
        i += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t lo;
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && readHex4(i + 2, lo) && lo >= 0xDC00 &&
              lo <= 0xDFFF) {
            i += 6;
            core::utf8::Append(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
          } else {
            core::utf8::Append(out, 0xFFFD);
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          core::utf8::Append(out, 0xFFFD);
        } else {
          core::utf8::Append(out, v);
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

class Walker {
 public:
  explicit Walker(od::document& doc) : doc_(doc) {}

  // depth counts the arrays and objects around v, v itself included when it
  // is one: a scalar adds no level, so kMaxDepth arrays may still hold one.
  //
  // Only Walk, walkObject and walkArray are on the recursive path; the rest
  // stays out of line so that each level costs little stack (inlined simdjson
  // temporaries made a level take almost 10 KB under AddressSanitizer).
  simdjson::error_code Walk(od::value v, Node& out, int depth) {
    std::string_view token = v.raw_json_token();
    od::json_type type;
    if (auto err = v.type().get(type)) return err;
    switch (type) {
      case od::json_type::object:
        if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
        return walkObject(v, out, depth, token.data());
      case od::json_type::array:
        if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
        return walkArray(v, out, depth, token.data());
      default:
        return walkScalar(v, type, token, out);
    }
  }

 private:
  [[gnu::noinline]] simdjson::error_code walkObject(od::value& v, Node& out, int depth, const char* start) {
    out.type = Node::Type::Object;
    od::object obj;
    if (auto err = v.get_object().get(obj)) return err;
    for (auto field : obj) {
      od::value member;
      if (auto err = readMember(std::move(field), out, member)) return err;
      if (auto err = Walk(member, out.members.back().second, depth + 1)) return err;
    }
    return endSpan(out, start);
  }

  [[gnu::noinline]] simdjson::error_code walkArray(od::value& v, Node& out, int depth, const char* start) {
    out.type = Node::Type::Array;
    od::array arr;
    if (auto err = v.get_array().get(arr)) return err;
    for (auto item : arr) {
      od::value iv;
      if (auto err = std::move(item).get(iv)) return err;
      out.items.emplace_back();
      if (auto err = Walk(iv, out.items.back(), depth + 1)) return err;
    }
    return endSpan(out, start);
  }

  // A container's span ends where the iterator stands after its last member.
  [[gnu::noinline]] simdjson::error_code endSpan(Node& out, const char* start) {
    const char* end = nullptr;
    if (auto err = doc_.current_location().get(end)) return err;
    out.raw = TrimRight(std::string_view(start, static_cast<size_t>(end - start)));
    return simdjson::SUCCESS;
  }

  // Appends the member with its key and hands back its value.
  [[gnu::noinline]] simdjson::error_code readMember(simdjson::simdjson_result<od::field> field, Node& out,
                                                    od::value& value) {
    od::field f;
    if (auto err = std::move(field).get(f)) return err;
    std::string key;
    if (auto err = readKey(f, key)) return err;
    out.members.emplace_back(std::move(key), Node{});
    value = f.value();
    return simdjson::SUCCESS;
  }

  [[gnu::noinline]] simdjson::error_code walkScalar(od::value& v, od::json_type type, std::string_view token,
                                                    Node& out) {
    switch (type) {
      case od::json_type::string: {
        out.type = Node::Type::String;
        std::string_view s;
        auto err = v.get_string().get(s);
        if (err == simdjson::STRING_ERROR) {
          if (!UnescapeQuoted(token, out.text)) return simdjson::STRING_ERROR;
        } else if (err) {
          return err;
        } else {
          out.text.assign(s);
        }
        break;
      }
      case od::json_type::number: {
        out.type = Node::Type::Number;
        std::string_view lit = TrimRight(token);
        if (!ValidNumber(lit)) return simdjson::NUMBER_ERROR;
        out.text.assign(lit);
        // Consume the token: raw_json_token alone does not advance.
        double ignored;
        auto err = v.get_double().get(ignored);
        if (err && err != simdjson::NUMBER_ERROR && err != simdjson::INCORRECT_TYPE) {
          return err;
        }
        break;
      }
      case od::json_type::boolean: {
        out.type = Node::Type::Bool;
        if (auto err = v.get_bool().get(out.boolean)) return err;
        break;
      }
      case od::json_type::null: {
        out.type = Node::Type::Null;
        bool isNull = false;
        if (auto err = v.is_null().get(isNull)) return err;
        if (!isNull) return simdjson::N_ATOM_ERROR;
        break;
      }
      case od::json_type::object:
      case od::json_type::array:
        assert(false && "containers are walked by Walk");
        return simdjson::TAPE_ERROR;
    }
    // A scalar's token is all of it, and the iterator need not have moved
    // past it: get_double leaves an out-of-range number such as 1e400 in
    // place for the parent to skip.
    out.raw = TrimRight(token);
    return simdjson::SUCCESS;
  }

  [[gnu::noinline]] simdjson::error_code readKey(od::field& f, std::string& key) {
    // Taken first: unescaping consumes the key.
    const char* p = f.key().raw();
    std::string_view k;
    auto err = f.unescaped_key().get(k);
    if (!err) {
      key.assign(k);
      return simdjson::SUCCESS;
    }
    if (err != simdjson::STRING_ERROR) return err;
    // The raw key starts after its opening quote; stage one has already
    // checked the string's extent, so the closing quote is there.
    const char* q = p;
    while (*q != '"') q += (*q == '\\') ? 2 : 1;
    std::string quoted = core::Cat("\"", std::string_view(p, static_cast<size_t>(q - p)), "\"");
    if (!UnescapeQuoted(quoted, key)) return simdjson::STRING_ERROR;
    return simdjson::SUCCESS;
  }

  od::document& doc_;
};

// A thread's parser keeps buffers sized for the largest text it has read,
// about six times that text, for as long as the thread lives. The read loop
// lives as long as the process, and a turn's handler as long as its stream:
// after one long conversation each would hold several megabytes for nothing.
// A parser that grew past this size gives its buffers back after the read.
constexpr size_t kRetainedParserCapacity = 256 * 1024;

// Runs after the document that used the parser is gone; what Parse returns
// owns copies of everything it needs.
struct releaseLargeBuffers {
  od::parser& parser;
  explicit releaseLargeBuffers(od::parser& p) : parser(p) {}
  releaseLargeBuffers(const releaseLargeBuffers&) = delete;
  releaseLargeBuffers& operator=(const releaseLargeBuffers&) = delete;
  ~releaseLargeBuffers() {
    if (parser.capacity() > kRetainedParserCapacity) parser = od::parser{};
  }
};

}  // namespace

core::Result<Document> Parse(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && IsSpace(text[first])) ++first;
  if (first == text.size()) return core::Fail("unexpected end of JSON input");

  // Go's reader accepts invalid UTF-8 and reads each bad byte as U+FFFD;
  // simdjson rejects the whole text, so repair a copy first (rarely needed).
  std::string repaired;
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    repaired = core::utf8::Repair(text);
    text = repaired;
  }

  // Wrapping the text in brackets lets one code path handle scalar roots, and
  // the closing bracket confirms that exactly one value was given.
  Document doc;
  doc.buffer_ = std::make_unique<std::string>();
  std::string& buf = *doc.buffer_;
  buf.reserve(text.size() + 2 + simdjson::SIMDJSON_PADDING);
  buf.push_back('[');
  buf.append(text);
  buf.push_back(']');
  const size_t len = buf.size();
  buf.resize(len + simdjson::SIMDJSON_PADDING, ' ');

  thread_local od::parser parser;
  const releaseLargeBuffers release{parser};
  od::document d;
  if (auto err = parser.iterate(buf.data(), len, buf.size()).get(d)) {
    return core::Fail(SyntaxError(err));
  }
  od::array outer;
  if (auto err = d.get_array().get(outer)) return core::Fail(SyntaxError(err));
  Walker walker(d);
  int count = 0;
  for (auto item : outer) {
    od::value v;
    if (auto err = std::move(item).get(v)) return core::Fail(SyntaxError(err));
    if (++count > 1) return core::Fail("invalid JSON: more than one value");
    if (auto err = walker.Walk(v, doc.root_, 1)) {
      if (err == simdjson::DEPTH_ERROR) {
        return core::Fail(core::Cat("invalid JSON: nesting deeper than ", kMaxDepth));
      }
      return core::Fail(SyntaxError(err));
    }
  }
  if (count == 0) return core::Fail("unexpected end of JSON input");
  const char* end = nullptr;
  if (d.current_location().get(end) != simdjson::OUT_OF_BOUNDS) {
    return core::Fail("invalid JSON: data after the value");
  }
  return doc;
}

// ---- reading helpers used by the codecs ----

std::string_view TypeName(Node::Type t) {
  switch (t) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return "bool";
    case Node::Type::Number: return "number";
    case Node::Type::String: return "string";
    case Node::Type::Array: return "array";
    case Node::Type::Object: return "object";
  }
  return "value";
}

core::Error TypeError(const Node& n, std::string_view target) {
  std::string what(TypeName(n.type));
  if (n.type == Node::Type::Number) what = core::Cat("number ", n.text);
  std::string message = core::Cat("json: cannot unmarshal ", what, " into value of type ", target);
  return core::Error::WithDetail(std::move(message), TypeMismatch{what, std::string(target), ""});
}

// Names the innermost member a type mismatch hit, once, as Go's reader does.
core::Error WithField(const core::Error& err, std::string_view field) {
  const TypeMismatch* tm = err.Find<TypeMismatch>();
  if (tm == nullptr || !tm->field.empty() || err.Cause() != nullptr) return err;
  TypeMismatch named = *tm;
  named.field = std::string(field);
  std::string message = core::Cat("json: cannot unmarshal ", named.jsonType, " into field ", core::Quote(field),
                                  " of type ", named.target);
  return core::Error::WithDetail(std::move(message), std::move(named));
}

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The two non-ASCII letters whose simple case folding is an ASCII letter:
// KELVIN SIGN folds to k and LATIN SMALL LETTER LONG S to s. Returns the
// length of such a letter at the start of s when it folds to c, else 0.
size_t SpecialFoldLength(std::string_view s, char c) {
  if (c == 'k' && s.starts_with("\xe2\x84\xaa")) return 3;
  if (c == 's' && s.starts_with("\xc5\xbf")) return 2;
  return 0;
}

}  // namespace

bool KeyEqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char x = LowerAscii(a[i]), y = LowerAscii(b[j]);
    if (x == y) {
      ++i, ++j;
    } else if (size_t n = SpecialFoldLength(b.substr(j), x)) {
      ++i, j += n;
    } else if (size_t m = SpecialFoldLength(a.substr(i), y)) {
      i += m, ++j;
    } else {
      return false;
    }
  }
  return i == a.size() && j == b.size();
}

core::Status ReadInt64(const Node& n, int64_t& out) {
  if (n.type == Node::Type::Null) return {};
  if (n.type != Node::Type::Number) return core::Fail(TypeError(n, "integer"));
  const std::string& s = n.text;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return core::Fail(TypeError(n, "integer"));
  out = v;
  return {};
}

core::Status ReadDouble(const Node& n, double& out) {
  if (n.type == Node::Type::Null) return {};
  if (n.type != Node::Type::Number) return core::Fail(TypeError(n, "number"));
  const std::string& s = n.text;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as Go's reader does; overflow cannot be held.
    double approx = std::strtod(s.c_str(), nullptr);
    if (approx == 0) {
      out = (s[0] == '-') ? -0.0 : 0.0;
      return {};
    }
    return core::Fail(TypeError(n, "number"));
  }
  if (ec != std::errc() || p != s.data() + s.size()) return core::Fail(TypeError(n, "number"));
  out = v;
  return {};
}

core::Status ReadValue(const Node& n, Value& out) {
  switch (n.type) {
    case Node::Type::Null: out = Value(); break;
    case Node::Type::Bool: out = Value(n.boolean); break;
    case Node::Type::Number: out = Value(Value::Number{n.text}); break;
    case Node::Type::String: out = Value(n.text); break;
    case Node::Type::Array: {
      Value::Array a;
      a.reserve(n.items.size());
      for (const Node& item : n.items) {
        a.emplace_back();
        if (auto st = ReadValue(item, a.back()); !st) return st;
      }
      out = Value(std::move(a));
      break;
    }
    case Node::Type::Object: {
      Value::Object o;
      for (const auto& [k, v] : n.members) {
        Value item;
        if (auto st = ReadValue(v, item); !st) return st;
        o.insert_or_assign(k, std::move(item));
      }
      out = Value(std::move(o));
      break;
    }
  }
  return {};
}

}  // namespace json
