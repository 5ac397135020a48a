// The one plain form in which settings and results print their numbers inside reprs and
// messages: floats as the shortest decimal that reads back to the same double, never in
// exponent notation and without a fraction part when integral (1.0 -> "1", 1e-10 ->
// "0.0000000001", -0.0 -> "-0"), NaN as "NaN", infinities as "inf" / "-inf"; integers in
// decimal (128-bit ones in full); bools as "true" / "false"; unset optionals as "None".
// Also the short form in which a progress bar shows a monomial count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base/u128.h"

namespace quivex {

std::string format_float(double v);
std::string format_uint(u128 v);
inline std::string format_bool(bool v) { return v ? "true" : "false"; }

inline std::string format_optional(const std::optional<double>& v) {
  return v ? format_float(*v) : "None";
}
template <class U>
  requires std::is_unsigned_v<U> || std::is_same_v<U, u128>
std::string format_optional(const std::optional<U>& v) {
  return v ? format_uint(*v) : "None";
}

/// The short form of a monomial count in a progress bar's postfix: "999", "1.00K", "12.3K",
/// "1000K", "1.23M", ... up to the suffix "Q+".
std::string monomial_short_form(u128 count);

}  // namespace quivex
