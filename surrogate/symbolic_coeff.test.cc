/*
 * Tests the reference-counted coefficient graph: the summary figures that each node kind computes
 * when it is built, saturating counts, and the CoeffRepr operations on SymbolicCoeff (add,
 * rotation, scaling, angle classification). Nodes are shared through NodeRef, so many checks
 * compare raw node pointers and ref_count to prove that an operation reused a node instead of
 * copying or simplifying it. The last two tests release very deep chains and graphs shared between
 * pool threads, checking the reference counts once all other holders are gone.
 */
#include "surrogate/symbolic_coeff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/base/sanitizers.h"
#include "core/engine/thread_pool.h"

namespace quivex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Repr = CoeffRepr<SymbolicCoeff>;

// Expected summary of one node: its monomial count, its lowest and highest trigonometric
// frequency, and its magnitude bound.
struct Figures {
  u128 count;
  uint32_t min_freq, max_freq;
  double upper_scale;
};

void expect_figures(const Node& n, const Figures& f) {
  EXPECT_TRUE(n.count() == f.count);
  EXPECT_EQ(n.min_freq, f.min_freq);
  EXPECT_EQ(n.max_freq, f.max_freq);
  // NaN compares unequal to itself, so an expected NaN bound is checked with isnan instead of
  // EXPECT_EQ.
  if (std::isnan(f.upper_scale)) {
    EXPECT_TRUE(std::isnan(n.upper_scale));
  } else {
    EXPECT_EQ(n.upper_scale, f.upper_scale);
  }
}

TEST(Node, SummaryFiguresPerKind) {
  const NodeRef s = Node::scalar(-2.5);
  // A Scalar's bound is its absolute value, so -2.5 gives 2.5, with both frequencies at 0.
  expect_figures(*s, {1, 0, 0, 2.5});
  expect_figures(*Node::scalar(0.0), {1, 0, 0, 0.0});
  const NodeRef c = Node::cos(3, s);
  expect_figures(*c, {1, 1, 1, 2.5});
  const NodeRef sc = Node::scale(-4.0, Node::sin(1, c));
  // Sin over Cos raises both frequencies to 2, and scaling by -4 multiplies the bound: 4 · 2.5 =
  // 10.
  expect_figures(*sc, {1, 2, 2, 10.0});
  // Add: counts add, frequencies spread, the larger bound (not the sum).
  const NodeRef a = Node::add(s, sc);
  // s (count 1, frequency 0, bound 2.5) plus sc (count 1, frequency 2, bound 10) gives count 2,
  // frequencies 0..2 and bound 10.
  expect_figures(*a, {2, 0, 2, 10.0});
  expect_figures(*Node::add(a, a), {4, 0, 2, 10.0});
  // A NaN bound loses to a number, and only two NaNs give NaN; Scale keeps a NaN.
  const NodeRef nan = Node::scalar(kNaN);
  expect_figures(*Node::add(nan, Node::scalar(3.0)), {2, 0, 0, 3.0});
  expect_figures(*Node::add(Node::scalar(3.0), nan), {2, 0, 0, 3.0});
  expect_figures(*Node::add(nan, nan), {2, 0, 0, kNaN});
  expect_figures(*Node::scale(2.0, nan), {1, 0, 0, kNaN});
  // 0 · inf is NaN.
  expect_figures(*Node::scale(0.0, Node::scalar(kInf)), {1, 0, 0, kNaN});
  // Nothing is simplified away.
  const NodeRef one = Node::scale(1.0, s);
  EXPECT_EQ(one->kind(), NodeKind::Scale);
  EXPECT_EQ(one->first(), s.get());
  // signed_by returns the operand itself for 1.0, but builds a Scale for NaN and for -1.0.
  EXPECT_EQ(Node::signed_by(1.0, s).get(), s.get());
  EXPECT_EQ(Node::signed_by(kNaN, s)->kind(), NodeKind::Scale);
  EXPECT_EQ(Node::signed_by(-1.0, s)->value(), -1.0);
}

