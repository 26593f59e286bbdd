// The one translation unit that includes simdjson. On-demand parsing is lazy
// and does not check what it skips, so every walk here visits every value:
// strings are checked (unescaped where their text is kept), numbers checked
// against the JSON grammar, literals read, and the end of the text confirmed.
// Records are decoded during that one walk; only a generic Value or a Parse
// builds anything per value.

#include "core/json/reader.h"

#include <simdjson.h>

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/format.h"
#include "core/json/escape.h"
#include "core/json/fields.h"
#include "core/utf8.h"

namespace json {

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING, "the parser reads this far past the end");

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

Node::Type NodeType(od::json_type t) {
  switch (t) {
    case od::json_type::object: return Node::Type::Object;
    case od::json_type::array: return Node::Type::Array;
    case od::json_type::string: return Node::Type::String;
    case od::json_type::number: return Node::Type::Number;
    case od::json_type::boolean: return Node::Type::Bool;
    case od::json_type::null: return Node::Type::Null;
  }
  return Node::Type::Null;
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

// Checks a number or a string from its token alone, or returns nothing for
// any other value. A number is left in place: the parent's iteration steps
// over it (get_double would refuse 1e400, which the grammar allows); a
// string is checked without being unescaped.
inline std::optional<simdjson::error_code> CheckPlainScalar(std::string_view token) {
  const char c = token[0];
  if (c == '-' || (c >= '0' && c <= '9')) {
    return ValidNumber(TrimRight(token)) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
  }
  if (c == '"') return ValidQuoted(TrimRight(token)) ? simdjson::SUCCESS : simdjson::STRING_ERROR;
  return std::nullopt;
}

// What a walk builds: a Node per value (Parse), a generic Value, or nothing.
// Two walks build nothing: the quick one that checks a value a record skips
// or keeps raw, from its tokens alone; and the one whose errors every read
// reports, which makes the same parser calls as the walks that build (so the
// first fault it meets, and its message, is theirs) and keeps none of it.
struct nothing {};
struct checking {};

template <class Out>
class walker {
 public:
  explicit walker(od::document& doc) : doc_(doc) {}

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
    if constexpr (std::is_same_v<Out, Node>) {
      out.type = Node::Type::Object;
    } else if constexpr (std::is_same_v<Out, Value>) {
      out = Value(Value::Object{});
    }
    for (auto field : obj) {
      od::value member;
      std::string key;  // stays empty when only checking
      if (auto err = readMember(std::move(field), key, member)) return err;
      if constexpr (std::is_same_v<Out, Node>) {
        if (auto err = Walk(member, out.members.emplace_back(std::move(key), Node{}).second, depth + 1)) return err;
      } else if constexpr (std::is_same_v<Out, Value>) {
        // A generic object keeps the last of duplicate keys.
        Value item;
        if (auto err = Walk(member, item, depth + 1)) return err;
        out.template Get<Value::Object>()->insert_or_assign(std::move(key), std::move(item));
      } else {
        if (auto err = Walk(member, out, depth + 1)) return err;
      }
    }
    return endSpan(out, start);
  }

  [[gnu::noinline]] simdjson::error_code walkArray(od::value& v, Out& out, int depth, const char* start) {
    od::array arr;
    if (auto err = v.get_array().get(arr)) return err;
    if constexpr (std::is_same_v<Out, Node>) {
      out.type = Node::Type::Array;
    } else if constexpr (std::is_same_v<Out, Value>) {
      out = Value(Value::Array{});
    }
    for (auto item : arr) {
      od::value iv;
      if (auto err = std::move(item).get(iv)) return err;
      if constexpr (std::is_same_v<Out, nothing>) {
        // Arrays of numbers or strings are the bulk of large raw values;
        // checking them here spares a call per element.
        if (auto checked = CheckPlainScalar(iv.raw_json_token())) {
          if (*checked != simdjson::SUCCESS) return *checked;
          continue;
        }
      }
      if (auto err = Walk(iv, *itemSlot(out), depth + 1)) return err;
    }
    return endSpan(out, start);
  }

  [[gnu::noinline]] Out* itemSlot(Out& out) {
    if constexpr (std::is_same_v<Out, Node>) {
      return &out.items.emplace_back();
    } else if constexpr (std::is_same_v<Out, Value>) {
      return &out.template Get<Value::Array>()->emplace_back();
    } else {
      return &out;
    }
  }

  // A container's span ends where the iterator stands after its last member.
  // The check asks for the position too: at the end of a cut text asking is
  // what fails first.
  [[gnu::noinline]] simdjson::error_code endSpan(Out& out, const char* start) {
    if constexpr (std::is_same_v<Out, Node> || std::is_same_v<Out, checking>) {
      const char* end = nullptr;
      if (auto err = doc_.current_location().get(end)) return err;
      if constexpr (std::is_same_v<Out, Node>) {
        out.raw = TrimRight(std::string_view(start, static_cast<size_t>(end - start)));
      }
    } else {
      (void)out;
      (void)start;
    }
    return simdjson::SUCCESS;
  }

  // Reads the member's key (checks it only, when nothing is built) and
  // hands back its value.
  [[gnu::noinline]] simdjson::error_code readMember(simdjson::simdjson_result<od::field> field, std::string& key,
                                                    od::value& value) {
    od::field f;
    if (auto err = std::move(field).get(f)) return err;
    if constexpr (std::is_same_v<Out, nothing>) {
      if (!ValidQuoted(QuotedKey(f.key().raw()))) return simdjson::STRING_ERROR;
    } else {
      std::string_view k;
      if (auto err = ReadKey(f, k, key)) return err;
      if (k.data() != key.data()) key.assign(k);
    }
    value = f.value();
    return simdjson::SUCCESS;
  }

  [[gnu::noinline]] simdjson::error_code walkScalar(od::value& v, od::json_type type, std::string_view token,
                                                    Out& out) {
    switch (type) {
      case od::json_type::string: {
        if constexpr (std::is_same_v<Out, nothing>) {
          // Checked in place: a skipped or raw string is never unescaped.
          if (!ValidQuoted(token)) return simdjson::STRING_ERROR;
        } else {
          std::string text;
          if (auto err = ReadString(v, token, text)) return err;
          if constexpr (std::is_same_v<Out, Node>) {
            out.type = Node::Type::String;
            out.text = std::move(text);
          } else if constexpr (std::is_same_v<Out, Value>) {
            out = Value(std::move(text));
          }
        }
        break;
      }
      case od::json_type::number: {
        if (!ValidNumber(token)) return simdjson::NUMBER_ERROR;
        if constexpr (!std::is_same_v<Out, nothing>) {
          // Consumes the token, which raw_json_token alone does not; the
          // quick walk leaves it for the parent's iteration to step over.
          double ignored;
          auto err = v.get_double().get(ignored);
          if (err && err != simdjson::NUMBER_ERROR && err != simdjson::INCORRECT_TYPE) return err;
        }
        if constexpr (std::is_same_v<Out, Node>) {
          out.type = Node::Type::Number;
          out.text.assign(token);
        } else if constexpr (std::is_same_v<Out, Value>) {
          out = Value(Value::Number{std::string(token)});
        }
        break;
      }
      case od::json_type::boolean: {
        bool b = false;
        if (auto err = v.get_bool().get(b)) return err;
        if constexpr (std::is_same_v<Out, Node>) {
          out.type = Node::Type::Bool;
          out.boolean = b;
        } else if constexpr (std::is_same_v<Out, Value>) {
          out = Value(b);
        }
        break;
      }
      case od::json_type::null: {
        bool isNull = false;
        if (auto err = v.is_null().get(isNull)) return err;
        if (!isNull) return simdjson::N_ATOM_ERROR;
        if constexpr (std::is_same_v<Out, Node>) {
          out.type = Node::Type::Null;
        } else if constexpr (std::is_same_v<Out, Value>) {
          out = Value();
        }
        break;
      }
      case od::json_type::object:
      case od::json_type::array:
        assert(false && "containers are walked by Walk");
        return simdjson::TAPE_ERROR;
    }
    if constexpr (std::is_same_v<Out, Node>) out.raw = token;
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
// way on the same thread (a decoder that reads a text of its own) gets a
// parser of its own, since an on-demand document lives in its parser.
class parserLease {
 public:
  parserLease() : shared_(!busy()), parser_(shared_ ? sharedParser() : own_) {
    if (shared_) busy() = true;
  }
  parserLease(const parserLease&) = delete;
  parserLease& operator=(const parserLease&) = delete;
  // Runs after every document that used the parser is gone; what a read
  // returns owns copies of everything it needs.
  ~parserLease() {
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
  if (auto err = parser.iterate(buf.data(), len, buf.size()).get(d)) return std::unexpected(syntaxError(err));
  od::array outer;
  if (auto err = d.get_array().get(outer)) return std::unexpected(syntaxError(err));
  int count = 0;
  for (auto item : outer) {
    od::value v;
    if (auto err = std::move(item).get(v)) return std::unexpected(syntaxError(err));
    if (++count > 1) return std::unexpected(textError("invalid JSON: more than one value"));
    if (auto st = visit(v, d); !st) return st;
  }
  if (count == 0) return std::unexpected(textError("unexpected end of JSON input"));
  const char* end = nullptr;
  if (d.current_location().get(end) != simdjson::OUT_OF_BOUNDS) {
    return std::unexpected(textError("invalid JSON: data after the value"));
  }
  return {};
}

bool OnlySpace(std::string_view text) {
  for (char c : text) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

// Go's reader accepts invalid UTF-8 and reads each bad byte as U+FFFD;
// simdjson rejects the whole text, so a copy is repaired first (rarely
// needed). Returns the text to read.
std::string_view Repaired(std::string_view text, std::string& repaired) {
  if (simdjson::validate_utf8(text.data(), text.size())) return text;
  repaired = core::utf8::Repair(text);
  return repaired;
}

// The check of a whole text whose errors every read reports.
core::Status CheckText(od::parser& parser, std::string_view text) {
  std::string buf;
  Bracketed(text, buf);
  return WalkBracketed(parser, buf, [](od::value& v, od::document& d) -> core::Status {
    walker<checking> w(d);
    checking out;
    if (auto err = w.Walk(v, out, 1)) return std::unexpected(walkError(err));
    return {};
  });
}

}  // namespace

// ---- decoding in one pass ----

namespace detail {

// The position of one ValueReader: its simdjson value, and the read it
// belongs to.
struct cursor {
  od::value value;
  od::document& doc;
  const char* end;  // the end of the text, for a span that reaches it
  bool& recheck;

  static ValueReader Make(cursor& c, int depth, Node::Type type, std::string_view token) {
    return ValueReader(c, depth, type, token);
  }
  static bool Consumed(const ValueReader& r) { return r.consumed_; }
  static int Depth(const ValueReader& r) { return r.depth_; }

  // Checks a value that its decoder left unread.
  static core::Status Check(cursor& c, int depth) {
    walker<nothing> w(c.doc);
    nothing out;
    if (auto err = w.Walk(c.value, out, depth)) return std::unexpected(walkError(err));
    return {};
  }

  // Hands value to visit as a ValueReader, then checks it if visit left it.
  template <class F>
  static core::Status Visit(od::value value, od::document& doc, const char* end, bool& recheck, int depth,
                            F&& visit) {
    cursor c{value, doc, end, recheck};
    std::string_view token = c.value.raw_json_token();
    od::json_type type;
    if (auto err = c.value.type().get(type)) return std::unexpected(walkError(err));
    ValueReader r = Make(c, depth, NodeType(type), TrimRight(token));
    if (auto st = visit(r); !st) return st;
    if (!r.consumed_) return Check(c, depth);
    return {};
  }
};

}  // namespace detail

core::Status ValueReader::String(std::string& out) {
  consumed_ = true;
  if (auto err = ReadString(c_.value, token_, out)) return std::unexpected(walkError(err));
  return {};
}

core::Status ValueReader::Bool(bool& out) {
  consumed_ = true;
  bool b = false;
  if (auto err = c_.value.get_bool().get(b)) return std::unexpected(walkError(err));
  out = b;
  return {};
}

core::Result<std::string_view> ValueReader::Number() {
  consumed_ = true;
  if (!ValidNumber(token_)) return std::unexpected(walkError(simdjson::NUMBER_ERROR));
  return token_;
}

core::Status ValueReader::Raw(json::Raw& out) {
  consumed_ = true;
  walker<nothing> w(c_.doc);
  nothing ignored;
  if (auto err = w.Walk(c_.value, ignored, depth_)) return std::unexpected(walkError(err));
  std::string_view span = token_;
  if (type_ == Node::Type::Object || type_ == Node::Type::Array) {
    // A container's span ends where the iterator stands after it; at the
    // very end of the text there is nothing to stand on.
    const char* end = nullptr;
    auto err = c_.doc.current_location().get(end);
    if (err == simdjson::OUT_OF_BOUNDS) {
      end = c_.end;
    } else if (err) {
      return std::unexpected(walkError(err));
    }
    span = TrimRight(std::string_view(token_.data(), static_cast<size_t>(end - token_.data())));
  }
  // Room for the parser, so that a raw value read as a text of its own (a
  // request's params) is read where it stands.
  out.text.clear();
  out.text.reserve(span.size() + kReadPadding);
  out.text.assign(span);
  out.encoded = false;
  out.validated = true;
  return {};
}

core::Status ValueReader::Value(json::Value& out) {
  consumed_ = true;
  walker<json::Value> w(c_.doc);
  if (auto err = w.Walk(c_.value, out, depth_)) return std::unexpected(walkError(err));
  return {};
}

core::Status ValueReader::Members(FunctionRef<core::Status(std::string_view, ValueReader&)> each) {
  consumed_ = true;
  if (depth_ > kMaxDepth) return std::unexpected(walkError(simdjson::DEPTH_ERROR));
  od::object obj;
  if (auto err = c_.value.get_object().get(obj)) return std::unexpected(walkError(err));
  std::string buf;
  for (auto field : obj) {
    od::field f;
    if (auto err = std::move(field).get(f)) return std::unexpected(walkError(err));
    std::string_view key;
    if (auto err = ReadKey(f, key, buf)) return std::unexpected(walkError(err));
    auto st = detail::cursor::Visit(f.value(), c_.doc, c_.end, c_.recheck, depth_ + 1,
                                    [&](ValueReader& v) { return each(key, v); });
    if (!st) return st;
  }
  return {};
}

core::Status ValueReader::Items(FunctionRef<core::Status(ValueReader&)> each) {
  consumed_ = true;
  if (depth_ > kMaxDepth) return std::unexpected(walkError(simdjson::DEPTH_ERROR));
  od::array arr;
  if (auto err = c_.value.get_array().get(arr)) return std::unexpected(walkError(err));
  for (auto item : arr) {
    od::value v;
    if (auto err = std::move(item).get(v)) return std::unexpected(walkError(err));
    if (auto st = detail::cursor::Visit(v, c_.doc, c_.end, c_.recheck, depth_ + 1, each); !st) return st;
  }
  return {};
}

void ValueReader::SetAside() { c_.recheck = true; }

namespace {

// A container at the root is read where it stands when the buffer has room
// past its end, or from a padded copy otherwise: no brackets are needed, and
// the end of the text is confirmed after it.
core::Status DecodeContainer(od::parser& parser, std::string_view text, size_t capacity,
                             FunctionRef<core::Status(ValueReader&)> decode, bool& recheck) {
  std::unique_ptr<char[]> copy;
  const char* buf = text.data();
  if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
    capacity = text.size() + simdjson::SIMDJSON_PADDING;
    copy.reset(new char[capacity]);
    std::memcpy(copy.get(), text.data(), text.size());
    std::memset(copy.get() + text.size(), ' ', simdjson::SIMDJSON_PADDING);
    buf = copy.get();
  }
  od::document d;
  if (auto err = parser.iterate(buf, text.size(), capacity).get(d)) return std::unexpected(syntaxError(err));
  od::value root;
  if (auto err = d.get_value().get(root)) return std::unexpected(syntaxError(err));
  if (auto st = detail::cursor::Visit(root, d, buf + text.size(), recheck, 1, decode); !st) return st;
  const char* end = nullptr;
  if (d.current_location().get(end) != simdjson::OUT_OF_BOUNDS) {
    return std::unexpected(textError("invalid JSON: data after the value"));
  }
  return {};
}

core::Status DecodeBracketed(od::parser& parser, std::string_view text,
                             FunctionRef<core::Status(ValueReader&)> decode, bool& recheck) {
  std::string buf;
  Bracketed(text, buf);
  const char* end = buf.data() + buf.size() - 1;  // the closing bracket
  return WalkBracketed(parser, buf, [&](od::value& v, od::document& d) {
    return detail::cursor::Visit(v, d, end, recheck, 1, decode);
  });
}

}  // namespace

core::Status Read(std::string_view text, size_t capacity, FunctionRef<core::Status(ValueReader&)> decode) {
  if (OnlySpace(text)) return std::unexpected(textError("unexpected end of JSON input"));
  std::string repaired;
  if (std::string_view r = Repaired(text, repaired); r.data() != text.data()) {
    text = r;
    capacity = repaired.capacity();
  }
  parserLease lease;
  size_t first = 0;
  while (IsSpace(text[first])) ++first;
  bool recheck = false;
  core::Status st = (text[first] == '{' || text[first] == '[')
                        ? DecodeContainer(lease.Get(), text, capacity, decode, recheck)
                        : DecodeBracketed(lease.Get(), text, decode, recheck);
  if (st && !recheck) return st;
  // A fault of the text outranks whatever the decoder met first, as if the
  // whole text had been checked before any of it was decoded. Only failed or
  // doubtful reads pay for this second walk.
  if (auto checked = CheckText(lease.Get(), text); !checked) return checked;
  return st;
}

core::Status Validate(std::string_view text, std::string& repaired) {
  repaired.clear();
  if (OnlySpace(text)) return std::unexpected(textError("unexpected end of JSON input"));
  text = Repaired(text, repaired);
  parserLease lease;
  return CheckText(lease.Get(), text);
}

core::Result<Document> Parse(std::string_view text) {
  if (OnlySpace(text)) return std::unexpected(textError("unexpected end of JSON input"));
  std::string repaired;
  text = Repaired(text, repaired);
  Document doc;
  doc.buffer_ = std::make_unique<std::string>();
  Bracketed(text, *doc.buffer_);
  parserLease lease;
  auto st = WalkBracketed(lease.Get(), *doc.buffer_, [&](od::value& v, od::document& d) -> core::Status {
    walker<Node> w(d);
    if (auto err = w.Walk(v, doc.root_, 1)) return std::unexpected(walkError(err));
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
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

core::Status ReadInt64(ValueReader& v, int64_t& out) {
  if (v.Type() == Node::Type::Null) return {};
  if (v.Type() != Node::Type::Number) return std::unexpected(TypeError(v, "integer"));
  auto lit = v.Number();
  if (!lit) return std::unexpected(std::move(lit.error()));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), n);
  if (ec != std::errc() || p != lit->data() + lit->size()) return std::unexpected(TypeError(v, "integer"));
  out = n;
  return {};
}

core::Status ReadDouble(ValueReader& v, double& out) {
  if (v.Type() == Node::Type::Null) return {};
  if (v.Type() != Node::Type::Number) return std::unexpected(TypeError(v, "number"));
  auto lit = v.Number();
  if (!lit) return std::unexpected(std::move(lit.error()));
  double d = 0;
  auto [p, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as Go's reader does; overflow cannot be held.
    double approx = std::strtod(std::string(*lit).c_str(), nullptr);
    if (approx == 0) {
      out = ((*lit)[0] == '-') ? -0.0 : 0.0;
      return {};
    }
    return std::unexpected(TypeError(v, "number"));
  }
  if (ec != std::errc() || p != lit->data() + lit->size()) return std::unexpected(TypeError(v, "number"));
  out = d;
  return {};
}

}  // namespace json
