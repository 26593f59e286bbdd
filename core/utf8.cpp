/*
 * Converts between UTF-8 bytes and code points. Decode holds all the validity rules, and Repair
 * leans on it for every byte from 0x80 up, copying what it accepts and replacing what it refuses.
 */
#include "core/utf8.h"

namespace core::utf8 {

size_t Decode(std::string_view s, uint32_t& rune) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t n;
  uint32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and lead bytes above 0xF4 only values past
  // 0x10FFFF. For C3 A9, rune starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2; rune = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3; rune = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4; rune = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // rune is built in place, so it may hold a partial value when a later check returns 0.
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below the three-byte minimum of 0x800, and is refused here.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return n;
}

void Append(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = Decode(s.substr(i), r);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Steps one byte only, so a valid character right after a broken sequence survives.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace core::utf8