// Each self-Add doubles the count, so 127 doublings reach 2^127; one more would need 2^128, which
// does not fit in u128, so the count sticks at kMaxCount and stays there through later Add and Cos
// nodes.
TEST(Node, CountsSaturate) {
  NodeRef x = Node::scalar(1.0);
  for (int i = 0; i < 127; ++i) x = Node::add(x, x);
  EXPECT_TRUE(x->count() == u128{1} << 127);
  const NodeRef y = Node::add(x, x);
  EXPECT_TRUE(y->count() == kMaxCount);
  EXPECT_TRUE(Node::add(y, Node::scalar(1.0))->count() == kMaxCount);
  EXPECT_TRUE(Node::cos(0, y)->count() == kMaxCount);
  // The same saturation covers the uint32_t frequency counters.
  EXPECT_EQ(saturating_inc(UINT32_MAX), UINT32_MAX);
  EXPECT_EQ(saturating_add(UINT32_MAX - 1, 5u), UINT32_MAX);
  EXPECT_TRUE(saturating_add(kMaxCount - 1, u128{1}) == kMaxCount);
  EXPECT_TRUE(saturating_add(kMaxCount, kMaxCount) == kMaxCount);
}

TEST(SymbolicCoeff, ZeroAndScalar) {
  SymbolicCoeff z;
  EXPECT_TRUE(z.is_empty());
  EXPECT_TRUE(z.monomial_count() == 0);
  // A real zero still becomes a one-monomial Scalar node; only the default-constructed coefficient
  // is empty.
  const SymbolicCoeff s = Repr::from_real(0.0);
  EXPECT_FALSE(s.is_empty());
  EXPECT_TRUE(s.monomial_count() == 1);
  const SymbolicCoeff copy = s;
  EXPECT_EQ(copy.root().get(), s.root().get());
  // The copy shares the node, which is why its count is 2.
  EXPECT_EQ(s.root()->ref_count(), 2u);
  EXPECT_EQ(Repr::magnitude(s), 0.0);
}

TEST(SymbolicCoeff, AddAssign) {
  SymbolicCoeff a = SymbolicCoeff::from_scalar(1.0);
  const Node* before = a.root().get();
  // Adding an empty coefficient leaves the root pointer untouched.
  Repr::add_assign(a, SymbolicCoeff());
  EXPECT_EQ(a.root().get(), before);
  SymbolicCoeff z;
  const SymbolicCoeff b = SymbolicCoeff::from_scalar(2.0);
  Repr::add_assign(z, b);
  EXPECT_EQ(z.root().get(), b.root().get());  // the added root itself, no Add node
  Repr::add_assign(a, b);
  // Two non-empty operands give an Add with the old root first and the added root second.
  ASSERT_EQ(a.root()->kind(), NodeKind::Add);
  EXPECT_EQ(a.root()->first(), before);
  EXPECT_EQ(a.root()->second(), b.root().get());
  SymbolicCoeff zz;
  Repr::add_assign(zz, SymbolicCoeff());
  EXPECT_TRUE(zz.is_empty());
}

TEST(SymbolicCoeff, SymbolicRotation) {
  struct Case {
    Phase phase;
    bool bare_sin;
    double factor;
  };
  // Worked cases: phase {0,1} puts a Scale of -1 on the sin branch, {0,-1} leaves a bare Sin, and
  // {1,0} gives a Scale of 0.
  for (const Case& c : {Case{{0, 1}, false, -1.0}, Case{{0, -1}, true, 1.0}, Case{{1, 0}, false, 0.0}}) {
    SymbolicCoeff self = SymbolicCoeff::from_scalar(-2.5);
    const Node* x = self.root().get();
    const SymbolicCoeff child = Repr::apply_rotation(self, GateParam::symbolic(7), c.phase);
    // Rotation rewrites self in place as Cos over its old root and returns the Sin branch as a
    // separate child.
    ASSERT_EQ(self.root()->kind(), NodeKind::Cos);
    EXPECT_EQ(self.root()->param(), 7u);
    EXPECT_EQ(self.root()->first(), x);
    expect_figures(*self.root(), {1, 1, 1, 2.5});
    const Node* sin = child.root().get();
    if (!c.bare_sin) {
      ASSERT_EQ(sin->kind(), NodeKind::Scale);
      // signbit separates -0.0 from +0.0, which EXPECT_EQ treats as equal.
      EXPECT_EQ(std::signbit(sin->value()), std::signbit(c.factor));
      EXPECT_EQ(sin->value(), c.factor);
      EXPECT_EQ(sin->upper_scale, 2.5 * std::fabs(c.factor));
      sin = sin->first();
    }
    ASSERT_EQ(sin->kind(), NodeKind::Sin);
    EXPECT_EQ(sin->param(), 7u);
    EXPECT_EQ(sin->first(), x);  // both branches share the old node
    // Both the Cos parent and the Sin child hold x.
    EXPECT_EQ(x->ref_count(), 2u);
  }
  // apply_rotation_with ignores the factors.
  SymbolicCoeff self = SymbolicCoeff::from_scalar(1.0);
  // With a symbolic parameter the SinCos factors are not used and a bare Sin is built.
  const SymbolicCoeff child = Repr::apply_rotation_with(self, GateParam::symbolic(0), SinCos{0.5, 0.5}, Phase{0, -1});
  EXPECT_EQ(child.root()->kind(), NodeKind::Sin);
  EXPECT_FALSE(Repr::rotation_factors(GateParam::symbolic(0)).has_value());
}

