/*
 * Tests stride_words at its power-of-two boundaries and at the clamp past 2^63. It covers
 * split_planes on mixed, plane-1-only and empty rows, and weight_sparse on worked rows and on
 * random rows compared against a std::set union. Finally it checks that write_planes zero-fills
 * and refuses an overlong list without writing.
 */
#include "core/algebra/term_planes.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "core/base/error.h"

namespace quivex {
namespace {

using Row = std::vector<uint32_t>;

TEST(TermPlanes, StrideWords) {
  // 2049 rounds to 4096, giving 64 words; 2^31+1 rounds to 2^32, giving 2^26 words.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 1},   {1, 1},   {2, 1},    {64, 1},    {65, 2},           {128, 2},
      {129, 4}, {200, 4}, {257, 8},  {2048, 32}, {2049, 64},        {uint64_t{1} << 31, uint64_t{1} << 25},
      {(uint64_t{1} << 31) + 1, uint64_t{1} << 26},
      // Past 2^63 the next power of two does not fit 64 bits; the stride still does.
      {(uint64_t{1} << 63) + 1, uint64_t{1} << 58}, {~uint64_t{0}, uint64_t{1} << 58}};
  for (const auto& [n, s] : cases) EXPECT_EQ(stride_words(n), s) << "n = " << n;
}

TEST(TermPlanes, SplitPlanes) {
  const uint64_t S = 128;
  const Row row = {0, 5, 127, 128, 130};
  const auto [a, b] = split_planes(row, S);
  EXPECT_EQ(Row(a.begin(), a.end()), (Row{0, 5, 127}));
  EXPECT_EQ(Row(b.begin(), b.end()), (Row{128, 130}));
  const Row only1 = {S, S + 3};
  EXPECT_TRUE(split_planes(only1, S).first.empty());
  EXPECT_EQ(split_planes(only1, S).second.size(), 2u);
  const Row empty;
  EXPECT_TRUE(split_planes(empty, S).first.empty() && split_planes(empty, S).second.empty());
}

TEST(TermPlanes, PauliWeightSparseExamples) {
  // With S = 2^31, the largest plane-1 position here, 2^31+5, still fits in uint32_t.
  for (uint64_t S : {uint64_t{64}, uint64_t{1} << 31}) {
    const auto s = static_cast<uint32_t>(S);
    // Plane 0 holds {0,2} and plane 1 holds {2,5}; unit 2 is shared, so the union {0,2,5} has 3
    // units.
    EXPECT_EQ(weight_sparse(Row{0, 2, s + 2, s + 5}, S, 0), 3u);
    EXPECT_EQ(weight_sparse(Row{}, S, 0), 0u);
    EXPECT_EQ(weight_sparse(Row{s + 1}, S, 0), 1u);
  }
}

// The union count against a set of units, on random rows of both planes.
TEST(TermPlanes, WeightSparseMatchesUnitSet) {
  std::mt19937_64 rng(21);
  for (int iter = 0; iter < 500; ++iter) {
    // Plane spans of 64, 128, 256 or 512.
    const uint64_t S = 64u << (rng() % 4);
    std::set<uint32_t> p0, p1;
    const int n = static_cast<int>(rng() % 20);
    // A random bit picks the plane, and the sets drop duplicate positions.
    for (int i = 0; i < n; ++i) (rng() & 1 ? p0 : p1).insert(static_cast<uint32_t>(rng() % S));
    Row row(p0.begin(), p0.end());
    // Every plane-0 value is below S, so appending S + v keeps the row strictly ascending.
    for (uint32_t v : p1) row.push_back(static_cast<uint32_t>(S + v));
    std::set<uint32_t> units = p0;
    units.insert(p1.begin(), p1.end());
    EXPECT_EQ(weight_sparse(row, S, 0), units.size());
    const auto [a, b] = split_planes(row, S);
    EXPECT_EQ(shifted_union_count(a, b, S), units.size());
  }
}

TEST(TermPlanes, WritePlanesZeroFillsAndRefusesOverlongLists) {
  const std::vector<uint64_t> w0 = {1, 2}, w1 = {3};
  std::vector<uint64_t> out0(4, 9), out1(4, 9);
  write_planes(w0, w1, out0, out1);
  EXPECT_EQ(out0, (std::vector<uint64_t>{1, 2, 0, 0}));
  EXPECT_EQ(out1, (std::vector<uint64_t>{3, 0, 0, 0}));
  // Either list too long: refused with a value error, and neither plane is touched.
  for (int which = 0; which < 2; ++which) {
    // With which=0, only w0 (2 words) overflows out0 (1 word). With which=1, only w1 (1 word)
    // overflows out1 (0 words).
    std::vector<uint64_t> small0(which == 0 ? 1 : 2, 7), small1(which == 1 ? 0 : 1, 7);
    const auto s0 = small0, s1 = small1;
    try {
      write_planes(w0, w1, small0, small1);
      ADD_FAILURE() << "overlong word list accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Value);
    }
    // Both outputs still hold their 7s, so the length check runs before any write.
    EXPECT_EQ(small0, s0);
    EXPECT_EQ(small1, s1);
  }
}

}  // namespace
}  // namespace quivex
