#include "surrogate/prune.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "surrogate/symbolic_test_util.h"

namespace quivex {
namespace {

using namespace symbolic_testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr auto kNone = std::nullopt;

SymbolicCoeff pruned(const NodeRef& root, std::optional<uint32_t> freq, std::optional<double> cut) {
  SymbolicCoeff c(root);
  c.prune(freq, cut);
  return c;
}

TEST(Prune, NothingGivenOrZero) {
  const NodeRef deep = Node::sin(0, Node::cos(1, Node::scalar(1e-30)));
  EXPECT_EQ(pruned(deep, kNone, kNone).root().get(), deep.get());
  SymbolicCoeff z;
  z.prune(0, 1.0);
  EXPECT_TRUE(z.is_empty());
}

TEST(Prune, FrequencyLimit) {
  const NodeRef one = Node::scalar(1.0);
  const NodeRef c = Node::cos(0, one);
  EXPECT_TRUE(pruned(c, 0u, kNone).is_empty());
  const NodeRef two = Node::scalar(2.0);
  EXPECT_EQ(pruned(Node::add(two, c), 0u, kNone).root().get(), two.get());
  EXPECT_TRUE(pruned(Node::sin(1, c), 1u, kNone).is_empty());
  // Provably within the limit: the same root, not entered.
  EXPECT_EQ(pruned(c, 1u, kNone).root().get(), c.get());
  // One node, two replacements: x kept whole at depth 1, rebuilt without its Cos at depth 2.
  const NodeRef five = Node::scalar(5.0);
  const NodeRef x = Node::add(five, Node::cos(2, Node::scalar(7.0)));
  const NodeRef root = Node::add(Node::cos(0, x), Node::sin(1, Node::sin(1, x)));
  const SymbolicCoeff p = pruned(root, 2u, kNone);
  ASSERT_EQ(p.root()->kind(), NodeKind::Add);
  EXPECT_EQ(p.root()->first(), root->first());
  const Node* second = p.root()->second();
  ASSERT_EQ(second->kind(), NodeKind::Sin);
  ASSERT_EQ(second->first()->kind(), NodeKind::Sin);
  EXPECT_EQ(second->first()->first(), five.get());
  EXPECT_EQ(second->max_freq, 2u);
}

TEST(Prune, CoefficientCutoff) {
  const NodeRef small = Node::scalar(0.4), big = Node::scalar(0.6);
  EXPECT_EQ(pruned(Node::add(small, big), kNone, 0.5).root().get(), big.get());
  EXPECT_TRUE(pruned(Node::scale(0.3, Node::scalar(1.0)), kNone, 0.5).is_empty());
  // Conservative: below Scale(0.75) the exponent is ceil(log2 0.75) = 0, so 0.6 survives
  // although 0.75 · 0.6 = 0.45 < 0.5; nothing changed, so the same root comes back.
  const NodeRef r = Node::scale(0.75, Node::add(Node::scalar(1.0), Node::scalar(0.6)));
  EXPECT_EQ(pruned(r, kNone, 0.5).root().get(), r.get());
  // Cutoffs at or below zero drop nothing and reuse every node; NaN drops nothing by the cutoff.
  const NodeRef tiny = Node::add(Node::scalar(0.0), Node::cos(0, Node::scalar(1e-300)));
  for (const double cut : {0.0, -1.0, kNaN}) EXPECT_EQ(pruned(tiny, kNone, cut).root().get(), tiny.get()) << cut;
  // A NaN cutoff still lets the frequency limit act.
  EXPECT_EQ(pruned(tiny, 0u, kNaN).root().get(), tiny->first());
  // Zero bounds fall to any finite positive cutoff; NaN bounds to none.
  EXPECT_TRUE(pruned(Node::scale(0.0, Node::scalar(4.0)), kNone, 1e-300).is_empty());
  EXPECT_TRUE(pruned(Node::scalar(0.0), kNone, 1e-300).is_empty());
  const NodeRef nan = Node::scalar(kNaN);
  EXPECT_EQ(pruned(nan, kNone, 1e300).root().get(), nan.get());
  // A rebuilt parent: the Scale keeps its factor over its operand's replacement.
  const NodeRef s = Node::scale(-2.0, Node::add(Node::scalar(0.1), Node::scalar(3.0)));
  const SymbolicCoeff ps = pruned(s, kNone, 1.0);
  ASSERT_EQ(ps.root()->kind(), NodeKind::Scale);
  EXPECT_NE(ps.root().get(), s.get());
  EXPECT_EQ(ps.root()->value(), -2.0);
  EXPECT_EQ(ps.root()->first(), s->first()->second());
}

TEST(Prune, ScaleExponents) {
  EXPECT_EQ(scale_exponent(0.75), 0);
  EXPECT_EQ(scale_exponent(-3.0), 2);
  EXPECT_EQ(scale_exponent(4.0), 2);
  EXPECT_EQ(scale_exponent(0.0), INT32_MIN);
  EXPECT_EQ(scale_exponent(kInf), INT32_MAX);
  EXPECT_EQ(scale_exponent(kNaN), 0);
  EXPECT_EQ(scale_exponent(1e-310), -1029);
}

// The paths that survive, decided path by path from the rules: no node on the path may be
// doomed under the figures it is reached with.
std::multiset<Path> surviving_paths(const Node& root, std::optional<uint32_t> freq, std::optional<double> cut) {
  const bool active = cut && !(*cut <= 0.0);
  std::multiset<Path> out;
  struct Item {
    const Node* n;
    uint32_t depth;
    int32_t exp;
    Path path;
  };
  std::vector<Item> stack{{&root, 0, 0, {}}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    const Node& n = *it.n;
    if (freq && saturating_add(it.depth, n.min_freq) > *freq) continue;
    if (active && std::log2(*cut) > std::log2(n.upper_scale) + it.exp) continue;
    if (n.kind() == NodeKind::Add) {
      stack.push_back({n.first(), it.depth, it.exp, it.path});
      stack.push_back({n.second(), it.depth, it.exp, std::move(it.path)});
      continue;
    }
    it.path.push_back(token_of(n));
    if (n.kind() == NodeKind::Scalar) {
      out.insert(std::move(it.path));
      continue;
    }
    const bool trig = n.kind() != NodeKind::Scale;
    const int64_t e = trig || !cut ? it.exp : std::clamp<int64_t>(int64_t{it.exp} + scale_exponent(n.value()), INT32_MIN, INT32_MAX);
    stack.push_back({n.first(), trig ? saturating_inc(it.depth) : it.depth, static_cast<int32_t>(e), std::move(it.path)});
  }
  return out;
}

TEST(Prune, RandomGraphsKeepExactlyTheMonomialsOfTheRules) {
  std::mt19937_64 rng(11);
  int dropped_some = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const NodeRef root = random_graph(rng, 5 + static_cast<int>(rng() % 25), 3);
    const std::optional<uint32_t> freq = rng() % 3 ? std::optional<uint32_t>(rng() % 5) : std::nullopt;
    static const double cuts[] = {0.5, 1.5, 2.5, 7.0, 0.0};
    const std::optional<double> cut = rng() % 2 ? std::optional<double>(cuts[rng() % 5]) : std::nullopt;
    const std::multiset<Path> before = paths_of(root.get());
    const std::multiset<Path> want = surviving_paths(*root, freq, cut);
    const SymbolicCoeff got = pruned(root, freq, cut);
    ASSERT_EQ(paths_of(got.root().get()), want) << "trial " << trial;
    if (want.size() < before.size()) ++dropped_some;
    if (!freq && !cut) continue;
    // Frequency truncation is exact; the coefficient cutoff never drops a monomial whose
    // factor is at least the cutoff.
    for (const Path& p : before) {
      const bool kept = want.count(p) > 0;
      const bool within = !freq || factor_count(p) <= static_cast<int>(*freq);
      if (!cut || *cut <= 0.0) {
        EXPECT_EQ(kept, within);
      }
      if (within && cut && std::fabs(monomial_of(p).second) >= *cut) {
        EXPECT_TRUE(kept);
      }
    }
    // Nodes of the result satisfy the summary figures of their kind (fresh figures).
    if (!got.is_empty()) {
      EXPECT_TRUE(got.root()->count() == want.size());
    }
  }
  EXPECT_GT(dropped_some, 50);
}

// A pass over many coefficients, whose walks take turns, prunes each exactly as by itself:
// random graphs, some coefficients sharing a root or sub-graphs, some zero, more of them than
// walks run at once. Where nothing is dropped the same root comes back.
TEST(Prune, APassOverManyCoefficientsPrunesEachAsByItself) {
  std::mt19937_64 rng(12);
  for (int trial = 0; trial < 40; ++trial) {
    const std::optional<uint32_t> freq = rng() % 4 ? std::optional<uint32_t>(rng() % 5) : std::nullopt;
    static const double cuts[] = {0.5, 1.5, 2.5, 7.0};
    const std::optional<double> cut = rng() % 2 ? std::optional<double>(cuts[rng() % 4]) : std::nullopt;
    std::vector<SymbolicCoeff> coeffs;
    std::vector<NodeRef> roots;
    for (int i = 0; i < 1 + static_cast<int>(rng() % 30); ++i) {
      NodeRef r;
      const uint64_t pick = rng() % 6;
      if (pick == 0) {
        r = NodeRef();  // a zero coefficient
      } else if (pick == 1 && !roots.empty()) {
        r = roots[rng() % roots.size()];  // the same root twice
      } else if (pick == 2 && !roots.empty() && roots.back()) {
        r = Node::add(Node::cos(1, roots.back()), random_graph(rng, 3, 3));  // sharing below
      } else {
        r = random_graph(rng, 5 + static_cast<int>(rng() % 20), 3);
      }
      roots.push_back(r);
      coeffs.emplace_back(r);
    }
    prune_all(coeffs, freq, cut);
    for (size_t i = 0; i < coeffs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << ", coefficient " << i);
      if (!roots[i]) {
        EXPECT_TRUE(coeffs[i].is_empty());
        continue;
      }
      const SymbolicCoeff alone = pruned(roots[i], freq, cut);
      ASSERT_EQ(paths_of(coeffs[i].root().get()), paths_of(alone.root().get()));
      ASSERT_EQ(paths_of(coeffs[i].root().get()), surviving_paths(*roots[i], freq, cut));
      if (!freq && !cut) {
        EXPECT_EQ(coeffs[i].root().get(), roots[i].get());
      }
      if (alone.root() == roots[i]) {
        EXPECT_EQ(coeffs[i].root().get(), roots[i].get());
      }
    }
  }
}

}  // namespace
}  // namespace quivex
