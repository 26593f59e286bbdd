#include "core/json/escape.h"

#include <cstdint>

#include "core/utf8.h"

namespace json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The string between the quotes, or false when the token is not quoted.
bool Inner(std::string_view token, std::string_view& inner) {
  while (!token.empty() && IsSpace(token.back())) token.remove_suffix(1);
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  inner = token.substr(1, token.size() - 2);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadHex4(std::string_view s, size_t at, uint32_t& v) {
  if (at + 4 > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[at + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return true;
}

}  // namespace

bool UnescapeQuoted(std::string_view token, std::string& out) {
  std::string_view s;
  if (!Inner(token, s)) return false;
  out.clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c == '"') return false;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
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
        if (!ReadHex4(s, i, v)) return false;
        i += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t lo;
          if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && ReadHex4(s, i + 2, lo) && lo >= 0xDC00 &&
              lo <= 0xDFFF) {
            i += 6;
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
        return false;
    }
  }
  return true;
}

bool ValidQuoted(std::string_view token) {
  std::string_view s;
  if (!Inner(token, s)) return false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    switch (s[i + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        break;
      case 'u': {
        uint32_t v;
        if (!ReadHex4(s, i + 2, v)) return false;
        i += 6;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace json
