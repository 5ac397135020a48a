// u128: the unsigned 128-bit integer in which monomial and term counts are held (they
// overflow 64 bits on deep circuits), and the saturating add of counts, which stops at the
// type's largest value instead of wrapping.
#pragma once

#include <concepts>
#include <cstdint>

namespace quivex {

using u128 = unsigned __int128;

/// The largest count, 2^128 - 1, where saturating counts stop.
inline constexpr u128 kMaxCount = ~u128{0};

/// a + b, or the type's largest value when that would wrap.
template <class U>
  requires std::unsigned_integral<U> || std::same_as<U, u128>
constexpr U saturating_add(U a, U b) {
  constexpr U kMax = static_cast<U>(~U{0});
  return b > kMax - a ? kMax : static_cast<U>(a + b);
}

/// v + 1, or v when v is already UINT32_MAX.
constexpr uint32_t saturating_inc(uint32_t v) { return saturating_add(v, uint32_t{1}); }

}  // namespace quivex
