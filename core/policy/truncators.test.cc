/*
 * Tests the C++ truncation rules without Python. It covers resolve_config folding a Truncator list
 * into one ResolvedConfig, TruncationPolicy::decompose splitting a policy into truncators, and
 * TruncationPolicy::should_truncate deciding on one term. Lists are built directly as Truncator
 * variants, and decomposition results are compared entry by entry with the local `same` helper.
 */
#include "core/policy/truncators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quivex {
namespace {

// NaN is used both as a coefficient entry, which folding keeps unchanged, and as a cutoff that
// decompose and should_truncate must ignore.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The folds of the documented examples: the last entry of a kind wins, None included.
TEST(ResolveConfig, LaterEntriesOfAKindReplaceEarlierOnes) {
  {
    std::vector<Truncator> list = {WeightTruncator{3}, WeightTruncator{std::nullopt}};
    EXPECT_FALSE(resolve_config(list).weight.has_value());
  }
  {
    std::vector<Truncator> list = {TermBudget{5, std::nullopt}, TermBudget{std::nullopt, 9}};
    ResolvedConfig cfg = resolve_config(list);
    EXPECT_FALSE(cfg.min_terms.has_value());
    EXPECT_EQ(cfg.max_terms, std::optional<uint64_t>(9));
  }
  {
    std::vector<Truncator> list = {Simplify{true}, Simplify{false}};
    EXPECT_FALSE(resolve_config(list).simplify);
  }
  {
    std::vector<Truncator> list = {WeightTruncator{3}, CoefficientTruncator{0.1},
                                   WeightTruncator{7}};
    ResolvedConfig cfg = resolve_config(list);
    EXPECT_EQ(cfg.weight, std::optional<uint32_t>(7));
    EXPECT_EQ(cfg.coefficient, std::optional<double>(0.1));
  }
  {
    // `big` is 2**127, above 64 bits, so folding must carry full 128-bit budgets. The later
    // MonomialBudget empties min_monomials and lowers max to big - 1.
    const u128 big = u128(1) << 127;
    std::vector<Truncator> list = {MonomialBudget{1, big}, FrequencyTruncator{4},
                                   MonomialBudget{std::nullopt, big - 1}, FrequencyTruncator{6}};
    ResolvedConfig cfg = resolve_config(list);
    EXPECT_FALSE(cfg.min_monomials.has_value());
    EXPECT_TRUE(cfg.max_monomials == big - 1);
    EXPECT_EQ(cfg.frequency, std::optional<uint64_t>(6));
  }
}

TEST(ResolveConfig, EmptyListGivesDefaultsAndKindsStayApart) {
  // With nothing folded, every optional field stays empty, native included, and simplify is false.
  ResolvedConfig empty = resolve_config({});
  EXPECT_FALSE(empty.frequency || empty.coefficient || empty.weight || empty.min_terms ||
               empty.max_terms || empty.min_monomials || empty.max_monomials || empty.native);
  EXPECT_FALSE(empty.simplify);

  // A lone Simplify turns simplification on; nothing else is touched by it.
  std::vector<Truncator> list = {Simplify{}, CoefficientTruncator{kNaN}};
  // The NaN coefficient passes through folding unchanged; only decompose filters out NaN cutoffs.
  ResolvedConfig cfg = resolve_config(list);
  EXPECT_TRUE(cfg.simplify);
  ASSERT_TRUE(cfg.coefficient.has_value());
  EXPECT_TRUE(std::isnan(*cfg.coefficient));
  EXPECT_FALSE(cfg.weight || cfg.min_terms || cfg.max_terms || cfg.frequency);
}

// A policy paired with the exact truncator list its decompose must produce, in order.
struct DecomposeCase {
  TruncationPolicy policy;
  std::vector<Truncator> expected;
};

// Compares only the three kinds decompose can produce; any other kind returns false even against
// itself, so it would fail a case.
bool same(const Truncator& a, const Truncator& b) {
  // The std::get calls below rely on this check having matched the kinds first.
  if (a.index() != b.index()) return false;
  if (auto* w = std::get_if<WeightTruncator>(&a)) return w->weight == std::get<WeightTruncator>(b).weight;
  if (auto* c = std::get_if<CoefficientTruncator>(&a)) {
    return c->coefficient == std::get<CoefficientTruncator>(b).coefficient;
  }
  if (auto* t = std::get_if<TermBudget>(&a)) {
    const auto& u = std::get<TermBudget>(b);
    return t->min_terms == u.min_terms && t->max_terms == u.max_terms;
  }
  return false;
}

TEST(TruncationPolicy, DecomposesIntoTheTruncatorsThatApply) {
  // Judged by these expected results, the positional fields feed the weight cutoff, the
  // coefficient cutoff, and the TermBudget's min and max. A zero weight still yields an entry,
  // while a zero, negative or NaN coefficient cutoff yields none.
  const std::vector<DecomposeCase> cases = {
      {TruncationPolicy{}, {TermBudget{std::nullopt, 10000000}}},
      {TruncationPolicy{4, 1e-3, std::nullopt, std::nullopt},
       {WeightTruncator{4}, CoefficientTruncator{1e-3}}},
      {TruncationPolicy{std::nullopt, -1.0, std::nullopt, std::nullopt}, {}},
      {TruncationPolicy{std::nullopt, kNaN, std::nullopt, std::nullopt}, {}},
      {TruncationPolicy{std::nullopt, 0.0, 5, std::nullopt}, {TermBudget{5, std::nullopt}}},
      {TruncationPolicy{0, 0.5, 1, 2},
       {WeightTruncator{0}, CoefficientTruncator{0.5}, TermBudget{1, 2}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<Truncator> got = cases[i].policy.decompose();
    ASSERT_EQ(got.size(), cases[i].expected.size()) << "case " << i;
    for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(same(got[k], cases[i].expected[k])) << i;
  }
}

TEST(TruncationPolicy, ShouldTruncateByWeightOrCoefficient) {
  TruncationPolicy by_weight;
  by_weight.weight_cutoff = 3;
  // Weight truncation fires only when the weight exceeds the cutoff: 4 > 3 truncates, 3 does not.
  EXPECT_TRUE(by_weight.should_truncate(4, 1.0));
  EXPECT_FALSE(by_weight.should_truncate(3, 1.0));
  EXPECT_FALSE(by_weight.should_truncate(0, 0.0));  // default coeff_cutoff 0 never fires

  TruncationPolicy by_coeff;
  by_coeff.coeff_cutoff = 0.5;
  // A coefficient equal to the cutoff is kept; only a strictly smaller one, such as 0.25 < 0.5,
  // truncates, and a NaN coefficient is kept.
  EXPECT_FALSE(by_coeff.should_truncate(0, 0.5));
  EXPECT_TRUE(by_coeff.should_truncate(0, 0.25));
  EXPECT_FALSE(by_coeff.should_truncate(0, kNaN));
  // With no weight cutoff set, even the largest weight is kept.
  EXPECT_FALSE(by_coeff.should_truncate(std::numeric_limits<uint32_t>::max(), 1.0));

  TruncationPolicy nan_cutoff;
  nan_cutoff.coeff_cutoff = kNaN;
  // A NaN cutoff never fires, even for a zero coefficient.
  EXPECT_FALSE(nan_cutoff.should_truncate(0, 0.0));
}

}  // namespace
}  // namespace quivex
