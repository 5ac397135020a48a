/*
 * Checks simplify against hand-built graphs and against the brute-force expansion from
 * symbolic_testing. The tests cover cancellation to an empty coefficient, merging of equal runs,
 * the nesting order of build_leaf, the tree shape of rebuild_balanced, and how rebuilt roots are
 * shared within a batch but not across shards. A seeded random test compares sharded results with
 * the expected monomials and checks that re-simplifying preserves them.
 */
#include "surrogate/simplify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "core/engine/thread_pool.h"
#include "surrogate/symbolic_test_util.h"

namespace quivex {
namespace {

using namespace symbolic_testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs a one-coefficient batch and returns the coefficient by value.
SymbolicCoeff simplified(const NodeRef& root) {
  std::vector<SymbolicCoeff> v{SymbolicCoeff(root)};
  simplify_batch(v);
  return v[0];
}

NodeRef s(double c) { return Node::scalar(c); }

TEST(Simplify, Cancellations) {
  // 1 + (-1) sums to exactly 0.0, which rebuild_balanced drops, leaving the coefficient empty.
  EXPECT_TRUE(simplified(Node::add(s(1), s(-1))).is_empty());
  EXPECT_TRUE(simplified(Node::add(s(0), s(0))).is_empty());
  EXPECT_TRUE(simplified(s(0)).is_empty());
  // -0.0 compares equal to 0.0, so it vanishes like +0.0.
  EXPECT_TRUE(simplified(s(-0.0)).is_empty());
  // A default-constructed coefficient is skipped by the batch and stays empty.
  std::vector<SymbolicCoeff> zero(1);
  simplify_batch(zero);
  EXPECT_TRUE(zero[0].is_empty());
}

TEST(Simplify, MergesEqualRuns) {
  // Both monomials have run cos θ0, so they merge into Cos(0, Scalar(3)).
  const SymbolicCoeff c = simplified(Node::add(Node::cos(0, s(1)), Node::cos(0, s(2))));
  ASSERT_EQ(c.root()->kind(), NodeKind::Cos);
  EXPECT_EQ(c.root()->first()->value(), 3.0);
  // The Add groups 1 + 1 into 2, the Scale makes it 4, and the empty run leaves a bare Scalar.
  const SymbolicCoeff four = simplified(Node::scale(2, Node::add(s(1), s(1))));
  ASSERT_EQ(four.root()->kind(), NodeKind::Scalar);
  EXPECT_EQ(four.root()->value(), 4.0);
  // No identity: cos² and sin² stay two monomials.
  const SymbolicCoeff two = simplified(Node::add(Node::cos(0, Node::cos(0, s(1))), Node::sin(0, Node::sin(0, s(1)))));
  EXPECT_TRUE(two.monomial_count() == 2);
  // NaN factors stay as leaves.
  EXPECT_TRUE(std::isnan(simplified(s(kNaN)).root()->value()));
  // Add(x, x) doubles x's monomials.
  const NodeRef x = Node::add(Node::cos(1, s(1.5)), Node::sin(2, s(-1)));
  // x's expansion is copied for the Add's first read and moved for its second, then grouped: 1.5
  // doubles to 3 and -1 to -2.
  EXPECT_EQ(expansion_of(simplified(Node::add(x, x)).root().get()),
            (std::map<TrigRun, double>{{TrigRun{{1, {1, 0}}}, 3.0}, {TrigRun{{2, {0, 1}}}, -2.0}}));
}

TEST(Simplify, BuildLeafOrder) {
  FactorRun run;
  // Factors are added out of param order; the sorted entries below show the lower-bound insertion
  // merging them as cos²θ0 and cos θ1 sin θ1.
  run.increment_in_place(1, true);
  run.increment_in_place(0, false);
  run.increment_in_place(1, false);
  run.increment_in_place(0, false);
  ASSERT_EQ(run.entries().size(), 2u);
  EXPECT_EQ(run.entries()[0], (FactorRun::Entry{0, 2, 0}));
  EXPECT_EQ(run.entries()[1], (FactorRun::Entry{1, 1, 1}));
  const NodeRef leaf = build_leaf(run, 3.0);
  // Sin(1, Cos(1, Cos(0, Cos(0, Scalar(3))))).
  const Node* n = leaf.get();
  // Walks from the outermost wrapper inward: param 1's sin, then its cos, then param 0's two cos
  // nodes.
  for (const auto& [kind, param] : {std::pair{NodeKind::Sin, 1u}, {NodeKind::Cos, 1u}, {NodeKind::Cos, 0u}, {NodeKind::Cos, 0u}}) {
    ASSERT_EQ(n->kind(), kind);
    EXPECT_EQ(n->param(), param);
    n = n->first();
  }
  EXPECT_EQ(n->value(), 3.0);
  EXPECT_EQ(leaf->min_freq, 4u);
  EXPECT_EQ(leaf->max_freq, 4u);
  EXPECT_EQ(leaf->upper_scale, 3.0);
}

TEST(Simplify, BalancedRebuild) {
  std::vector<Monomial> list;
  for (int i = 0; i < 6; ++i) {
    FactorRun r;
    r.increment_in_place(static_cast<uint32_t>(i), false);
    // Leaf i is Cos(i, Scalar(i+1)), except leaf 3, whose factor -0.0 is dropped.
    list.push_back(Monomial{r, i == 3 ? -0.0 : double(i + 1)});
  }
  // Five leaves L0 L1 L2 L4 L5: Add(Add(Add(L0, L1), Add(L2, L4)), L5).
  const NodeRef t = rebuild_balanced(list);
  ASSERT_EQ(t->kind(), NodeKind::Add);
  // The carried odd leaf L5 is the root's second operand; first() reads its Scalar.
  EXPECT_EQ(t->second()->first()->value(), 6.0);
  const Node* left = t->first();
  EXPECT_EQ(left->first()->first()->first()->value(), 1.0);
  EXPECT_EQ(left->first()->second()->first()->value(), 2.0);
  EXPECT_EQ(left->second()->first()->first()->value(), 3.0);
  EXPECT_EQ(left->second()->second()->first()->value(), 5.0);
  // An empty list gives a null root.
  EXPECT_FALSE(rebuild_balanced({}));
}

TEST(Simplify, RootsSharedInABatchAndSeparateAcrossShards) {
  // Two distinct cos θ0 subtrees with equal runs merge into one monomial with factor 2.
  const NodeRef root = Node::add(Node::cos(0, s(1)), Node::cos(0, s(1)));
  std::vector<SymbolicCoeff> one{SymbolicCoeff(root), SymbolicCoeff(root)};
  simplify_batch(one);
  EXPECT_EQ(one[0].root().get(), one[1].root().get());
  ThreadPool pool(4);
  // Expected group sizes follow the chunk formula: 10 in 4 shards → chunk 3; 3 in 8 → chunk 1; 5
  // in 0 → shards clamped to 1 → chunk 5.
  for (const auto& [n, shards, groups] : {std::tuple{10, 4, std::vector<int>{3, 3, 3, 1}},
                                          std::tuple{3, 8, std::vector<int>{1, 1, 1}},
                                          std::tuple{5, 0, std::vector<int>{5}}}) {
    std::vector<SymbolicCoeff> coeffs(n, SymbolicCoeff(root));
    pool.install([&] { simplify_sharded(coeffs, shards); });
    std::vector<int> runs;
    for (size_t i = 0; i < coeffs.size(); ++i) {
      // Counts runs of consecutive equal root pointers; each chunk rebuilds the shared root once,
      // so the run lengths equal the chunk sizes.
      if (i == 0 || coeffs[i].root().get() != coeffs[i - 1].root().get()) {
        runs.push_back(1);
      } else {
        ++runs.back();
      }
      EXPECT_EQ(expansion_of(coeffs[i].root().get()), (std::map<TrigRun, double>{{TrigRun{{0, {1, 0}}}, 2.0}}));
    }
    EXPECT_EQ(runs, groups) << n << " coefficients in " << shards << " shards";
  }
  std::vector<SymbolicCoeff> none;
  pool.install([&] { simplify_sharded(none, 4); });
}

// Against the brute-force expansion: each run once, its summed factor, exact zeros gone.
TEST(Simplify, RandomGraphsGiveTheirCanonicalExpansion) {
  // A fixed seed keeps the random graphs reproducible.
  std::mt19937_64 rng(5);
  ThreadPool pool(3);
  int cancelled = 0;
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<SymbolicCoeff> coeffs;
    std::vector<std::map<TrigRun, double>> want;
    const NodeRef shared = random_graph(rng, 12, 3);
    for (int i = 0; i < 9; ++i) {
      NodeRef r = random_graph(rng, 4 + static_cast<int>(rng() % 20), 3);
      // Every third coefficient includes the same shared subgraph, so nodes are reached from
      // several coefficients and possibly several shards.
      if (i % 3 == 1) r = Node::add(shared, std::move(r));
      coeffs.emplace_back(r);
      // Repeating a root exercises the reuse of rebuilt roots within a batch.
      if (i % 4 == 0) coeffs.emplace_back(r);  // the same root twice in a row
    }
    // Odd trials add an empty coefficient.
    if (trial % 2) coeffs.emplace_back();
    for (const SymbolicCoeff& c : coeffs) {
      std::map<TrigRun, double> e = expansion_of(c.root().get());
      // Exact zero sums are removed from the expected map, matching rebuild_balanced, and counted
      // for the check at the end.
      std::erase_if(e, [&](const auto& kv) {
        if (kv.second != 0.0) return false;
        ++cancelled;
        return true;
      });
      want.push_back(std::move(e));
    }
    pool.install([&] { simplify_sharded(coeffs, 1 + trial % 4); });
    for (size_t i = 0; i < coeffs.size(); ++i) {
      const std::multiset<Path> paths = paths_of(coeffs[i].root().get());
      std::set<TrigRun> runs;
      // No run may appear twice among the rebuilt tree's paths.
      for (const Path& p : paths) EXPECT_TRUE(runs.insert(monomial_of(p).first).second) << "a run twice";
      EXPECT_EQ(expansion_of(coeffs[i].root().get()), want[i]) << "trial " << trial << " coefficient " << i;
      if (!coeffs[i].is_empty()) {
        EXPECT_LE(coeffs[i].root()->count(), want[i].size());
      }
    }
    // Simplifying again gives new nodes with the same monomials.
    std::vector<SymbolicCoeff> again = coeffs;
    simplify_batch(again);
    for (size_t i = 0; i < coeffs.size(); ++i) {
      EXPECT_EQ(expansion_of(again[i].root().get()), want[i]);
      if (!again[i].is_empty()) {
        // Rebuilding always creates new nodes, so even an already-canonical root gets a new
        // pointer.
        EXPECT_NE(again[i].root().get(), coeffs[i].root().get());
      }
    }
  }
  // Makes sure the random trials hit at least one exact cancellation, so the zero-dropping path
  // was exercised.
  EXPECT_GT(cancelled, 0);
}

}  // namespace
}  // namespace quivex