TEST(SymbolicCoeff, NumericRotation) {
  SymbolicCoeff self = SymbolicCoeff::from_scalar(3.0);
  const Node* x = self.root().get();
  // A numeric angle of 0 folds cos 0 = 1 into a Scale on self and sin 0 = 0 into a Scale on the
  // child, both over x.
  const SymbolicCoeff child = Repr::apply_rotation(self, GateParam::numeric(0.0), Phase{0, 1});
  ASSERT_EQ(self.root()->kind(), NodeKind::Scale);
  EXPECT_EQ(self.root()->value(), 1.0);
  ASSERT_EQ(child.root()->kind(), NodeKind::Scale);
  EXPECT_EQ(child.root()->value(), 0.0);
  EXPECT_FALSE(std::signbit(child.root()->value()));  // 0·0 − 1·0 = +0
  EXPECT_EQ(child.root()->first(), x);
  SymbolicCoeff t = SymbolicCoeff::from_scalar(1.0);
  const SymbolicCoeff c2 = Repr::apply_rotation(t, GateParam::numeric(0.3), Phase{0, -1});
  // The factors equal the library cos and sin exactly, with no rounding.
  EXPECT_EQ(t.root()->value(), std::cos(0.3));
  EXPECT_EQ(c2.root()->value(), std::sin(0.3));
  // A non-finite real part of the phase makes the factor NaN.
  SymbolicCoeff u = SymbolicCoeff::from_scalar(1.0);
  EXPECT_TRUE(std::isnan(Repr::apply_rotation(u, GateParam::numeric(0.3), Phase{kInf, 1}).root()->value()));
  // Zero rotates to zero, both kinds.
  for (const GateParam& p : {GateParam::numeric(0.4), GateParam::symbolic(1)}) {
    SymbolicCoeff z;
    EXPECT_TRUE(Repr::apply_rotation(z, p, Phase{0, 1}).is_empty());
    EXPECT_TRUE(z.is_empty());
  }
}

TEST(SymbolicCoeff, ScaleReal) {
  SymbolicCoeff z;
  Repr::scale_real(z, 2.0);
  EXPECT_TRUE(z.is_empty());
  SymbolicCoeff a = SymbolicCoeff::from_scalar(1.0);
  Repr::scale_real(a, 1.0);
  // Scaling by 1.0 still wraps the root in a Scale node.
  EXPECT_EQ(a.root()->kind(), NodeKind::Scale);
  EXPECT_EQ(a.root()->value(), 1.0);
}

