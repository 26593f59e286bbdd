#pragma once
// The low-level compact JSON writer with this system's exact rules: Go-style
// string escaping (<, >, & and U+2028/9 escaped, invalid UTF-8 as U+FFFD),
// shortest round-trip numbers laid out in fixed form from 1e-6 up to 1e21,
// and raw values compacted from their text, which is never parsed again
// once the reader has checked it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/value.h"

namespace json {

class Encoder {
 public:
  std::string& Out() { return out_; }
  std::string Take() { return std::move(out_); }

  void Null() { out_.append("null"); }
  void Bool(bool b) { out_.append(b ? "true" : "false"); }
  void Int(int64_t v);
  core::Status Double(double v);  // fails on NaN and infinities
  void String(std::string_view s);
  // Validates the raw text and writes it compact; an absent value is null.
  core::Status RawText(std::string_view text);
  // Writes a raw value compact; an absent value is null. Text the reader
  // checked is compacted without a second check; the encoder's own text is
  // pasted as it is.
  core::Status WriteRaw(const Raw& r);
  void WriteNode(const Node& n);
  core::Status WriteValue(const Value& v);

  void Char(char c) { out_.push_back(c); }
  // A member name followed by the colon.
  void Key(std::string_view k) {
    String(k);
    out_.push_back(':');
  }

 private:
  // Writes text, known to be one JSON value, as WriteNode would write its
  // tree: white space outside strings dropped, strings in this writer's form.
  void compact(std::string_view text);
  void compactString(std::string_view quoted);

  std::string out_;
};

// The shortest text that reads back as v, in the layout described above.
// v must be finite.
std::string FormatDouble(double v);

}  // namespace json
