/*
 * Turns arbitrary bytes into a double-quoted text for messages. Quote walks the input once: ASCII
 * bytes are handled by a switch, anything higher is decoded as UTF-8 and then copied or escaped
 * depending on IsPrintableRune.
 */
#include "core/format.h"

#include "core/utf8.h"

namespace core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  // Emits the highest hex digit first: 0x85 with 4 digits shifts by 12, 8, 4 and 0 and gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// The printable test is narrower than a full Unicode table: every valid code
// point prints except the C1 controls and the few format characters that
// would make a quoted message misleading when shown.
bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  switch (r) {
    // Soft hyphen, line and paragraph separators, byte order mark and two noncharacters: invisible
    // or line-breaking in a message.
    case 0xAD: case 0x2028: case 0x2029: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexEscape(out, 'x', c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = utf8::Decode(s.substr(i), rune);
    // Zero means no valid sequence starts here. Only one byte is consumed, so decoding resumes at
    // the next: a cut-off E2 82 becomes \xe2\x82, two separate escapes.
    if (n == 0) {
      AppendHexEscape(out, 'x', c, 2);
      ++i;
      continue;
    }
    if (IsPrintableRune(rune)) {
      // Copies the input's own bytes, so valid text comes through unchanged.
      out.append(s.substr(i, n));
    } else if (rune <= 0xFFFF) {
      AppendHexEscape(out, 'u', rune, 4);
    } else {
      AppendHexEscape(out, 'U', rune, 8);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace core
