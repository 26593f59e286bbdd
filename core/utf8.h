#pragma once
// Strict UTF-8 decoding shared by the message quoting and the JSON layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::utf8 {

// Decodes the sequence at the start of s. Returns its length (1 to 4) and sets
// rune, or returns 0 when the first byte does not begin a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t Decode(std::string_view s, uint32_t& rune);

// Appends the UTF-8 encoding of a valid code point.
void Append(std::string& out, uint32_t rune);

// A copy of s with each byte that is not part of a valid sequence replaced by
// U+FFFD, one replacement per byte.
std::string Repair(std::string_view s);

}  // namespace core::utf8
