#include "core/interface/number_format.h"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <string_view>

namespace quivex {

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest digits that read back come from scientific notation ("d.ddde±x"); they
  // are then written out in plain notation, padded with zeros where needed.
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

std::string format_uint(u128 v) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, end);
}

std::string monomial_short_form(u128 count) {
  if (count < 1000) return format_uint(count);
  static const char* const kSuffix[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y", "R", "Q", "Q+"};
  double v = static_cast<double>(count) / 1000.0;
  int unit = 1;
  while (v >= 1000.0 && unit < 11) {
    v /= 1000.0;
    ++unit;
  }
  // printf rounds the exact binary value to the requested digits, ties to even.
  const char* format = v < 10.0 ? "%.2f%s" : v < 100.0 ? "%.1f%s" : "%.0f%s";
  char buf[400];
  std::snprintf(buf, sizeof buf, format, v, kSuffix[unit]);
  return buf;
}

}  // namespace quivex
