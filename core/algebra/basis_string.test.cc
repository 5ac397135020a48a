/*
 * Runs BasisString's word-loop operations at every key width from 1 to 64 words and compares them
 * with a bit-by-bit reference read from the raw words. Random keys mix empty, full, random and
 * sparse words, so that cross-word and unit-pair edge patterns occur. Further tests fix the zero
 * key's behaviour, the bounds checks of set and test, the Pauli unit encodings, the positions
 * iterator across word boundaries, fixed hash values, and key_width_for_units on both sides of
 * each width boundary.
 */
#include "core/algebra/basis_string.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quivex {
namespace {

template <size_t N>
struct Width {
  static constexpr size_t value = N;
};
using Widths = ::testing::Types<Width<1>, Width<2>, Width<4>, Width<8>, Width<16>, Width<32>, Width<64>>;

template <class T>
class BasisStringTest : public ::testing::Test {};
TYPED_TEST_SUITE(BasisStringTest, Widths);

// Each word is chosen independently: zero, a random word, the AND of three random words (each bit
// set with probability 1/8), or all ones.
template <size_t W>
BasisString<W> patterned_key(std::mt19937_64& rng) {
  BasisString<W> k{};
  // Sparse, dense and mixed words, so pair and popcount edge patterns all occur.
  for (auto& w : k.words) {
    switch (rng() % 4) {
      case 0: w = 0; break;
      case 1: w = rng(); break;
      case 2: w = rng() & rng() & rng(); break;
      default: w = ~uint64_t{0}; break;
    }
  }
  return k;
}

// Reads the bit directly from the words, without test(), so the reference does not depend on the
// code under test.
template <size_t W>
bool bit_of(const BasisString<W>& k, size_t pos) {
  return (k.words[pos / 64] >> (pos % 64)) & 1;
}

// The default branch serves width 64, the only width in Widths that has no case of its own.
uint64_t expected_zero_hash(size_t w) {
  switch (w) {
    case 1: return 0xE220A8397B1DCDAFull;
    case 2: return 0xD2797583FF2B0CB0ull;
    case 4: return 0x68E27EB8B75F365Aull;
    case 8: return 0x74C50EEAEB93D9A5ull;
    case 16: return 0xAE75D0C9DABE449Eull;
    case 32: return 0x87980ABA9B278131ull;
    default: return 0x2F1BA529A8C9CB4Dull;
  }
}

TYPED_TEST(BasisStringTest, ZeroKey) {
  constexpr size_t W = TypeParam::value;
  const auto z = BasisString<W>::zero();
  EXPECT_EQ(z.hash_value(), expected_zero_hash(W));
  EXPECT_EQ(z.count(), 0u);
  EXPECT_EQ(z.support(), 0u);
  auto it = z.positions();
  EXPECT_FALSE(it.next().has_value());
  // A second call after exhaustion must also return nullopt, because next leaves word at W.
  EXPECT_FALSE(it.next().has_value());
  std::mt19937_64 rng(3);
  // A zero key shares no set positions with any key, so the parity of the common bits is even.
  EXPECT_FALSE(z.parity_and(patterned_key<W>(rng)));
}

// Every bit operation against a per-position reference.
TYPED_TEST(BasisStringTest, OperationsMatchBitReference) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(17 + W);
  for (int iter = 0; iter < 200; ++iter) {
    const auto a = patterned_key<W>(rng);
    const auto b = patterned_key<W>(rng);
    uint32_t count = 0, common = 0, support = 0;
    std::vector<size_t> positions;
    BasisString<W> swapped{}, x{};
    for (size_t p = 0; p < 64 * W; ++p) {
      const bool ab = bit_of(a, p), bb = bit_of(b, p);
      count += ab;
      common += ab && bb;
      if (ab) positions.push_back(p);
      EXPECT_EQ(a.test(p), ab);
      // x gets bit p exactly where the two keys differ, which gives the reference for operator^.
      if (ab != bb) x.set(p);
      // p ^ 1 is the other bit of the same unit, so swapped is the reference for pair_swap.
      if (bit_of(a, p ^ 1)) swapped.set(p);
    }
    for (size_t u = 0; u < 32 * W; ++u) support += bit_of(a, 2 * u) || bit_of(a, 2 * u + 1);
    EXPECT_EQ(a.count(), count);
    EXPECT_EQ(a.count_and(b), common);
    EXPECT_EQ(a.parity_and(b), common % 2 == 1);
    // ANDing a key with itself keeps every bit, so the parity is that of its own count.
    EXPECT_EQ(a.parity_and(a), count % 2 == 1);
    EXPECT_EQ(a.support(), support);
    EXPECT_EQ(a.pair_swap(), swapped);
    EXPECT_EQ(a ^ b, x);
    std::vector<size_t> got;
    auto it = a.positions();
    while (auto p = it.next()) got.push_back(*p);
    EXPECT_EQ(got, positions);
    EXPECT_FALSE(it.next().has_value());
    // Equal keys hash alike; a one-bit change moves the hash.
    auto c = a;
    EXPECT_EQ(c.hash_value(), a.hash_value());
    // Flips one random bit of one random word, so c differs from a in exactly one position.
    c.words[rng() % W] ^= uint64_t{1} << (rng() % 64);
    EXPECT_NE(c, a);
    EXPECT_NE(c.hash_value(), a.hash_value());
  }
}

