// BasisString<W>: the engine's term key, exactly W 64-bit words (W in 1, 2, 4, ..., 64), so
// 64*W bits, bit b in word b/64 at bit b%64. Pauli qubit k uses bit 2k (X) and 2k+1 (Z);
// Majorana mode j is bit j and site k owns modes 2k, 2k+1. A unit (qubit or site) is the
// bit pair 2k, 2k+1, so a key holds 32*W units. A plain value: no length, no heap; every
// operation is a fixed loop over the words written so the compiler can vectorise it.
// `BasisString<W> k{}` (or `zero()`) is the all-zero key; a default-initialised one is not.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/base/error.h"
#include "core/algebra/hasher.h"

// Word loops of keys: narrow keys are unrolled completely (GCC's -O2 keeps even a two-trip
// loop otherwise), wide ones by four words so the popcounts of a step overlap.
#define QUIVEX_UNROLL_WORDS _Pragma("GCC unroll 4")

namespace quivex {

inline constexpr std::array<size_t, 7> kKeyWidths = {1, 2, 4, 8, 16, 32, 64};

/// Smallest key width holding n units (qubits or sites); 0 when none does (more than 2048).
constexpr size_t key_width_for_units(uint64_t n_units) {
  for (size_t w : kKeyWidths) {
    if (n_units <= 32 * static_cast<uint64_t>(w)) return w;
  }
  return 0;
}

/// The SplitMix64 output mix of x plus the golden-ratio increment: the hash of one-word keys.
constexpr uint64_t splitmix64(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline constexpr uint64_t kEvenBits = 0x5555555555555555ull;  // X bits of a Pauli key
inline constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAull;   // Z bits of a Pauli key

/// A position at or past the key's capacity: a broken invariant (cold path, never returns).
[[noreturn]] void basis_position_failure(size_t pos, size_t capacity);

template <size_t W>
struct Positions;

template <size_t W>
struct BasisString {
  static_assert(W >= 1 && W <= 64 && std::has_single_bit(W), "key width must be 1, 2, 4, ..., 64");
  static constexpr size_t kWords = W;
  static constexpr size_t kBits = 64 * W;

  std::array<uint64_t, W> words;

  static BasisString zero() { return BasisString{}; }

  bool test(size_t pos) const {
    if (pos >= kBits) [[unlikely]] basis_position_failure(pos, kBits);
    return (words[pos >> 6] >> (pos & 63)) & 1u;
  }
  void set(size_t pos) {
    if (pos >= kBits) [[unlikely]] basis_position_failure(pos, kBits);
    words[pos >> 6] |= uint64_t{1} << (pos & 63);
  }

  uint32_t count() const {
    uint32_t c = 0;
    QUIVEX_UNROLL_WORDS
    for (size_t i = 0; i < W; ++i) c += static_cast<uint32_t>(std::popcount(words[i]));
    return c;
  }
  uint32_t count_and(const BasisString& o) const {
    uint32_t c = 0;
    QUIVEX_UNROLL_WORDS
    for (size_t i = 0; i < W; ++i) c += static_cast<uint32_t>(std::popcount(words[i] & o.words[i]));
    return c;
  }
  /// Parity of the common positions: AND per word, XOR the words together, one popcount.
  bool parity_and(const BasisString& o) const {
    uint64_t acc = 0;
    QUIVEX_UNROLL_WORDS
    for (size_t i = 0; i < W; ++i) acc ^= words[i] & o.words[i];
    return std::popcount(acc) & 1;
  }
  /// Units with at least one of their two bits set (the Pauli weight).
  uint32_t support() const {
    uint32_t c = 0;
    QUIVEX_UNROLL_WORDS
    for (size_t i = 0; i < W; ++i) {
      const uint64_t w = words[i];
      c += static_cast<uint32_t>(std::popcount((w | (w >> 1)) & kEvenBits));
    }
    return c;
  }
  /// Exchanges the two bits of every unit (X <-> Z for a Pauli key).
  BasisString pair_swap() const {
    BasisString r;
    QUIVEX_UNROLL_WORDS
    for (size_t i = 0; i < W; ++i) {
      const uint64_t w = words[i];
      r.words[i] = ((w << 1) & kOddBits) | ((w >> 1) & kEvenBits);
    }
    return r;
  }
  Positions<W> positions() const;

  /// Fixed and unseeded: SplitMix64 for one word, the fold hash of the words otherwise.
  uint64_t hash_value() const {
    if constexpr (W == 1) {
      return splitmix64(words[0]);
    } else {
      FoldHasher h;
      h.write_len(W);
      h.write_digest(words);
      return h.finish();
    }
  }

  friend BasisString operator^(BasisString a, const BasisString& b) {
    QUIVEX_UNROLL_WORDS
    for (size_t i = 0; i < W; ++i) a.words[i] ^= b.words[i];
    return a;
  }
  bool operator==(const BasisString&) const = default;
};

/// Ascending iterator over the set positions of one key; borrows the key's words.
template <size_t W>
struct Positions {
  const std::array<uint64_t, W>* words;
  size_t word;
  uint64_t rest;

  std::optional<size_t> next() {
    while (rest == 0) {
      if (word + 1 >= W) {
        word = W;
        return std::nullopt;
      }
      ++word;
      rest = (*words)[word];
    }
    const size_t t = static_cast<size_t>(std::countr_zero(rest));
    rest &= rest - 1;
    return word * 64 + t;
  }
};

template <size_t W>
Positions<W> BasisString<W>::positions() const {
  return Positions<W>{&words, 0, words[0]};
}

}  // namespace quivex
