/*
 * Checks the word-level bit helpers against plain per-bit loops: gather and spread on random words
 * and on all ones, prefix parity on random words, and low_mask_from at fixed word offsets.
 */
#include "core/algebra/bit_tricks.h"

#include <gtest/gtest.h>

#include <random>

namespace quivex {
namespace {

TEST(BitTricks, GatherAndSpreadAreInverseOnTheEvenBits) {
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 200; ++trial) {
    // The first trial uses all ones, so every odd bit is set and must be masked away by
    // gather_even and kept out of spread_even's result.
    const uint64_t x = trial == 0 ? ~uint64_t{0} : rng();
    uint64_t packed = 0;
    for (int i = 0; i < 32; ++i) packed |= ((x >> (2 * i)) & 1) << i;
    ASSERT_EQ(gather_even(x), packed) << std::hex << x;
    ASSERT_EQ(spread_even(packed), x & 0x5555555555555555ull) << std::hex << x;
    // Filling the high half with x's bits shows that spread_even ignores input bits 32..63.
    ASSERT_EQ(spread_even(packed | (x << 32)), x & 0x5555555555555555ull) << std::hex << x;
  }
}

TEST(BitTricks, PrefixXorIsTheRunningParity) {
  std::mt19937_64 rng(2);
  for (int trial = 0; trial < 200; ++trial) {
    const uint64_t x = rng();
    uint64_t expected = 0, parity = 0;
    for (int k = 0; k < 64; ++k) {
      parity ^= (x >> k) & 1;
      expected |= parity << k;
    }
    ASSERT_EQ(prefix_xor(x), expected) << std::hex << x;
  }
}

TEST(BitTricks, LowMaskFromAWordOffset) {
  EXPECT_EQ(low_mask_from(0, 0), 0u);
  EXPECT_EQ(low_mask_from(5, 0), 0x1Fu);
  EXPECT_EQ(low_mask_from(64, 0), ~uint64_t{0});
  EXPECT_EQ(low_mask_from(64, 64), 0u);
  EXPECT_EQ(low_mask_from(65, 64), 1u);
  // n - base here is far past 64, so the full word comes back; the subtraction runs only after the
  // n <= base test, so it never wraps.
  EXPECT_EQ(low_mask_from(~uint64_t{0}, 128), ~uint64_t{0});
}

}  // namespace
}  // namespace quivex
