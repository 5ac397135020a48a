// MajoranaAlgebra: the Majorana implementation of the algebra interface (core/algebra/basis.h).
// Key layout: bit j of a BasisString<W> is Majorana mode j; site k owns the even mode 2k and
// the odd mode 2k+1, so a key covers 32*W sites. A key with modes j1 < ... < jm stands for
// the Hermitian operator i^h(m) * gamma_j1 * ... * gamma_jm, h(m) = (m >> 1) & 1. Under the
// Jordan-Wigner mapping gamma_2k = Z_0..Z_{k-1} X_k and gamma_2k+1 = Z_0..Z_{k-1} Y_k; the
// weight of a key is the number of non-identity qubits of that image, and a Fock state has
// site k occupied when its bit k is set. All widths give the same bits; the hot templates
// are portable word loops so that the engine can instantiate them per instruction set.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/algebra/basis.h"
#include "core/algebra/basis_string.h"
#include "core/algebra/bit_tricks.h"
#include "core/base/error.h"
#include "majorana/majorana_monomial.h"

namespace quivex {

/// Word i of the two site planes of a key (sites 64i .. 64i+63, from key words 2i and 2i+1):
/// bit k of x_bits is mode 2k, bit k of y_bits is mode 2k+1. Words past ceil(W/2) are empty.
struct SitePlaneWord {
  uint64_t x_bits;
  uint64_t y_bits;
};

template <size_t W>
inline constexpr size_t kSitePlaneWords = (W + 1) / 2;

template <size_t W>
SitePlaneWord site_plane_word(const BasisString<W>& m, size_t i) {
  const uint64_t lo = m.words[2 * i];
  const uint64_t hi = 2 * i + 1 < W ? m.words[2 * i + 1] : 0;
  return SitePlaneWord{gather_even(lo) | (gather_even(hi) << 32), gather_even(lo >> 1) | (gather_even(hi >> 1) << 32)};
}

/// Jordan-Wigner weight of a key over n_sites sites. A site below n_sites counts when it holds
/// exactly one mode, or when its occupancy differs from the parity of the half-occupied sites
/// above it (a surviving or a bare Z); a site at or above n_sites counts when it holds a mode.
/// The parity above a site is the total parity XOR the inclusive prefix parity, computed per
/// word with a shift-XOR prefix and a carry between words.
template <size_t W>
uint32_t jw_weight(const BasisString<W>& m, size_t n_sites) {
  if (n_sites == 0) return 0;
  // Half-occupied sites have the parity of the mode count (full sites hold two modes).
  const uint64_t odd_single = (m.count() & 1u) ? ~uint64_t{0} : 0;
  uint64_t carry = 0;  // all ones when the lower words hold an odd number of single sites
  uint32_t weight = 0;
  for (size_t i = 0; i < kSitePlaneWords<W>; ++i) {
    const SitePlaneWord planes = site_plane_word(m, i);
    const uint64_t single = planes.x_bits ^ planes.y_bits;
    const uint64_t occupied = planes.x_bits | planes.y_bits;
    const uint64_t live = low_mask_from(n_sites, 64 * i);
    const uint64_t prefix = prefix_xor(single) ^ carry;
    carry ^= (std::popcount(single) & 1) ? ~uint64_t{0} : 0;
    const uint64_t above = (prefix ^ odd_single) & live;
    weight += static_cast<uint32_t>(std::popcount(single | (occupied ^ above)));
  }
  return weight;
}

/// The prepared generator of one rotation: the context stands for sign * P(gen).
template <size_t W>
struct MajoranaGenContext {
  BasisString<W> gen;
  size_t gen_len;
  bool gen_len_odd;
  double sign;
};

struct MajoranaAlgebra : BasisDefaults<MajoranaAlgebra> {
  static constexpr BasisKind kind = BasisKind::Majorana;
  template <size_t W>
  using GenContext = MajoranaGenContext<W>;

  template <size_t W>
  static MajoranaGenContext<W> make_signed_gen_context(const BasisString<W>& gen, double sign) {
    const size_t len = gen.count();
    return MajoranaGenContext<W>{gen, len, (len & 1) != 0, sign};
  }

  /// A * B = (-1)^(|A||B| - |A & B|) B * A.
  template <size_t W>
  static bool anticommutes(const MajoranaGenContext<W>& ctx, const BasisString<W>& s) {
    const uint32_t own = ctx.gen_len_odd ? s.count() : 0;
    return ((own + ctx.gen.count_and(s)) & 1u) != 0;
  }