TEST(SymbolicCoeff, AngleTests) {
  const double half_pi = std::acos(-1.0) / 2;
  // A symbolic parameter is never treated as Clifford, and a NaN angle is not either.
  EXPECT_FALSE(Repr::is_clifford_param(GateParam::symbolic(0), 1e-9));
  EXPECT_TRUE(Repr::is_clifford_param(GateParam::numeric(half_pi), 1e-9));
  EXPECT_FALSE(Repr::is_clifford_param(GateParam::numeric(kNaN), 1e-9));
  // At π/2 the signs match the factors of the symbolic rotation cases: -1 for phase {0,1} and +1
  // for {0,-1}.
  EXPECT_EQ(*Repr::clifford_branch_sign(GateParam::numeric(half_pi), Phase{0, 1}), -1.0);
  EXPECT_EQ(*Repr::clifford_branch_sign(GateParam::numeric(half_pi), Phase{0, -1}), 1.0);
  EXPECT_FALSE(Repr::phase_only_scale(GateParam::symbolic(0), 1e-9).has_value());
  EXPECT_EQ(*Repr::phase_only_scale(GateParam::numeric(0.0), 1e-9), 1.0);
  // Angles 0 and π reduce to the scales +1 and -1; 0.5 gives no scale.
  EXPECT_EQ(*Repr::phase_only_scale(GateParam::numeric(2 * half_pi), 1e-9), -1.0);
  EXPECT_FALSE(Repr::phase_only_scale(GateParam::numeric(0.5), 1e-9).has_value());
}

TEST(SymbolicCoeff, DeepChainsAreReleasedWithoutRecursion) {
  // Sanitizer builds run a tenth of the depth.
  constexpr size_t kDepth = kAddressSanitizer || kThreadSanitizer ? 1'000'000 : 10'000'000;
  {
    SymbolicCoeff c = SymbolicCoeff::from_scalar(1.0);
    // take_root moves the root out, so each new Cos becomes the only holder of the previous node
    // and the chain is owned end to end.
    for (size_t i = 0; i < kDepth; ++i) c.set_root(Node::cos(0, c.take_root()));
    // Each Cos adds one to the frequency, so max_freq equals the depth.
    EXPECT_EQ(c.root()->max_freq, kDepth);
  }
  // A chain of Adds whose first operands are deep chains themselves, shared with a survivor.
  SymbolicCoeff keep;
  {
    SymbolicCoeff c = SymbolicCoeff::from_scalar(1.0);
    for (size_t i = 0; i < kDepth / 10; ++i) {
      NodeRef x = c.take_root();
      c.set_root(Node::add(Node::sin(1, x), Node::cos(2, x)));
      // keep shares the graph built in iteration kDepth/20, whose depth is kDepth/20 + 1, which
      // explains the frequency checked below.
      if (i == kDepth / 20) keep = c;
    }
  }
  // Once the longer graph is released, keep is the only holder of its root.
  EXPECT_EQ(keep.root()->ref_count(), 1u);
  EXPECT_EQ(keep.root()->max_freq, kDepth / 20 + 1);
}

// Many threads share one graph, rotate it, merge branches and drop everything in any order.
TEST(SymbolicCoeff, GraphsSharedBetweenThreads) {
  ThreadPool pool(4);
  SymbolicCoeff base = SymbolicCoeff::from_scalar(1.0);
  for (int i = 0; i < 100; ++i) {
    // Builds a shared base over 100 rounds of rotating and merging, with parameters cycling
    // through 0, 1 and 2.
    SymbolicCoeff child = Repr::apply_rotation(base, GateParam::symbolic(i % 3), Phase{0, 1});
    Repr::add_assign(base, child);
  }
  std::vector<SymbolicCoeff> results(64);
  pool.parallel_for(results.size(), [&](size_t t) {
    // Each task starts from a copy that shares base's nodes and grows a private graph on top of
    // them.
    SymbolicCoeff mine = base;
    for (int i = 0; i < 200; ++i) {
      SymbolicCoeff child = Repr::apply_rotation(mine, GateParam::numeric(0.1 * i), Phase{0, 1});
      if (i % 2) Repr::add_assign(mine, child);
    }
    results[t] = mine;
  });
  std::atomic<size_t> dropped{0};
  pool.parallel_for(results.size(), [&](size_t t) {
    results[t] = SymbolicCoeff();
    dropped.fetch_add(1);
  });
  EXPECT_EQ(dropped.load(), results.size());
  // After every result has been dropped concurrently, base again holds its root alone.
  EXPECT_EQ(base.root()->ref_count(), 1u);
}

}  // namespace
}  // namespace quivex
