// The width dispatch of both roads (numeric runs, run_body.h; surrogate builds,
// surrogate/surrogate_dispatch.cc): a routine generic over the key width W exists once per
// width of kKeyWidths, its members kept in one table in that order, and the unit count of a
// run (qubits, or sites) picks the member of the narrowest width whose 32·W units hold it
// (key_width_for_units; each road decides what more than 2048 units mean). Also the cap both
// roads put on the inline positions they start with when no weight cutoff sets them.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/algebra/basis_string.h"

namespace quivex {

/// The inline positions a run without a weight cutoff starts with, at most.
inline constexpr size_t kDefaultInlineCap = 24;

/// The members of a width-generic routine in kKeyWidths order: entry i is
/// `member.template operator()<kKeyWidths[i]>()`, `member` being a lambda such as
/// `[]<size_t W>() { return &routine<W>; }`.
template <class Member>
constexpr auto by_key_width(Member member) {
  return [&]<size_t... K>(std::index_sequence<K...>) {
    return std::array{member.template operator()<kKeyWidths[K]>()...};
  }(std::make_index_sequence<kKeyWidths.size()>{});
}

// The index of a width in kKeyWidths is its bit position.
static_assert([] {
  for (size_t i = 0; i < kKeyWidths.size(); ++i) {
    if (kKeyWidths[i] != size_t{1} << i) return false;
  }
  return true;
}());

/// The member of `table` (in kKeyWidths order) for key width `w`, one of kKeyWidths.
template <class T>
constexpr T member_at_width(const std::array<T, kKeyWidths.size()>& table, size_t w) {
  return table[static_cast<size_t>(std::countr_zero(w))];
}

}  // namespace quivex
