// PauliAlgebra: the qubit implementation of the algebra interface (core/algebra/basis.h).
// Key layout: qubit k is bit 2k (X) and bit 2k+1 (Z) of a BasisString<W>; P(key) is the
// tensor product of i^(x*z) X^x Z^z, so 11 is Y = iXZ. PauliGenContext<W> holds one
// prepared generator: the key, its pair-swapped key (the anticommutation / inverted-index
// query) and its Y count, plus the real sign the Clifford frame gave it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>

#include "core/algebra/basis.h"
#include "core/algebra/basis_string.h"
#include "core/algebra/bit_tricks.h"
#include "pauli/pauli_string.h"

namespace quivex {

template <size_t W>
struct PauliGenContext {
  BasisString<W> gen;
  BasisString<W> fold_gen;  // gen.pair_swap()
  int32_t gen_y_sites;
  double sign;
};

/// Qubits on which m is Y.
template <size_t W>
int32_t count_y_sites(const BasisString<W>& m) {
  uint32_t c = 0;
  QUIVEX_UNROLL_WORDS
  for (size_t i = 0; i < W; ++i) {
    const uint64_t w = m.words[i];
    c += static_cast<uint32_t>(std::popcount(w & kEvenBits & (w >> 1)));
  }
  return static_cast<int32_t>(c);
}

/// Qubits where a has its Z bit and b its X bit.
template <size_t W>
int32_t count_z_and_x(const BasisString<W>& a, const BasisString<W>& b) {
  uint32_t c = 0;
  QUIVEX_UNROLL_WORDS
  for (size_t i = 0; i < W; ++i) c += static_cast<uint32_t>(std::popcount((a.words[i] >> 1) & b.words[i] & kEvenBits));
  return static_cast<int32_t>(c);
}


struct PauliAlgebra : BasisDefaults<PauliAlgebra> {
  static constexpr BasisKind kind = BasisKind::Pauli;
  template <size_t W>
  using GenContext = PauliGenContext<W>;

  template <size_t W>
  static PauliGenContext<W> make_signed_gen_context(const BasisString<W>& gen, double sign) {
    return PauliGenContext<W>{gen, gen.pair_swap(), count_y_sites(gen), sign};
  }

  /// Odd symplectic product: the common positions of the key and the pair-swapped generator.
  template <size_t W>
  static bool anticommutes(const PauliGenContext<W>& ctx, const BasisString<W>& string) {
    return string.parity_and(ctx.fold_gen);
  }

  template <size_t W>
  static const BasisString<W>& fold_generator(const PauliGenContext<W>& ctx) {
    return ctx.fold_gen;
  }

  /// The row parity of the inverted index never enters the Pauli test.
  template <size_t W>
  static bool uses_row_parity(const PauliGenContext<W>&) {
    return false;
  }

  /// P(G) P(S) = i^k P(G ^ S), k = 2 zx(G, S) + y(S) + y(G) - y(G ^ S). Only k mod 4 matters,
  /// and mod 4 that is y(G) + (y(S) + y(C)) + 2 * ((zx + y(C)) mod 2): one popcount per word
  /// for y(S) + y(C) (packed into the even and odd bits of one word) and a single parity.
  template <size_t W>
  static std::pair<BasisString<W>, Phase> product(const PauliGenContext<W>& ctx, const BasisString<W>& string) {
    BasisString<W> child;
    uint32_t y_sum = 0;
    uint64_t parity = 0;
    QUIVEX_UNROLL_WORDS
    for (size_t i = 0; i < W; ++i) {
      const uint64_t g = ctx.gen.words[i];
      const uint64_t s = string.words[i];
      const uint64_t c = g ^ s;
      child.words[i] = c;
      const uint64_t ys = s & (s >> 1) & kEvenBits;
      const uint64_t yc = c & (c >> 1) & kEvenBits;
      const uint64_t zx = (g >> 1) & s & kEvenBits;
      y_sum += static_cast<uint32_t>(std::popcount(ys | (yc << 1)));
      parity ^= zx ^ yc;
    }
    const uint32_t k = static_cast<uint32_t>(ctx.gen_y_sites) + y_sum + 2u * (std::popcount(parity) & 1u);
    return {child, signed_i_pow(static_cast<int32_t>(k & 3u), ctx.sign)};
  }

