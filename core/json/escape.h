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

// Reads the inside of a string from p, just after its opening quote, through
// its closing quote, appending its text to out as UnescapeQuoted does.
// Returns the byte after the closing quote, or null when the string is not
// well formed or not closed before end.
const char* UnescapeString(const char* p, const char* end, std::string& out);

// Steps over the inside of a string as UnescapeString reads it, building
// nothing; escaped says whether it holds any escape.
const char* SkipString(const char* p, const char* end, bool& escaped);

// Where the plain run of a string's inside that starts at p ends: at the
// first quote, backslash or control character, or at end.
const char* PlainRunEnd(const char* p, const char* end);

}  // namespace json
