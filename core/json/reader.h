#pragma once
// Parsing: the whole text is validated (members no record reads, raw values
// and trailing bytes included) and turned into a Node tree. simdjson is used
// only behind this interface, so its large header is compiled once.

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value.h"

namespace json {

// Nesting deeper than this fails the read: walking a value recurses, and a
// hostile frame must not exhaust the stack.
inline constexpr int kMaxDepth = 1000;

// A parsed document. Raw spans in its nodes point into its own copy of the
// text, so it must outlive any view taken from them.
class Document {
 public:
  const Node& Root() const { return root_; }

 private:
  friend core::Result<Document> Parse(std::string_view text);
  std::unique_ptr<std::string> buffer_;
  Node root_;
};

// Parses one JSON text. Empty input fails with "unexpected end of JSON input".
core::Result<Document> Parse(std::string_view text);

}  // namespace json