  /// Non-identity qubits; the unit count plays no part.
  template <size_t W>
  static uint32_t weight(const BasisString<W>& string, uint64_t /*n_units*/) {
    return string.support();
  }

  /// 0 for any X or Y; otherwise -1 to the number of occupied qubits carrying Z. Qubits past
  /// the given Fock words are unoccupied.
  template <size_t W>
  static double trace(const BasisString<W>& string, uint64_t /*n_units*/, std::span<const uint64_t> fock) {
    static constexpr double kSign[2] = {1.0, -1.0};
    uint64_t any_x = 0;
    uint64_t parity = 0;
    QUIVEX_UNROLL_WORDS
    for (size_t i = 0; i < W; ++i) {
      const uint64_t w = string.words[i];
      any_x |= w & kEvenBits;
      // Key word i holds qubits 32i .. 32i+31, half of Fock word i/2.
      const size_t fw = i / 2;
      const uint64_t occ = fw < fock.size() ? (fock[fw] >> (32 * (i & 1))) & 0xFFFFFFFFull : 0;
      parity ^= gather_even(w >> 1) & occ;
    }
    if (any_x != 0) return 0.0;
    return kSign[std::popcount(parity) & 1];
  }

  template <size_t W>
  static BasisString<W> to_basis_string(const PauliString& term);
  template <size_t W>
  static PauliString from_basis_string(const BasisString<W>& string, uint64_t n_qubits);
};

namespace pauli {

/// Qubit q < term.n_qubits: X to key bit 2q, Z to 2q+1; bits at or above n_qubits are ignored.
/// A non-identity qubit that does not fit the key (q >= 32*W) is an internal failure.
template <size_t W>
BasisString<W> to_basis_string(const PauliString& term) {
  BasisString<W> key{};
  const auto xs = term.x.as_words();
  const auto zs = term.z.as_words();
  const size_t n_words = std::max(xs.size(), zs.size());
  for (size_t i = 0; i < n_words; ++i) {
    const uint64_t mask = low_mask_from(term.n_qubits, 64 * static_cast<uint64_t>(i));
    if (mask == 0) break;
    const uint64_t xw = (i < xs.size() ? xs[i] : 0) & mask;
    const uint64_t zw = (i < zs.size() ? zs[i] : 0) & mask;
    const uint64_t halves[2] = {spread_even(xw) | (spread_even(zw) << 1),
                                spread_even(xw >> 32) | (spread_even(zw >> 32) << 1)};
    for (size_t h = 0; h < 2; ++h) {
      const size_t kw = 2 * i + h;
      if (halves[h] == 0) continue;
      if (kw >= W) basis_position_failure(64 * kw + static_cast<size_t>(std::countr_zero(halves[h])), 64 * W);
      key.words[kw] = halves[h];
    }
  }
  return key;
}

/// Key bits of qubits below n_qubits back into x and z (higher bits dropped).
template <size_t W>
PauliString from_basis_string(const BasisString<W>& string, uint64_t n_qubits) {
  constexpr size_t kMaskWords = (W + 1) / 2;  // 32 qubits per key word
  SmallWords xw(kMaskWords);
  SmallWords zw(kMaskWords);
  for (size_t j = 0; j < kMaskWords; ++j) {
    const uint64_t lo = string.words[2 * j];
    const uint64_t hi = 2 * j + 1 < W ? string.words[2 * j + 1] : 0;
    const uint64_t mask = low_mask_from(n_qubits, 64 * static_cast<uint64_t>(j));
    xw[j] = (gather_even(lo) | (gather_even(hi) << 32)) & mask;
    zw[j] = (gather_even(lo >> 1) | (gather_even(hi >> 1) << 32)) & mask;
  }
  return PauliString(Bitset::from_words(std::move(xw)), Bitset::from_words(std::move(zw)), n_qubits);
}

}  // namespace pauli

template <size_t W>
BasisString<W> PauliAlgebra::to_basis_string(const PauliString& term) {
  return pauli::to_basis_string<W>(term);
}

template <size_t W>
PauliString PauliAlgebra::from_basis_string(const BasisString<W>& string, uint64_t n_qubits) {
  return pauli::from_basis_string<W>(string, n_qubits);
}

}  // namespace quivex
