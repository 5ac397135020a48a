/*
 * Tests compiling symbolic coefficient graphs into one shared instruction tape, and the tape's own
 * operations: shard merging and concatenation, evaluation against a cos/sin lookup table,
 * parameter counting and saturating monomial counts. Compilation emits each operand before the
 * instruction that reads it. It shares nodes by identity rather than by value, and maps an empty
 * coefficient to kZeroRoot. A randomized test checks that every compiled root evaluates and counts
 * like its recursive node.
 */
#include "surrogate/compiled_coeff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/base/error.h"
#include "surrogate/simplify.h"
#include "surrogate/symbolic_test_util.h"

namespace quivex {
namespace {

using namespace symbolic_testing;

// Builds the table the tape reads, with two entries per angle, cos then sin, so parameter p sits
// at 2p and 2p+1; theta {0.5} gives {cos 0.5, sin 0.5}.
std::vector<double> lut_of(const std::vector<double>& theta) {
  std::vector<double> lut;
  for (double t : theta) {
    lut.push_back(std::cos(t));
    lut.push_back(std::sin(t));
  }
  return lut;
}

// y's graph takes positions 0 (scalar 3.0) and 1 (cos of parameter 0 over position 0), and x's
// scalar takes position 2, so the roots in input order are {2, 1}. The batch drops the reference
// it was handed, leaving x's own as the only one.
TEST(CompileBatch, WorkedExample) {
  SymbolicCoeff x = SymbolicCoeff::from_scalar(2.0);
  SymbolicCoeff y(Node::cos(0, Node::scalar(3.0)));
  const CompiledBatch b = SymbolicCoeff::compile_batch({x, y});
  ASSERT_EQ(b.tape.ops.size(), 3u);
  EXPECT_EQ(b.tape.ops[0], CompiledOp::scalar(3.0));
  EXPECT_EQ(b.tape.ops[1], CompiledOp::cos(0, 0));
  EXPECT_EQ(b.tape.ops[2], CompiledOp::scalar(2.0));
  EXPECT_EQ(b.roots, (std::vector<uint64_t>{2, 1}));
  // The references handed over are released.
  EXPECT_EQ(x.root()->ref_count(), 1u);
}

TEST(CompileBatch, SharingByIdentity) {
  // An empty batch gives an empty tape, and empty coefficients emit nothing and both map to
  // kZeroRoot.
  EXPECT_TRUE(SymbolicCoeff::compile_batch({}).tape.ops.empty());
  const CompiledBatch zeros = SymbolicCoeff::compile_batch({SymbolicCoeff(), SymbolicCoeff()});
  EXPECT_TRUE(zeros.tape.ops.empty());
  EXPECT_EQ(zeros.roots, (std::vector<uint64_t>{kZeroRoot, kZeroRoot}));
  // Same node: one graph, one root; equal contents in two nodes: two instructions.
  const NodeRef c = Node::cos(1, Node::scalar(1.0));
  // One NodeRef given twice compiles once (scalar plus cos, 2 instructions) with equal roots,
  // while two separately built scalars of 1.0 still give 2 instructions.
  const CompiledBatch same = SymbolicCoeff::compile_batch({SymbolicCoeff(c), SymbolicCoeff(c)});
  EXPECT_EQ(same.tape.ops.size(), 2u);
  EXPECT_EQ(same.roots[0], same.roots[1]);
  EXPECT_EQ(SymbolicCoeff::compile_batch({SymbolicCoeff::from_scalar(1.0), SymbolicCoeff::from_scalar(1.0)}).tape.ops.size(), 2u);
  // Add(x, x): x once, and twice its monomials.
  const NodeRef x = Node::add(Node::scalar(1.0), Node::scalar(2.0));
  // The scalars sit at 0 and 1, x at 2 and the outer add(2, 2) at 3; x has 2 monomials, so the
  // outer add counts 2 + 2 = 4.
  const CompiledBatch twice = SymbolicCoeff::compile_batch({SymbolicCoeff(Node::add(x, x))});
  ASSERT_EQ(twice.tape.ops.size(), 4u);
  EXPECT_EQ(twice.tape.ops[3], CompiledOp::add(2, 2));
  EXPECT_TRUE(twice.tape.monomial_counts()[3] == 4);
  // A node shared below two roots: one instruction used by both.
  const CompiledBatch below = SymbolicCoeff::compile_batch({SymbolicCoeff(Node::sin(0, c)), SymbolicCoeff(Node::scale(2, c))});
  EXPECT_EQ(below.tape.ops.size(), 4u);
}

// A root that is also a node inside another root of the same batch makes compilation throw
// InternalFailure.
TEST(CompileBatch, RootBelowAnotherRootIsABrokenInvariant) {
  const NodeRef inner = Node::scalar(1.0);
  EXPECT_THROW(SymbolicCoeff::compile_batch({SymbolicCoeff(inner), SymbolicCoeff(Node::add(Node::scalar(2.0), inner))}),
               InternalFailure);
}

TEST(CompiledCoeff, MergeAndConcat) {
  CompiledCoeff a{{CompiledOp::scalar(1), CompiledOp::cos(0, 0), CompiledOp::add(0, 1)}};
  CompiledCoeff b{{CompiledOp::scalar(2), CompiledOp::scale(-1, 0)}};
  CompiledCoeff c{{CompiledOp::scalar(5), CompiledOp::sin(7, 0)}};
  // Shards are appended with each operand raised by its shard's start. a fills 0..2 and the empty
  // shard adds nothing, so c starts at 3 (offsets {0, 3, 3}). c's sin(7, 0) therefore becomes
  // sin(7, 3), while the parameter and scalar values stay as they were.
  auto [merged, offsets] = CompiledCoeff::merge_shards({a, CompiledCoeff{}, c});
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 3, 3}));
  ASSERT_EQ(merged.ops.size(), 5u);
  EXPECT_EQ(merged.ops[2], CompiledOp::add(0, 1));
  EXPECT_EQ(merged.ops[3], CompiledOp::scalar(5));
  EXPECT_EQ(merged.ops[4], CompiledOp::sin(7, 3));
  EXPECT_EQ(shift_op(CompiledOp::scale(-1, 0), 9), CompiledOp::scale(-1, 9));
  auto [empty, none] = CompiledCoeff::merge_shards({});
  EXPECT_TRUE(empty.ops.empty() && none.empty());
  // concat appends without shifting, so b's scale at position 4 still reads position 0.
  CompiledCoeff joined = CompiledCoeff::concat({a, b});
  EXPECT_EQ(joined.ops[4], CompiledOp::scale(-1, 0));  // operands unchanged
  try {
    (void)shift_op(CompiledOp::add(5, ~uint64_t{0} - 2), 3);
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(),
                 "compiled tape operand index overflowed usize while merging shards (index 18446744073709551613 + shard "
                 "offset 3)");
  }
}

