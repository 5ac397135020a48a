#include "core/interface/progress.h"

#include <cstdio>

namespace quivex {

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
