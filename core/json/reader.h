#pragma once
// Reading: one pass over the bytes of a text. Records are filled as the pass
// goes; every value is checked on the way, those no record reads and those
// kept raw included, without building anything for them, and the end of the
// text is confirmed. A text with a fault is read once more by simdjson to
// name the fault, in the words errors have always had here; Parse builds its
// tree with simdjson too. simdjson is used only behind this interface, so
// its large header is compiled once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "core/json/value.h"

namespace json {

// Nesting deeper than this fails the read: decoding a value recurses, and a
// hostile frame must not exhaust the stack.
inline constexpr int kMaxDepth = 1000;

// A callable passed down for the length of one call, without allocating.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f)  // NOLINT: converts from any callable, as a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

namespace detail {
struct Cursor;  // the position in the text, defined with the scanner
}

// One value of the text being read, as a codec's Read sees it. A codec reads
// it at most once, by one of the calls below. A value it leaves unread (a
// null, a member no record names), or whose read failed inside while the
// codec still succeeds (a member of a kind the block turned out not to be),
// is checked by the reader afterwards, from its first byte. Valid only
// during the call it is handed to.
class ValueReader {
 public:
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;

  Node::Type Type() const { return type_; }
  // The text of a number, a boolean or a null ("1.5e3", "true"), already
  // checked; empty for a string or a container.
  std::string_view Token() const { return token_; }

  // The text of a string, unescaped; invalid UTF-8 and lone surrogates read
  // as U+FFFD.
  core::Status String(std::string& out);
  core::Status Bool(bool& out);
  // A number's literal, checked against the JSON grammar.
  core::Result<std::string_view> Number();
  // The value's text, checked throughout, kept as it stands.
  core::Status Raw(json::Raw& out);
  // The value as a generic tree, checked throughout.
  core::Status Value(json::Value& out);
  // An object's members in document order, duplicates included. The key is
  // unescaped and lives as long as the call to each.
  core::Status Members(FunctionRef<core::Status(std::string_view key, ValueReader& value)> each);
  // An array's elements in order.
  core::Status Items(FunctionRef<core::Status(ValueReader& item)> each);

 private:
  friend struct detail::Cursor;
  ValueReader(detail::Cursor& c, const char* start, int depth, Node::Type type, std::string_view token)
      : c_(c), start_(start), token_(token), depth_(depth), type_(type) {}

  detail::Cursor& c_;
  const char* start_;  // the value's first byte
  std::string_view token_;
  // The arrays and objects around this value, itself included when it is
  // one: a scalar adds no level, so kMaxDepth arrays may still hold one.
  int depth_;
  Node::Type type_;
  bool consumed_ = false;  // one of the calls above was made
  bool passed_ = false;    // the cursor stands after the value
};

// Reads one JSON text, handing its value to decode. Empty input fails with
// "unexpected end of JSON input". A syntax error anywhere in the text is the
// error, even where decode failed first; errors of the text carry the
// SyntaxError detail. The text is read where it stands: only one holding
// invalid UTF-8 is copied, repaired.
core::Status Read(std::string_view text, FunctionRef<core::Status(ValueReader&)> decode);

// Checks that text is exactly one JSON value, with the same errors as Read.
// When the text holds invalid UTF-8, repaired is set to the text as it reads,
// each bad byte replaced by U+FFFD; otherwise it is left empty.
core::Status Validate(std::string_view text, std::string& repaired);

// The detail of an error that the text itself causes, as opposed to a value
// that does not fit where it is read.
struct SyntaxError {};

// A parsed document, for looking at the shape of a text whose records are
// not known (tools, tests). Raw spans in its nodes point into its own copy of
// the text, so it must outlive any view taken from them.
class Document {
 public:
  const Node& Root() const { return root_; }

 private:
  friend core::Result<Document> Parse(std::string_view text);
  std::unique_ptr<std::string> buffer_;
  Node root_;
};

// Parses one JSON text into a tree, a node per value. Empty input fails with
// "unexpected end of JSON input"; the errors are those of Read.
core::Result<Document> Parse(std::string_view text);

}  // namespace json
