/*
 * Tests that a MajoranaTermSum stores a term of another mode count as a term of its own count. p
 * and the weight are recomputed over the sum's sites, whether terms are added or merged. Also
 * tests that a rejected first term leaves the sum empty and with no size.
 */
#include "majorana/majorana_term_sum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/base/error.h"

namespace quivex {
namespace {

MajoranaMonomial mono(uint64_t modes, uint64_t n_modes) {
  return MajoranaMonomial(Bitset::from_words(std::vector<uint64_t>{modes}), n_modes);
}

// The stored positions of every row, in row order.
std::vector<std::vector<uint32_t>> rows_of(const MajoranaTermSum& sum) {
  std::vector<std::vector<uint32_t>> out;
  sum.storage().visit([&](const auto& s) {
    for (size_t i = 0; i < s.len(); ++i) {
      const auto row = s.row_positions(i);
      out.emplace_back(row.begin(), row.end());
    }
  });
  return out;
}

// The weights the sum's own passes read, in row order.
std::vector<uint32_t> damping_weights(MajoranaTermSum sum) {
  std::vector<uint32_t> seen;
  // The sum is taken by value, so the caller's sum is left as it was. Each weight is recorded in
  // row order and given the factor 1.0.
  sum.damp([&](uint32_t w) {
    seen.push_back(w);
    return 1.0;
  });
  return seen;
}

TEST(MajoranaTermSum, TermsOfOtherModeCountsAreStoredAsTermsOfTheSum) {
  // Mode counts below, above (p over 100 sites would need two words) and equal to the sum's.
  const std::vector<std::pair<uint64_t, uint64_t>> others = {{0b1, 4}, {0b100, 6}, {0b10, 200}, {0b1010, 8}};
  for (Dtype dtype : {Dtype::F64, Dtype::F32}) {
    MajoranaTermSum mixed(dtype);
    MajoranaTermSum same(dtype);
    mixed.add(mono(0b11000000, 8), 1.0);
    same.add(mono(0b11000000, 8), 1.0);
    for (const auto& [modes, n] : others) {
      mixed.add(mono(modes, n), 1.0);
      same.add(mono(modes, 8), 1.0);
    }
    MajoranaTermSum merged(dtype);
    merged.add(mono(0b11000000, 8), 1.0);
    MajoranaTermSum narrow(dtype);
    narrow.add(mono(0b1, 4), 1.0);
    narrow.add(mono(0b100, 4), 1.0);
    // The 4-mode terms of `narrow` are merged into an 8-mode sum, and their weights must be the
    // 8-mode weights.
    merged.merge(narrow);

    EXPECT_EQ(rows_of(mixed), rows_of(same));
    std::vector<uint32_t> want = {mono(0b11000000, 8).weight};
    for (const auto& [modes, n] : others) want.push_back(mono(modes, 8).weight);
    EXPECT_EQ(damping_weights(mixed), want);
    EXPECT_EQ(damping_weights(merged),
              (std::vector<uint32_t>{mono(0b11000000, 8).weight, mono(0b1, 8).weight, mono(0b100, 8).weight}));
  }
}

TEST(MajoranaTermSum, FirstTermIsHeldAgainstItsOwnModeCount) {
  MajoranaTermSum sum;
  try {
    // Mode 9 lies beyond the term's own 4 modes. The ValueError must leave no row and no fixed
    // unit count.
    sum.add(mono(1u << 9, 4), 1.0);
    FAIL() << "a first term beyond its own modes was stored";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Value);
  }
  EXPECT_EQ(sum.len(), 0u);
  EXPECT_EQ(sum.n_units(), 0u);
  sum.add(mono(0b11, 4), 1.0);
  // The first accepted term sets the unit count to its 4 modes.
  EXPECT_EQ(sum.n_units(), 4u);
}

}  // namespace
}  // namespace quivex
