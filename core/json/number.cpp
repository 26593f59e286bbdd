#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/json/writer.h"

namespace json {

// std::to_chars has no mode with Go's layout, and its fixed form picks the
// exact decimal expansion of large integers instead of the shortest digits.
// So take the shortest digits from the scientific form and lay them out here.
std::string FormatDouble(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  std::string out;
  if (negative) out.push_back('-');
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int mag = exp < 0 ? -exp : exp;
    // Go keeps two exponent digits for positive exponents and drops the
    // leading zero of negative ones (1e-7, 1e+21).
    if (exp >= 0 && mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out.append(digits);
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace json
