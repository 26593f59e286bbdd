#pragma once
// Message building without <format> (absent in g++ 12): Cat joins pieces and
// Quote gives the %q form used in error messages.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace core {

// %q: a double-quoted string with quotes, backslashes, control and
// non-printable characters escaped, and each invalid UTF-8 byte as \xNN.
std::string Quote(std::string_view s);

namespace detail {
inline void AppendPiece(std::string& out, std::string_view s) { out.append(s); }
inline void AppendPiece(std::string& out, const char* s) { out.append(s); }
inline void AppendPiece(std::string& out, const std::string& s) { out.append(s); }
inline void AppendPiece(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void AppendPiece(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace detail

// Concatenates texts and integers: Cat("read body (", n, " bytes)").
template <class... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (detail::AppendPiece(out, args), ...);
  return out;
}

}  // namespace core
