#include "core/json/escape.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p, if all four are there.
bool ReadHex4(const char* p, const char* end, uint32_t& v) {
  if (end - p < 4) return false;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = HexValue(p[k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return true;
}

// The bytes that end a plain run: the closing quote, an escape, and the
// control characters JSON forbids inside a string.
constexpr std::array<bool, 256> kEndsPlainRun = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

}  // namespace

// Most of a text is the inside of its strings, so the run is looked at eight
// bytes at a time: a byte is flagged where it equals a quote or a backslash
// or is below 0x20, and the lowest flag is exact (a borrow only reaches the
// bytes above a match).
const char* PlainRunEnd(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
      const uint64_t flags =
          (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHighs;
      if (flags != 0) return p + std::countr_zero(flags) / 8;
      p += 8;
    }
  }
  while (p != end && !kEndsPlainRun[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

const char* UnescapeString(const char* p, const char* end, std::string& out) {
  for (;;) {
    // The run up to the next escape goes over in one piece.
    const char* run = p;
    p = PlainRunEnd(p, end);
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || end - p < 2) return nullptr;
    const char e = p[1];
    p += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t v;
        if (!ReadHex4(p, end, v)) return nullptr;
        p += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t lo;
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && ReadHex4(p + 2, end, lo) && lo >= 0xDC00 &&
              lo <= 0xDFFF) {
            p += 6;
            core::utf8::Append(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
          } else {
            core::utf8::Append(out, 0xFFFD);
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          core::utf8::Append(out, 0xFFFD);
        } else {
          core::utf8::Append(out, v);
        }
        break;
      }
      default:
        return nullptr;
    }
  }
}

const char* SkipString(const char* p, const char* end, bool& escaped) {
  escaped = false;
  for (;;) {
    p = PlainRunEnd(p, end);
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    if (*p != '\\' || end - p < 2) return nullptr;
    escaped = true;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u': {
        uint32_t v;
        if (!ReadHex4(p + 2, end, v)) return nullptr;
        p += 6;
        break;
      }
      default:
        return nullptr;
    }
  }
}

bool UnescapeQuoted(std::string_view token, std::string& out) {
  while (!token.empty() && IsSpace(token.back())) token.remove_suffix(1);
  out.clear();
  if (token.size() < 2 || token.front() != '"') return false;
  const char* end = token.data() + token.size();
  return UnescapeString(token.data() + 1, end, out) == end;
}

}  // namespace json
