/*
 * Tests the fold hasher against independent references: fold_mul against a 32-bit limb product on
 * edge and random inputs, fold_digest against a hand-stepped loop for 0 to 9 words, and whole
 * hashes of three single-mask bitsets against fixed values.
 */
#include "core/algebra/hasher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/algebra/bitset.h"

namespace quivex {
namespace {

// 64x64 -> 128 product from 32-bit limbs, independent of the compiler's 128-bit type.
uint64_t fold_reference(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xFFFFFFFF, a1 = a >> 32, b0 = b & 0xFFFFFFFF, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Each term is below 2^32, so the sum of three cannot overflow; bits above 32 carry into the
  // high half.
  const uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
  const uint64_t lo = (p00 & 0xFFFFFFFF) | (mid << 32);
  // The high half adds the upper halves of the cross products plus the carry out of mid.
  const uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
  return lo ^ hi;
}

TEST(FoldHasher, FoldMulMatchesLimbProduct) {
  std::mt19937_64 rng(7);
  const uint64_t edge[] = {0, 1, ~uint64_t{0}, uint64_t{1} << 63, kFoldK, kFoldZ};
  for (uint64_t a : edge)
    for (uint64_t b : edge) EXPECT_EQ(fold_mul(a, b), fold_reference(a, b));
  for (int i = 0; i < 1000; ++i) {
    const uint64_t a = rng(), b = rng();
    EXPECT_EQ(fold_mul(a, b), fold_reference(a, b));
  }
}

int64_t python_hash(const Bitset& b) {
  FoldHasher h;
  b.hash_into(h);
  const auto v = static_cast<int64_t>(h.finish());
  // Mirrors CPython, where a hash of -1 is reserved for errors and is reported as -2.
  return v == -1 ? -2 : v;
}

// Whole-value hashes of a single mask, as the Majorana value type hashes its mode set.
TEST(FoldHasher, SingleMaskVectors) {
  // Fixed values that pin the exact output, so any change to the constants or the mixing order
  // breaks them.
  EXPECT_EQ(python_hash(Bitset()), -840252934345773679);
  EXPECT_EQ(python_hash(Bitset::from_words(SmallWords{1})), 9000414329294931254);
  EXPECT_EQ(python_hash(Bitset::from_words(SmallWords{3})), 6710898913033165604);
}

// The digest of n >= 3 words, stepped by hand from the definition.
TEST(FoldHasher, DigestOfLongWordLists) {
  std::mt19937_64 rng(11);
  for (size_t n = 0; n <= 9; ++n) {
    std::vector<uint64_t> w(n);
    for (auto& x : w) x = rng();
    uint64_t s0 = kFoldS0, s1 = kFoldS1;
    if (n == 1) {
      s0 ^= w[0];
      s1 ^= w[0];
    } else if (n == 2) {
      s0 ^= w[0];
      s1 ^= w[1];
    } else if (n >= 3) {
      // The loop condition 16i < 8n - 16 allows i up to (n - 3) / 2; for example n = 3 or 4 gives
      // one step and n = 5 gives two.
      const size_t steps = (n - 1) / 2;  // 16i < 8n - 16
      for (size_t i = 0; i < steps; ++i) {
        const uint64_t t = fold_reference(s0 ^ w[2 * i], kFoldZ ^ w[2 * i + 1]);
        s0 = s1;
        s1 = t;
      }
      s0 ^= w[n - 2];
      s1 ^= w[n - 1];
    }
    // The digest XORs in the byte length 8n, so n = 0 still mixes the seeds with that length.
    EXPECT_EQ(fold_digest(w), fold_reference(s0, s1) ^ (8 * n)) << "n = " << n;
  }
}

}  // namespace
}  // namespace quivex