TYPED_TEST(BasisStringTest, SetAndTestRefusePositionsPastTheKey) {
  constexpr size_t W = TypeParam::value;
  auto k = BasisString<W>::zero();
  // The last valid position, 64*W - 1, is accepted; 64*W and the largest size_t must be refused.
  k.set(64 * W - 1);
  EXPECT_TRUE(k.test(64 * W - 1));
  const auto before = k;
  EXPECT_THROW(k.set(64 * W), InternalFailure);
  EXPECT_THROW(k.set(~size_t{0}), InternalFailure);
  EXPECT_THROW((void)k.test(64 * W), InternalFailure);
  // The refused set must leave the key unchanged, because the range check runs before the write.
  EXPECT_EQ(k, before);
}

TEST(BasisString, PauliUnits) {
  for (size_t q : {size_t{0}, size_t{5}, size_t{31}}) {
    // Z sets bit 2q+1, Y sets both bits and X sets bit 2q. count counts bits and support counts
    // units, so Y has count 2 but support 1, while pair_swap turns X into Z and leaves Y as it is.
    BasisString<1> z{}, y{}, x{};
    z.set(2 * q + 1);
    y.set(2 * q);
    y.set(2 * q + 1);
    x.set(2 * q);
    EXPECT_EQ(z.count(), 1u);
    EXPECT_EQ(z.support(), 1u);
    EXPECT_EQ(y.count(), 2u);
    EXPECT_EQ(y.support(), 1u);
    EXPECT_EQ(x.pair_swap(), z);
    EXPECT_EQ(y.pair_swap(), y);
  }
}

TEST(BasisString, PositionsAcrossWords) {
  BasisString<2> k{};
  // Bits 64 and 127 are the first and last bits of the second word, so the iterator must step
  // across words and stop at the key's end.
  for (size_t p : {3, 64, 127}) k.set(p);
  auto it = k.positions();
  EXPECT_EQ(it.next(), std::optional<size_t>(3));
  EXPECT_EQ(it.next(), std::optional<size_t>(64));
  EXPECT_EQ(it.next(), std::optional<size_t>(127));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(it.next(), std::nullopt);
}

TEST(BasisString, HashVectors) {
  EXPECT_EQ((BasisString<1>{{1}}).hash_value(), 0x910A2DEC89025CC1ull);
  EXPECT_EQ((BasisString<1>{{2}}).hash_value(), 0x975835DE1C9756CEull);
  EXPECT_EQ((BasisString<2>{{1, 0}}).hash_value(), 0x0FF53EF54FEF03ABull);
  EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFull);
}

TEST(BasisString, KeyWidthForUnits) {
  // Width w holds 32*w units, so each case sits on one side of a boundary. Zero units still maps
  // to width 1, and more than 2048 units maps to 0 because no width fits.
  const std::pair<uint64_t, size_t> cases[] = {{0, 1},     {32, 1},    {33, 2},    {64, 2},   {65, 4},
                                               {128, 4},   {129, 8},   {256, 8},   {257, 16}, {512, 16},
                                               {513, 32},  {1024, 32}, {1025, 64}, {2048, 64}, {2049, 0},
                                               {~uint64_t{0}, 0}};
  for (const auto& [n, w] : cases) EXPECT_EQ(key_width_for_units(n), w) << "n = " << n;
}

}  // namespace
}  // namespace quivex
