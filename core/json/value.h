#pragma once
// The JSON layer's value types: Raw (one JSON value kept as text), Node (a
// parsed, fully validated tree, for texts whose records are not known) and
// Value (any JSON value, for maps of mixed members).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

// The text of one JSON value exactly as it stood in the input, or nothing.
// A JSON null read into it is the four characters null and counts as present.
// Text set by hand is checked when written; what the reader or the encoder
// produced is known to be JSON, so whoever changes text afterwards resets
// the two flags.
struct Raw {
  std::string Text;
  // Set only by FromEncoder: the text is this process's own compact writer
  // output, so writing it needs no second validating pass.
  bool Encoded = false;
  // Set only by the reader, which checked every byte of the value: writing
  // compacts the text without checking it again.
  bool Validated = false;
  Raw() = default;
  explicit Raw(std::string t) : Text(std::move(t)) {}
  static Raw FromEncoder(std::string t) {
    Raw r(std::move(t));
    r.Encoded = true;
    return r;
  }
  bool Present() const { return !Text.empty(); }
  bool operator==(const Raw& o) const { return Text == o.Text; }
};

// One value of a parsed document. Strings hold their unescaped text (invalid
// UTF-8 and lone surrogates already turned into U+FFFD); numbers hold their
// literal, so huge integers and exponents survive untouched.
struct Node {
  enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
  // Declared here and defaulted below, once Node is complete: clang with
  // libstdc++ otherwise instantiates the destructor of members' pair type
  // while that pair is still incomplete, and rejects the header.
  Node() = default;
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  Type Kind = Type::Null;
  bool Boolean = false;
  std::string Text;
  // The value's bytes in the document, without surrounding white space.
  std::string_view Bytes;
  std::vector<Node> Items;
  // Object members in document order, duplicates included.
  std::vector<std::pair<std::string, Node>> Members;
};

inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// Name of a node's JSON type as error messages show it ("number", "object").
std::string_view TypeName(Node::Type t);

// Any JSON value, for maps whose members have mixed types (log attributes,
// content objects, method answers). Objects keep their keys sorted by byte,
// which is the order the writer must use anyway.
class Value {
 public:
  struct Number {  // a literal read from input, written back unchanged
    std::string Literal;
    bool operator==(const Number&) const = default;
  };
  // Text this writer produced itself (json::ToValue), pasted without a second
  // pass. Never built from outside input: that goes in a Raw, which the
  // writer validates and compacts.
  struct Encoded {
    std::string JSON;
    bool operator==(const Encoded&) const = default;
  };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Raw r) : v_(std::move(r)) {}
  Value(Encoded e) : v_(std::move(e)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(std::vector<std::string> list) : v_(Array(list.begin(), list.end())) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  template <class T>
  const T* Get() const { return std::get_if<T>(&v_); }
  template <class T>
  T* Get() { return std::get_if<T>(&v_); }

  bool operator==(const Value&) const = default;

  using Variant =
      std::variant<std::nullptr_t, bool, int64_t, double, Number, std::string, Raw, Encoded, Array, Object>;
  const Variant& Data() const { return v_; }

 private:
  Variant v_;
};

using Object = Value::Object;

}  // namespace json
