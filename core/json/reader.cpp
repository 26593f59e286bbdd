// Reading has two engines. Records are decoded by a scanner of our own, one
// pass over the bytes that builds nothing for what it only checks: a value
// kept raw or skipped costs its copy at most, never an index entry or a node
// per value, which is what made large texts of tiny values cost many times
// their size. simdjson, the one translation unit that includes it, walks a
// text only when the scanner found a fault in it, so that the error names
// the fault in simdjson's words as it always has, and builds Parse's tree.
// The two accept exactly the same texts; the conformance test holds them to
// it.

#include "core/json/reader.h"

#include <simdjson.h>

#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "core/json/escape.h"
#include "core/json/fields.h"
#include "core/utf8.h"

namespace json {
namespace {

namespace od = simdjson::ondemand;

core::Error textError(std::string message) { return core::Error::WithDetail(std::move(message), SyntaxError{}); }

core::Error syntaxError(simdjson::error_code code) {
  if (code == simdjson::INCOMPLETE_ARRAY_OR_OBJECT || code == simdjson::EMPTY) {
    return textError("unexpected end of JSON input");
  }
  return textError(core::Cat("invalid JSON: ", simdjson::error_message(code)));
}

// What a walk's failure reads as: the depth bound is ours, the rest simdjson's.
core::Error walkError(simdjson::error_code code) {
  if (code == simdjson::DEPTH_ERROR) return textError(core::Cat("invalid JSON: nesting deeper than ", kMaxDepth));
  return syntaxError(code);
}

core::Error dataAfterTheValue() { return textError("invalid JSON: data after the value"); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool OnlySpace(std::string_view text) {
  for (char c : text) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// Go's reader accepts invalid UTF-8 and reads each bad byte as U+FFFD;
// simdjson rejects the whole text, and the scanner assumes valid UTF-8 too,
// so a copy is repaired first (rarely needed). Returns the text to read.
std::string_view Repaired(std::string_view text, std::string& repaired) {
  if (simdjson::validate_utf8(text.data(), text.size())) return text;
  repaired = core::utf8::Repair(text);
  return repaired;
}

// ---- simdjson: naming a fault, and Parse's tree ----

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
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

// A key as it stands in the text, quotes included, from the raw key, which
// starts after its opening quote. Stage one has already checked the
// string's extent, so the closing quote is there.
std::string_view QuotedKey(const char* raw) {
  const char* q = raw;
  while (*q != '"') q += (*q == '\\') ? 2 : 1;
  return std::string_view(raw - 1, static_cast<size_t>(q - raw) + 2);
}

// Unescapes a member's key into key, through buf when simdjson refuses it
// (a lone surrogate), which Go's reader takes as U+FFFD.
[[gnu::noinline]] simdjson::error_code ReadKey(od::field& f, std::string_view& key, std::string& buf) {
  // Taken first: unescaping consumes the key.
  const char* raw = f.key().raw();
  auto err = f.unescaped_key().get(key);
  if (!err) return simdjson::SUCCESS;
  if (err != simdjson::STRING_ERROR) return err;
  if (!UnescapeQuoted(QuotedKey(raw), buf)) return simdjson::STRING_ERROR;
  key = buf;
  return simdjson::SUCCESS;
}

// A string's text: simdjson's fast unescaping, or the lenient one for what
// simdjson refuses.
[[gnu::noinline]] simdjson::error_code ReadString(od::value& v, std::string_view token, std::string& out) {
  std::string_view s;
  auto err = v.get_string().get(s);
  if (err == simdjson::STRING_ERROR) return UnescapeQuoted(token, out) ? simdjson::SUCCESS : simdjson::STRING_ERROR;
  if (err) return err;
  out.assign(s);
  return simdjson::SUCCESS;
}

// What a walk builds: a Node per value (Parse), or nothing, for the walk
// that names a text's fault. That one makes the same parser calls as Parse's
// (so the first fault it meets, and its message, is Parse's) and keeps none
// of it.
struct Checking {};

template <class Out>
class Walker {
 public:
  explicit Walker(od::document& doc) : doc_(doc) {}

  // Only Walk, walkObject and walkArray are on the recursive path; the rest
  // stays out of line so that each level costs little stack (inlined simdjson
  // temporaries made a level take almost 10 KB under AddressSanitizer).
  simdjson::error_code Walk(od::value v, Out& out, int depth) {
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
        return walkScalar(v, type, TrimRight(token), out);
    }
  }

 private:
  [[gnu::noinline]] simdjson::error_code walkObject(od::value& v, Out& out, int depth, const char* start) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return err;
    if constexpr (std::is_same_v<Out, Node>) out.Kind = Node::Type::Object;
    for (auto field : obj) {
      od::value member;
      std::string key;
      if (auto err = readMember(std::move(field), key, member)) return err;
      if constexpr (std::is_same_v<Out, Node>) {
        if (auto err = Walk(member, out.Members.emplace_back(std::move(key), Node{}).second, depth + 1)) return err;
      } else {
        if (auto err = Walk(member, out, depth + 1)) return err;
      }
    }
    return endSpan(out, start);
  }

  [[gnu::noinline]] simdjson::error_code walkArray(od::value& v, Out& out, int depth, const char* start) {
    od::array arr;
    if (auto err = v.get_array().get(arr)) return err;
    if constexpr (std::is_same_v<Out, Node>) out.Kind = Node::Type::Array;
    for (auto item : arr) {
      od::value iv;
      if (auto err = std::move(item).get(iv)) return err;
      if (auto err = Walk(iv, *itemSlot(out), depth + 1)) return err;
    }
    return endSpan(out, start);
  }

  [[gnu::noinline]] Out* itemSlot(Out& out) {
    if constexpr (std::is_same_v<Out, Node>) {
      return &out.Items.emplace_back();
    } else {
      return &out;
    }
  }

  // A container's span ends where the iterator stands after its last member.
  // The check asks for the position too: at the end of a cut text asking is
  // what fails first.
  [[gnu::noinline]] simdjson::error_code endSpan(Out& out, const char* start) {
    const char* end = nullptr;
    if (auto err = doc_.current_location().get(end)) return err;
    if constexpr (std::is_same_v<Out, Node>) {
      out.Bytes = TrimRight(std::string_view(start, static_cast<size_t>(end - start)));
    } else {
      (void)out;
      (void)start;
    }
    return simdjson::SUCCESS;
  }

  // Reads the member's key and hands back its value.
  [[gnu::noinline]] simdjson::error_code readMember(simdjson::simdjson_result<od::field> field, std::string& key,
                                                    od::value& value) {
    od::field f;
    if (auto err = std::move(field).get(f)) return err;
    std::string_view k;
    if (auto err = ReadKey(f, k, key)) return err;
    if (k.data() != key.data()) key.assign(k);
    value = f.value();
    return simdjson::SUCCESS;
  }

  [[gnu::noinline]] simdjson::error_code walkScalar(od::value& v, od::json_type type, std::string_view token,
                                                    Out& out) {
    switch (type) {
      case od::json_type::string: {
        std::string text;
        if (auto err = ReadString(v, token, text)) return err;
        if constexpr (std::is_same_v<Out, Node>) {
          out.Kind = Node::Type::String;
          out.Text = std::move(text);
        }
        break;
      }
      case od::json_type::number: {
        if (!ValidNumber(token)) return simdjson::NUMBER_ERROR;
        // Consumes the token, which raw_json_token alone does not; the
        // value itself is kept as its literal (get_double refuses 1e400,
        // which the grammar allows).
        double ignored;
        auto err = v.get_double().get(ignored);
        if (err && err != simdjson::NUMBER_ERROR && err != simdjson::INCORRECT_TYPE) return err;
        if constexpr (std::is_same_v<Out, Node>) {
          out.Kind = Node::Type::Number;
          out.Text.assign(token);
        }
        break;
      }
      case od::json_type::boolean: {
        bool b = false;
        if (auto err = v.get_bool().get(b)) return err;
        if constexpr (std::is_same_v<Out, Node>) {
          out.Kind = Node::Type::Bool;
          out.Boolean = b;
        }
        break;
      }
      case od::json_type::null: {
        bool isNull = false;
        if (auto err = v.is_null().get(isNull)) return err;
        if (!isNull) return simdjson::N_ATOM_ERROR;
        if constexpr (std::is_same_v<Out, Node>) out.Kind = Node::Type::Null;
        break;
      }
      case od::json_type::object:
      case od::json_type::array:
        assert(false && "containers are walked by Walk");
        return simdjson::TAPE_ERROR;
    }
    if constexpr (std::is_same_v<Out, Node>) out.Bytes = token;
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

// The thread's parser for one read. A read started while another is under
// way on the same thread gets a parser of its own, since an on-demand
// document lives in its parser.
class ParserLease {
 public:
  ParserLease() : shared_(!busy()), parser_(shared_ ? sharedParser() : own_) {
    if (shared_) busy() = true;
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  // Runs after every document that used the parser is gone; what a read
  // returns owns copies of everything it needs.
  ~ParserLease() {
    if (!shared_) return;
    if (parser_.capacity() > kRetainedParserCapacity) parser_ = od::parser{};
    busy() = false;
  }
  od::parser& Get() { return parser_; }

 private:
  static od::parser& sharedParser() {
    thread_local od::parser parser;
    return parser;
  }
  static bool& busy() {
    thread_local bool inUse = false;
    return inUse;
  }
  const bool shared_;
  od::parser own_;  // allocates nothing until it is used
  od::parser& parser_;
};

// The text wrapped in brackets, padded for the parser. Wrapping lets one code
// path handle scalar roots, and the closing bracket confirms that exactly one
// value was given.
void Bracketed(std::string_view text, std::string& buf) {
  buf.reserve(text.size() + 2 + simdjson::SIMDJSON_PADDING);
  buf.push_back('[');
  buf.append(text);
  buf.push_back(']');
}

// Walks the bracketed text's one value with visit(value, document), which
// returns a simdjson error of the walk.
template <class Visit>
core::Status WalkBracketed(od::parser& parser, std::string& buf, Visit&& visit) {
  const size_t len = buf.size();
  buf.resize(len + simdjson::SIMDJSON_PADDING, ' ');
  od::document d;
  if (auto err = parser.iterate(buf.data(), len, buf.size()).get(d)) return core::Fail(syntaxError(err));
  od::array outer;
  if (auto err = d.get_array().get(outer)) return core::Fail(syntaxError(err));
  int count = 0;
  for (auto item : outer) {
    od::value v;
    if (auto err = std::move(item).get(v)) return core::Fail(syntaxError(err));
    if (++count > 1) return core::Fail(textError("invalid JSON: more than one value"));
    if (auto st = visit(v, d); !st) return st;
  }
  if (count == 0) return core::Fail(textError("unexpected end of JSON input"));
  const char* end = nullptr;
  if (d.current_location().get(end) != simdjson::OUT_OF_BOUNDS) return core::Fail(dataAfterTheValue());
  return {};
}

// simdjson's verdict on a whole text, in the words every read reports.
core::Status NameFault(std::string_view text) {
  ParserLease lease;
  std::string buf;
  Bracketed(text, buf);
  return WalkBracketed(lease.Get(), buf, [](od::value& v, od::document& d) -> core::Status {
    Walker<Checking> w(d);
    Checking out;
    if (auto err = w.Walk(v, out, 1)) return core::Fail(walkError(err));
    return {};
  });
}

// ---- the scanner ----

// A string's text with its quotes, from the text between them.
std::string_view Quoted(std::string_view inner) { return std::string_view(inner.data() - 1, inner.size() + 2); }

}  // namespace

namespace detail {

// The scanner's position in the text being read. Its steps check the text
// as they go and fail with a simdjson error code, only to classify the
// fault: the message a read reports is simdjson's own.
struct Cursor {
  const char* p;
  const char* end;

  explicit Cursor(std::string_view text) : p(text.data()), end(text.data() + text.size()) {}

  void skipSpace() {
    while (p != end && IsSpace(*p)) ++p;
  }

  void skipDigits() {
    while (p != end && IsDigit(*p)) ++p;
  }

  // At an opening quote: steps past the closing one, checking the escapes.
  // inner is the text between the quotes; escaped says whether it has any.
  simdjson::error_code scanString(std::string_view& inner, bool& escaped) {
    const char* first = p + 1;
    const char* after = SkipString(first, end, escaped);
    if (after == nullptr) return simdjson::STRING_ERROR;
    inner = std::string_view(first, static_cast<size_t>(after - 1 - first));
    p = after;
    return simdjson::SUCCESS;
  }

  // Steps over a number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  simdjson::error_code scanNumber() {
    if (*p == '-') ++p;
    if (p == end || !IsDigit(*p)) return simdjson::NUMBER_ERROR;
    if (*p++ != '0') skipDigits();
    if (p != end && *p == '.') {
      ++p;
      if (p == end || !IsDigit(*p)) return simdjson::NUMBER_ERROR;
      skipDigits();
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !IsDigit(*p)) return simdjson::NUMBER_ERROR;
      skipDigits();
    }
    return simdjson::SUCCESS;
  }

  simdjson::error_code scanWord(std::string_view word, simdjson::error_code fault) {
    if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return fault;
    p += word.size();
    return simdjson::SUCCESS;
  }

  // Steps over the value at p when it is not a container. What follows it is
  // left to the container or the end of the text to judge: "01" is a zero
  // followed by a byte that may not follow a value.
  simdjson::error_code scanScalar() {
    switch (*p) {
      case '"': {
        std::string_view inner;
        bool escaped;
        return scanString(inner, escaped);
      }
      case 't': return scanWord("true", simdjson::T_ATOM_ERROR);
      case 'f': return scanWord("false", simdjson::F_ATOM_ERROR);
      case 'n': return scanWord("null", simdjson::N_ATOM_ERROR);
      default:
        if (*p == '-' || IsDigit(*p)) return scanNumber();
        return simdjson::TAPE_ERROR;
    }
  }

  // Steps over an object's key and the colon after it.
  simdjson::error_code scanKey(std::string_view& inner, bool& escaped) {
    skipSpace();
    if (p == end) return simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
    if (*p != '"') return simdjson::TAPE_ERROR;
    if (auto err = scanString(inner, escaped)) return err;
    skipSpace();
    if (p == end) return simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
    if (*p != ':') return simdjson::TAPE_ERROR;
    ++p;
    return simdjson::SUCCESS;
  }

  // Steps into the container at p, which has the given depth; empty says
  // that it closed at once, and has been stepped over.
  simdjson::error_code enter(int depth, char closer, bool& empty) {
    if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
    ++p;
    skipSpace();
    empty = p != end && *p == closer;
    if (empty) ++p;
    return simdjson::SUCCESS;
  }

  // After a value inside a container: steps over the comma or the closing
  // bracket. Sets more when a comma asks for another member or element.
  simdjson::error_code scanSeparator(char closer, bool& more) {
    skipSpace();
    if (p == end) return simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
    more = *p == ',';
    if (!more && *p != closer) return simdjson::TAPE_ERROR;
    ++p;
    return simdjson::SUCCESS;
  }

  // Steps over one value, checking all of it and building nothing. depth
  // counts the containers around the value, itself included if it is one.
  // The containers open inside it are kept as a stack of their closing
  // brackets rather than by recursion, so a deep value costs no stack.
  simdjson::error_code skipValue(int depth) {
    std::array<char, kMaxDepth + 1> closers;
    int open = 0;
    for (;;) {
      skipSpace();
      if (p == end) return simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
      if (*p == '{' || *p == '[') {
        const char closer = *p == '{' ? '}' : ']';
        bool empty = false;
        if (auto err = enter(depth + open, closer, empty)) return err;
        if (!empty) {
          closers[static_cast<size_t>(open++)] = closer;
          if (closer == '}') {
            std::string_view key;
            bool escaped;
            if (auto err = scanKey(key, escaped)) return err;
          }
          continue;
        }
      } else if (auto err = scanScalar()) {
        return err;
      }
      // A value ended: close what ends with it, up to a comma that asks for
      // the next value.
      for (;;) {
        if (open == 0) return simdjson::SUCCESS;
        const char closer = closers[static_cast<size_t>(open - 1)];
        bool more = false;
        if (auto err = scanSeparator(closer, more)) return err;
        if (!more) {
          --open;
          continue;
        }
        if (closer == '}') {
          std::string_view key;
          bool escaped;
          if (auto err = scanKey(key, escaped)) return err;
        }
        break;
      }
    }
  }

  // Hands the value at p to visit, then steps over the value, from its first
  // byte, if visit succeeded without doing so. A scalar other than a string
  // is stepped over, and checked, before visit sees it.
  template <class F>
  core::Status Visit(int depth, F&& visit) {
    skipSpace();
    if (p == end) return core::Fail(walkError(simdjson::INCOMPLETE_ARRAY_OR_OBJECT));
    const char* start = p;
    Node::Type type = Node::Type::Null;
    std::string_view token;
    switch (*p) {
      case '{': type = Node::Type::Object; break;
      case '[': type = Node::Type::Array; break;
      case '"': type = Node::Type::String; break;
      default:
        if (auto err = scanScalar()) return core::Fail(walkError(err));
        token = std::string_view(start, static_cast<size_t>(p - start));
        type = (*start == 't' || *start == 'f') ? Node::Type::Bool
               : *start == 'n'                  ? Node::Type::Null
                                                : Node::Type::Number;
    }
    ValueReader r(*this, start, depth, type, token);
    r.passed_ = !token.empty();
    if (auto st = visit(r); !st) return st;
    if (!r.passed_) {
      p = start;
      if (auto err = skipValue(depth)) return core::Fail(walkError(err));
    }
    return {};
  }
};

}  // namespace detail

namespace {

// Steps over a whole text, checking it; a fault is named by simdjson.
core::Status CheckText(std::string_view text) {
  detail::Cursor c(text);
  simdjson::error_code err = c.skipValue(1);
  if (!err) {
    c.skipSpace();
    if (c.p == c.end) return {};
  }
  if (auto named = NameFault(text); !named) return named;
  // The two engines agree on every text tried; should they not, the
  // scanner's verdict stands, in its own words.
  return core::Fail(err ? walkError(err) : dataAfterTheValue());
}

core::Error fault(simdjson::error_code code) { return walkError(code); }

}  // namespace

core::Status ValueReader::String(std::string& out) {
  assert(!consumed_ && type_ == Node::Type::String);
  consumed_ = true;
  // Unescaped in the same pass that checks it.
  out.clear();
  const char* after = UnescapeString(c_.p + 1, c_.end, out);
  if (after == nullptr) return core::Fail(fault(simdjson::STRING_ERROR));
  c_.p = after;
  passed_ = true;
  return {};
}

core::Status ValueReader::Bool(bool& out) {
  assert(!consumed_ && type_ == Node::Type::Bool);
  consumed_ = true;
  out = token_[0] == 't';
  return {};
}

core::Result<std::string_view> ValueReader::Number() {
  assert(!consumed_ && type_ == Node::Type::Number);
  consumed_ = true;
  return token_;
}

core::Status ValueReader::Raw(json::Raw& out) {
  assert(!consumed_);
  consumed_ = true;
  std::string_view span = token_;
  if (span.empty()) {
    if (auto err = c_.skipValue(depth_)) return core::Fail(fault(err));
    span = std::string_view(start_, static_cast<size_t>(c_.p - start_));
    passed_ = true;
  }
  out.Text.assign(span);
  out.Encoded = false;
  out.Validated = true;
  return {};
}

core::Status ValueReader::Value(json::Value& out) {
  assert(!consumed_);
  switch (type_) {
    case Node::Type::Null:
      consumed_ = true;
      out = json::Value();
      return {};
    case Node::Type::Bool:
      consumed_ = true;
      out = json::Value(token_[0] == 't');
      return {};
    case Node::Type::Number:
      consumed_ = true;
      out = json::Value(json::Value::Number{std::string(token_)});
      return {};
    case Node::Type::String: {
      std::string text;
      if (auto st = String(text); !st) return st;
      out = json::Value(std::move(text));
      return {};
    }
    case Node::Type::Array: {
      out = json::Value(json::Value::Array{});
      auto& items = *out.Get<json::Value::Array>();
      return Items([&](ValueReader& item) { return item.Value(items.emplace_back()); });
    }
    case Node::Type::Object: {
      out = json::Value(json::Value::Object{});
      auto& members = *out.Get<json::Value::Object>();
      // A generic object keeps the last of duplicate keys.
      return Members([&](std::string_view key, ValueReader& member) -> core::Status {
        json::Value item;
        if (auto st = member.Value(item); !st) return st;
        members.insert_or_assign(std::string(key), std::move(item));
        return {};
      });
    }
  }
  return {};
}

core::Status ValueReader::Members(FunctionRef<core::Status(std::string_view, ValueReader&)> each) {
  assert(!consumed_ && type_ == Node::Type::Object);
  consumed_ = true;
  bool empty = false;
  if (auto err = c_.enter(depth_, '}', empty)) return core::Fail(fault(err));
  std::string unescaped;
  for (bool more = !empty; more;) {
    std::string_view key;
    bool escaped = false;
    if (auto err = c_.scanKey(key, escaped)) return core::Fail(fault(err));
    if (escaped) {
      if (!UnescapeQuoted(Quoted(key), unescaped)) return core::Fail(fault(simdjson::STRING_ERROR));
      key = unescaped;
    }
    if (auto st = c_.Visit(depth_ + 1, [&](ValueReader& v) { return each(key, v); }); !st) return st;
    if (auto err = c_.scanSeparator('}', more)) return core::Fail(fault(err));
  }
  passed_ = true;
  return {};
}

core::Status ValueReader::Items(FunctionRef<core::Status(ValueReader&)> each) {
  assert(!consumed_ && type_ == Node::Type::Array);
  consumed_ = true;
  bool empty = false;
  if (auto err = c_.enter(depth_, ']', empty)) return core::Fail(fault(err));
  for (bool more = !empty; more;) {
    if (auto st = c_.Visit(depth_ + 1, each); !st) return st;
    if (auto err = c_.scanSeparator(']', more)) return core::Fail(fault(err));
  }
  passed_ = true;
  return {};
}

core::Status Read(std::string_view text, FunctionRef<core::Status(ValueReader&)> decode) {
  if (OnlySpace(text)) return core::Fail(textError("unexpected end of JSON input"));
  std::string repaired;
  text = Repaired(text, repaired);
  detail::Cursor c(text);
  core::Status st = c.Visit(1, decode);
  if (st) {
    c.skipSpace();
    if (c.p != c.end) st = core::Fail(dataAfterTheValue());
  }
  if (st) return st;
  // A fault of the text outranks whatever the decoder met first, as if the
  // whole text had been checked before any of it was decoded. Only failed
  // reads pay for this second pass.
  if (auto checked = CheckText(text); !checked) return checked;
  return st;
}

core::Status Validate(std::string_view text, std::string& repaired) {
  repaired.clear();
  if (OnlySpace(text)) return core::Fail(textError("unexpected end of JSON input"));
  return CheckText(Repaired(text, repaired));
}

core::Result<Document> Parse(std::string_view text) {
  if (OnlySpace(text)) return core::Fail(textError("unexpected end of JSON input"));
  std::string repaired;
  text = Repaired(text, repaired);
  Document doc;
  doc.buffer_ = std::make_unique<std::string>();
  Bracketed(text, *doc.buffer_);
  ParserLease lease;
  auto st = WalkBracketed(lease.Get(), *doc.buffer_, [&](od::value& v, od::document& d) -> core::Status {
    Walker<Node> w(d);
    if (auto err = w.Walk(v, doc.root_, 1)) return core::Fail(walkError(err));
    return {};
  });
  if (!st) return core::Fail(st);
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

core::Error TypeError(const ValueReader& v, std::string_view target) {
  std::string what(TypeName(v.Type()));
  if (v.Type() == Node::Type::Number) what = core::Cat("number ", v.Token());
  std::string message = core::Cat("json: cannot unmarshal ", what, " into value of type ", target);
  return core::Error::WithDetail(std::move(message), TypeMismatch{what, std::string(target), ""});
}

// Names the innermost member a type mismatch hit, once, as Go's reader does.
core::Error WithField(const core::Error& err, std::string_view field) {
  const TypeMismatch* tm = err.Find<TypeMismatch>();
  if (tm == nullptr || !tm->FieldName.empty() || err.Cause() != nullptr) return err;
  TypeMismatch named = *tm;
  named.FieldName = std::string(field);
  std::string message = core::Cat("json: cannot unmarshal ", named.JSONType, " into field ", core::Quote(field),
                                  " of type ", named.Target);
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

core::Status ReadInt64(ValueReader& v, int64_t& out) {
  if (v.Type() == Node::Type::Null) return {};
  if (v.Type() != Node::Type::Number) return core::Fail(TypeError(v, "integer"));
  auto lit = v.Number();
  if (!lit) return core::Fail(lit);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), n);
  if (ec != std::errc() || p != lit->data() + lit->size()) return core::Fail(TypeError(v, "integer"));
  out = n;
  return {};
}

core::Status ReadDouble(ValueReader& v, double& out) {
  if (v.Type() == Node::Type::Null) return {};
  if (v.Type() != Node::Type::Number) return core::Fail(TypeError(v, "number"));
  auto lit = v.Number();
  if (!lit) return core::Fail(lit);
  double d = 0;
  auto [p, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as Go's reader does; overflow cannot be held.
    double approx = std::strtod(std::string(*lit).c_str(), nullptr);
    if (approx == 0) {
      out = ((*lit)[0] == '-') ? -0.0 : 0.0;
      return {};
    }
    return core::Fail(TypeError(v, "number"));
  }
  if (ec != std::errc() || p != lit->data() + lit->size()) return core::Fail(TypeError(v, "number"));
  out = d;
  return {};
}

}  // namespace json
