/*
 * Tests Bitset and SmallWords. Fixed worked cases cover the builders, the byte conversions, shifts
 * and the operators. A randomized run checks every operation against a std::set of bit positions,
 * and each result is checked for the trimmed form. Further tests check that the popcount paths
 * agree, that equality and hashing follow the trimmed words, and that SmallWords copies and moves
 * behave for inline and heap storage.
 */
#include "core/algebra/bitset.h"

#include "core/algebra/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace quivex {
namespace {

using Words = std::vector<uint64_t>;
using Bytes = std::vector<uint8_t>;

// Copies the words into a vector so that EXPECT_EQ can compare and print them.
Words words_of(const Bitset& b) { return Words(b.as_words().begin(), b.as_words().end()); }

// Reference model: the set of bit positions.
using BitModel = std::set<uint64_t>;

Bitset from_model(const BitModel& m) {
  SmallWords w;
  for (uint64_t i : m) {
    // The word list grows with zero words on demand, so every position's word exists before its
    // bit is set.
    if (w.size() <= i / 64) w.resize(i / 64 + 1);
    w[i / 64] |= uint64_t{1} << (i % 64);
  }
  return Bitset::from_words(std::move(w));
}

BitModel to_model(const Bitset& b) {
  BitModel m;
  const auto w = b.as_words();
  for (size_t i = 0; i < w.size(); ++i)
    for (int j = 0; j < 64; ++j)
      if ((w[i] >> j) & 1) m.insert(64 * i + j);
  return m;
}

BitModel random_model(std::mt19937_64& rng, uint64_t max_bit) {
  BitModel m;
  // Draws 0 to 11 positions, so the empty set appears about once in twelve draws; duplicates
  // collapse in the set.
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) m.insert(rng() % max_bit);
  return m;
}

// Trimmed form: the last word is never zero.
void expect_trimmed(const Bitset& b) {
  // The empty set has no words, so back() is read only when there is one.
  if (!b.is_zero()) {
    EXPECT_NE(b.as_words().back(), 0u);
  }
}

TEST(Bitset, Constructors) {
  EXPECT_TRUE(Bitset::zero().is_zero());
  EXPECT_EQ(Bitset::zero().num_words(), 0u);
  // from_words drops the two trailing zero words.
  EXPECT_EQ(words_of(Bitset::from_words(SmallWords{5, 0, 0})), (Words{5}));
  EXPECT_TRUE(Bitset::from_words(Words{0, 0}).is_zero());
  const uint64_t slice[] = {0, 7, 0, 0, 0, 0};
  // Only trailing zeros are trimmed: the leading zero word stays, and four of the six words are
  // dropped.
  EXPECT_EQ(words_of(Bitset::from_slice(slice)), (Words{0, 7}));
  EXPECT_TRUE(Bitset::from_slice({}).is_zero());
}

struct BytesCase {
  Bytes bytes;
  Words words;
};

class BitsetFromBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(BitsetFromBytes, ReadsLittleEndianAndTrims) {
  const Bitset b = Bitset::from_le_bytes(GetParam().bytes);
  EXPECT_EQ(words_of(b), GetParam().words);
  expect_trimmed(b);
}

// Nine bytes span two words; all-zero or no bytes trim to the empty set; bytes {1,1} read
// little-endian make 0x101; sixteen zero bytes keep two zero words below the 0xFF word.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitsetFromBytes,
    ::testing::Values(BytesCase{{1, 0, 0, 0, 0, 0, 0, 0, 2}, {1, 2}}, BytesCase{{0, 0, 0}, {}},
                      BytesCase{{}, {}}, BytesCase{{0x01, 0x01}, {0x101}},
                      BytesCase{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, {0, 0, 0xFF}},
                      // 40 bytes: five words, past the inline capacity.
                      BytesCase{Bytes(40, 0x11), Words(5, 0x1111111111111111ull)}));

