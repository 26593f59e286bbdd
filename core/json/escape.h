#pragma once
// JSON string escapes as this system reads them: the rules shared by the
// reader, which checks and unescapes strings, and the writer, which rewrites
// the strings of raw values in its own form.

#include <string>
#include <string_view>

namespace json {

// The text of a quoted string token (white space after the closing quote is
// ignored), accepting what Go's reader accepts: a lone or mismatched
// surrogate becomes U+FFFD instead of failing. False when the token is not a
// string: no quotes, a control character, an unknown escape or bad hex.
bool UnescapeQuoted(std::string_view token, std::string& out);

// Whether UnescapeQuoted would accept the token, without building its text.
bool ValidQuoted(std::string_view token);

}  // namespace json