TEST(CompiledCoeff, EvaluateIntoResizesAndChecks) {
  const CompiledCoeff t{{CompiledOp::scalar(1.0), CompiledOp::cos(0, 0)}};
  std::vector<double> out(7, 9.0);
  // An output of 7 entries is resized to the tape's 2 values.
  t.evaluate_into(lut_of({0.5}), out);
  EXPECT_EQ(out, (std::vector<double>{1.0, std::cos(0.5)}));
  CompiledCoeff{}.evaluate_into({}, out);
  EXPECT_TRUE(out.empty());
  // An empty table lacks parameter 0's entries; add(0, 2) reads past a 2-instruction tape, so
  // evaluation and counting both throw.
  EXPECT_THROW(t.evaluate_all({}), InternalFailure);  // table too short for parameter 0
  const CompiledCoeff beyond{{CompiledOp::scalar(1.0), CompiledOp::add(0, 2)}};
  EXPECT_THROW(beyond.evaluate_all({}), InternalFailure);
  EXPECT_THROW(beyond.monomial_counts(), InternalFailure);
  EXPECT_EQ(t.params_needed(), 1u);
  // The count is the highest parameter plus one, so sin of parameter 9 needs 10.
  EXPECT_EQ(CompiledCoeff{{CompiledOp::sin(9, 0)}}.params_needed(), 10u);
}

TEST(CompiledCoeff, MonomialCountsSaturate) {
  CompiledCoeff t{{CompiledOp::scalar(0.0)}};
  // Each add(i, i) doubles position i, so position k counts 2^k. Position 127 holds 2^127; 2^128
  // does not fit, so position 128 onward stays at kMaxCount.
  for (uint64_t i = 0; i < 130; ++i) t.ops.push_back(CompiledOp::add(i, i));
  const auto counts = t.monomial_counts();
  EXPECT_TRUE(counts[0] == 1);
  EXPECT_TRUE(counts[127] == u128{1} << 127);
  EXPECT_TRUE(counts[128] == kMaxCount);
  EXPECT_TRUE(counts[130] == kMaxCount);
}

// Random graphs, some simplified, compiled in one batch: every root's tape value equals the
// direct recursive value, and every instruction's count the node's count.
TEST(CompiledCoeff, RandomGraphsEvaluateLikeTheirNodes) {
  // A fixed seed makes the trials repeatable.
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> angle(-3.0, 3.0);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<SymbolicCoeff> coeffs;
    for (int i = 0; i < 6; ++i) coeffs.emplace_back(random_graph(rng, 3 + static_cast<int>(rng() % 30), 4));
    coeffs.emplace_back();
    // Odd trials simplify first, so simplified graphs are compiled too.
    if (trial % 2) simplify_batch(coeffs);
    // A copy is kept because compile_batch consumes the vector it is given.
    const std::vector<SymbolicCoeff> kept = coeffs;
    const CompiledBatch b = SymbolicCoeff::compile_batch(std::move(coeffs));
    for (size_t i = 0; i < b.tape.ops.size(); ++i) {
      const CompiledOp& op = b.tape.ops[i];
      // Every operand must precede its reader; scalars have none, and only Add has a second
      // operand.
      if (op.tag != OpTag::Scalar) {
        EXPECT_LT(op.a, i);
      }
      if (op.tag == OpTag::Add) {
        EXPECT_LT(op.b, i);
      }
    }
    const std::vector<double> theta = {angle(rng), angle(rng), angle(rng), angle(rng)};
    const std::vector<double> values = b.tape.evaluate_all(lut_of(theta));
    const std::vector<u128> counts = b.tape.monomial_counts();
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].is_empty()) {
        EXPECT_EQ(b.roots[i], kZeroRoot);
        continue;
      }
      const double want = value_of(*kept[i].root(), theta);
      // The tolerance is relative, 1e-12 times max(1, |want|).
      EXPECT_NEAR(values[b.roots[i]], want, 1e-12 * std::max(1.0, std::fabs(want)));
      EXPECT_TRUE(counts[b.roots[i]] == kept[i].root()->count());
    }
  }
}

}  // namespace
}  // namespace quivex