TEST(Bitset, ToLeBytes) {
  EXPECT_EQ(Bitset::from_words(SmallWords{0x101}).to_le_bytes(), (Bytes{1, 1}));
  // Bit 63 lies in the top byte, so all eight bytes are kept, the last being 0x80.
  EXPECT_EQ(Bitset::from_words(SmallWords{uint64_t{1} << 63}).to_le_bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_TRUE(Bitset().to_le_bytes().empty());
  // The zero low word still gives eight zero bytes; only zero bytes at the end are dropped.
  EXPECT_EQ(Bitset::from_words(SmallWords{0, 1}).to_le_bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Bitset, AllOnesUpto) {
  EXPECT_TRUE(Bitset::all_ones_upto(0).is_zero());
  EXPECT_EQ(words_of(Bitset::all_ones_upto(1)), (Words{1}));
  EXPECT_EQ(words_of(Bitset::all_ones_upto(64)), (Words{~uint64_t{0}}));
  EXPECT_EQ(words_of(Bitset::all_ones_upto(65)), (Words{~uint64_t{0}, 1}));
  // 300 = 4 * 64 + 44: four full words and a fifth word with its 44 low bits set.
  EXPECT_EQ(Bitset::all_ones_upto(300).count_ones(), 300u);
  EXPECT_EQ(Bitset::all_ones_upto(300).num_words(), 5u);
  // A count no memory can hold is an allocation failure, never a short or wrapped set.
  EXPECT_THROW(Bitset::all_ones_upto(~uint64_t{0}), std::bad_alloc);
  EXPECT_THROW(Bitset::all_ones_upto(uint64_t{1} << 40), std::bad_alloc);
  // Shifting by 2^40 bits needs 2^34 + 1 words, past the same limit.
  EXPECT_THROW(Bitset::from_words(SmallWords{1}).shl(uint64_t{1} << 40), std::bad_alloc);
}

TEST(Bitset, WorkedExamples) {
  const Bitset b0 = from_model({0});
  const Bitset b63 = from_model({63});
  const Bitset b64 = from_model({64});
  const Bitset b0_64 = from_model({0, 64});
  // A shift by exactly 64 has r = 0 and moves the word up whole.
  EXPECT_EQ(words_of(b0.shl(64)), (Words{0, 1}));
  // Bit 63 shifted by 1 crosses into word 1 through the carry path.
  EXPECT_EQ(b63.shl(1), b64);
  EXPECT_TRUE(Bitset().shl(5).is_zero());
  EXPECT_EQ(words_of(b0_64 & b0), (Words{1}));
  // {64} & {0} is ANDed over one word, which is zero and trimmed, so the result has no words.
  EXPECT_EQ((b64 & b0).num_words(), 0u);
  EXPECT_EQ(b0 ^ b0_64, b64);
  EXPECT_TRUE((b0 ^ b0).is_zero());
  EXPECT_FALSE(b0.bit(1000));
  EXPECT_TRUE(b0_64.bit(64));
}

// Every operation against the position-set model, on sets up to 7 words (inline and heap).
TEST(Bitset, OperationsMatchSetModel) {
  std::mt19937_64 rng(1);
  for (int iter = 0; iter < 2000; ++iter) {
    // Positions below 448 reach word 6, so operands range from inline (up to 4 words) to heap
    // storage.
    const BitModel ma = random_model(rng, 1 + rng() % 448);
    const BitModel mb = random_model(rng, 1 + rng() % 448);
    const Bitset a = from_model(ma);
    const Bitset b = from_model(mb);
    BitModel m_and, m_or, m_xor;
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(m_and, m_and.end()));
    std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(m_or, m_or.end()));
    std::set_symmetric_difference(ma.begin(), ma.end(), mb.begin(), mb.end(),
                                  std::inserter(m_xor, m_xor.end()));
    for (const auto& [r, m] : {std::pair{a & b, m_and}, std::pair{a | b, m_or}, std::pair{a ^ b, m_xor}}) {
      EXPECT_EQ(to_model(r), m);
      expect_trimmed(r);
    }
    EXPECT_EQ(a.count_ones(), ma.size());
    // Shifts up to 199 push bits as high as 646, so a shifted set can reach 11 words.
    const uint64_t k = rng() % 200;
    BitModel m_shl;
    for (uint64_t i : ma) m_shl.insert(i + k);
    const Bitset s = a.shl(k);
    EXPECT_EQ(to_model(s), m_shl);
    expect_trimmed(s);
    // Probes up to 599 also reach past the top word, where bit() must return false.
    const uint64_t probe = rng() % 600;
    EXPECT_EQ(a.bit(probe), ma.count(probe) == 1);
    // Bytes round trip, and the byte length is that of the highest set bit.
    const Bytes bytes = a.to_le_bytes();
    // For example a highest bit of 64 gives 64 / 8 + 1 = 9 bytes.
    EXPECT_EQ(bytes.size(), ma.empty() ? 0 : *ma.rbegin() / 8 + 1);
    EXPECT_EQ(Bitset::from_le_bytes(bytes), a);
    // Operands are read only.
    EXPECT_EQ(to_model(a), ma);
    EXPECT_EQ(to_model(b), mb);
  }
}