  /// The scan XORs the inverted-index columns of exactly the generator's modes.
  template <size_t W>
  static const BasisString<W>& fold_generator(const MajoranaGenContext<W>& ctx) {
    return ctx.gen;
  }

  /// For an odd generator the parity of the row's own mode count enters the scan's test.
  template <size_t W>
  static bool uses_row_parity(const MajoranaGenContext<W>& ctx) {
    return ctx.gen_len_odd;
  }

  /// gen * s: sorting the concatenated modes costs one sign per generator mode above a key
  /// mode, equal modes square to one, and the Hermitian prefactors give i^(r_a + r_b - r_c).
  template <size_t W>
  static std::pair<BasisString<W>, Phase> product(const MajoranaGenContext<W>& ctx, const BasisString<W>& s) {
    const BasisString<W> child = ctx.gen ^ s;
    const int32_t swaps = resorting_parity(ctx.gen.words, s.words) ? 1 : 0;
    const int32_t k = hermiticity_exp(ctx.gen_len) + hermiticity_exp(s.count()) -
                      hermiticity_exp(child.count()) + 2 * swaps;
    return {child, signed_i_pow(k, ctx.sign)};
  }

  template <size_t W>
  static uint32_t weight(const BasisString<W>& s, uint64_t n_units) {
    return jw_weight(s, static_cast<size_t>(n_units));
  }

  /// Expectation value in a Fock state (bit k of `fock` = site k occupied, missing words
  /// empty): 0 when a site below n_units holds one mode, else (-1)^(c/2) * prod(2 n_k - 1)
  /// over the c paired sites. Sites at or above n_units are not looked at; n_units beyond the
  /// key's 32*W sites is a broken invariant.
  template <size_t W>
  static double trace(const BasisString<W>& s, uint64_t n_units, std::span<const uint64_t> fock) {
    QUIVEX_ENSURE(n_units <= 32 * W, "Majorana trace: site count exceeds the key width");
    uint32_t paired = 0;
    uint32_t empty_pairs = 0;
    for (size_t i = 0; i < kSitePlaneWords<W>; ++i) {
      const SitePlaneWord planes = site_plane_word(s, i);
      const uint64_t live = low_mask_from(n_units, 64 * i);
      if (((planes.x_bits ^ planes.y_bits) & live) != 0) return 0.0;
      const uint64_t both = planes.x_bits & planes.y_bits & live;
      const uint64_t occupied = i < fock.size() ? fock[i] : 0;
      paired += static_cast<uint32_t>(std::popcount(both));
      empty_pairs += static_cast<uint32_t>(std::popcount(both & ~occupied));
    }
    return ((paired / 2 + empty_pairs) & 1u) != 0 ? -1.0 : 1.0;
  }

  /// The conversions of the value type, also reachable as majorana::to_basis_string and
  /// majorana::from_basis_string.
  template <size_t W>
  static BasisString<W> to_basis_string(const MajoranaMonomial& term);
  template <size_t W>
  static MajoranaMonomial from_basis_string(const BasisString<W>& key, uint64_t n_modes);
};

namespace majorana {

/// Engine key of a monomial: mode words copied as they are; words at or above W (modes at or
/// above 64*W) do not reach the key. n_modes and the derived fields are not read.
template <size_t W>
BasisString<W> to_basis_string(const MajoranaMonomial& term) {
  BasisString<W> key{};
  const auto words = term.modes.as_words();
  const size_t n = std::min(words.size(), W);
  for (size_t i = 0; i < n; ++i) key.words[i] = words[i];
  return key;
}

/// The monomial of a key on n_modes modes: key bits at or above n_modes are dropped, the
/// derived fields computed as by MajoranaMonomial::from_modes.
template <size_t W>
MajoranaMonomial from_basis_string(const BasisString<W>& key, uint64_t n_modes) {
  std::array<uint64_t, W> words{};
  for (size_t i = 0; i < W; ++i) {
    const uint64_t base = 64 * static_cast<uint64_t>(i);
    if (n_modes <= base) break;
    const uint64_t n = n_modes - base;
    words[i] = n >= 64 ? key.words[i] : key.words[i] & ((uint64_t{1} << n) - 1);
  }
  return MajoranaMonomial::from_modes(Bitset::from_slice(words), n_modes);
}

}  // namespace majorana

template <size_t W>
BasisString<W> MajoranaAlgebra::to_basis_string(const MajoranaMonomial& term) {
  return majorana::to_basis_string<W>(term);
}

template <size_t W>
MajoranaMonomial MajoranaAlgebra::from_basis_string(const BasisString<W>& key, uint64_t n_modes) {
  return majorana::from_basis_string<W>(key, n_modes);
}

}  // namespace quivex