TEST(Bitset, EqualityAndHashFollowWords) {
  // Six words exceed the inline capacity of 4, so this value lives on the heap.
  const Bitset a = Bitset::from_words(SmallWords{1, 2, 3, 4, 5, 6});
  // from_slice trims the two zero words, so both values feed the same count and words to the
  // hasher.
  const Bitset b = Bitset::from_slice(std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 0, 0});
  EXPECT_EQ(a, b);
  FoldHasher ha, hb;
  a.hash_into(ha);
  b.hash_into(hb);
  EXPECT_EQ(ha.finish(), hb.finish());
  // A value that differs only by its missing top word is unequal.
  EXPECT_NE(a, Bitset::from_words(SmallWords{1, 2, 3, 4, 5}));
}

TEST(Bitset, PopcountPathsAgree) {
  std::mt19937_64 rng(31);
  for (size_t n = 0; n < 70; ++n) {
    std::vector<uint64_t> w(n);
    // Every third length uses all-ones words, giving 64 per word; the others use sparse words from
    // rng() & rng().
    for (auto& v : w) v = (n % 3 == 0) ? ~uint64_t{0} : rng() & rng();
    uint32_t expected = 0;
    for (uint64_t v : w)
      for (int b = 0; b < 64; ++b) expected += (v >> b) & 1;
    EXPECT_EQ(detail::popcount_words_portable(w), expected);
    // The hardware counter is called directly only where the CPU reports popcnt.
    if (cpu_features().popcnt) {
      EXPECT_EQ(detail::popcount_words_hw(w), expected);
    }
    EXPECT_EQ(popcount_words(w), expected);
  }
}

// Copies are deep and moves leave a usable empty value, for inline and heap storage alike.
TEST(SmallWords, CopyAndMoveSemantics) {
  // Sizes 0, 3, 4, 5 and 40 lie on both sides of the inline capacity of 4.
  for (size_t n : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{40}}) {
    SmallWords a(n);
    for (size_t i = 0; i < n; ++i) a[i] = i + 1;
    EXPECT_EQ(a.is_inline(), n <= SmallWords::kInline);
    SmallWords copy = a;
    if (n) {
      copy[0] = 99;
      EXPECT_EQ(a[0], 1u);
    }
    SmallWords moved = std::move(a);
    EXPECT_EQ(moved.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(moved[i], i + 1);
    // A moved-from value is empty but still usable, and it takes a copy here.
    a = moved;  // reuse of a moved-from value
    EXPECT_EQ(a, moved);
    SmallWords assigned(2);
    // Move-assigning into a two-word value releases its old storage before taking the other's.
    assigned = std::move(moved);
    EXPECT_EQ(assigned, a);
    // Ten pushes take small sizes past the inline capacity and make heap sizes reallocate.
    for (int i = 0; i < 10; ++i) assigned.push_back(7);
    EXPECT_EQ(assigned.size(), n + 10);
    EXPECT_EQ(assigned.back(), 7u);
  }
}

}  // namespace
}  // namespace quivex
