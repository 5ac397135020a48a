/*
 * Checks SurrogateModel's evaluation, lookup table and monomial counts. The cases cover empty and
 * zero-root sums, where the sign of zero shows which terms were added. They also cover a root
 * shared by several terms, roots past the tape end that must throw, and a count that saturates. A
 * large random model is then run on pools of different sizes to check that batch values repeat bit
 * for bit and agree with single evaluation.
 */
#include "surrogate/surrogate_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"
#include "surrogate/symbolic_test_util.h"
#include "tests/cpp/pools.h"

namespace quivex {
namespace {

using namespace symbolic_testing;
using testing_support::pool_of;

TEST(SurrogateModel, SmallModels) {
  const SurrogateModel empty{{}, {}, 2};
  // With no terms the sum stays at its start of -0.0: the sign bit is set, yet it compares equal
  // to 0.0.
  EXPECT_TRUE(std::signbit(empty.evaluate({0.1, 0.2})));
  EXPECT_EQ(empty.evaluate({0.1, 0.2}), 0.0);
  const auto batch = empty.evaluate_batch({{0.1, 0.2}, {}});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_TRUE(std::signbit(batch[0]) && std::signbit(batch[1]));
  EXPECT_TRUE(empty.n_monomials() == 0);
  EXPECT_TRUE(empty.evaluate_batch({}).empty());

  const SurrogateModel zeros{{{1.0, kZeroRoot}, {-2.0, kZeroRoot}}, {}, 0};
  // Each zero-root term adds +0.0, and -0.0 + 0.0 gives +0.0, so the sign bit clears.
  EXPECT_FALSE(std::signbit(zeros.evaluate({})));
  EXPECT_FALSE(std::signbit(zeros.evaluate_batch({{}})[0]));

  const SurrogateModel cos{{{1.0, 1}}, CompiledCoeff{{CompiledOp::scalar(1.0), CompiledOp::cos(0, 0)}}, 1};
  EXPECT_EQ(cos.evaluate({0.7}), std::cos(0.7));
  EXPECT_TRUE(cos.n_monomials() == 1);
  // Longer vectors only feed higher parameter indices.
  EXPECT_EQ(cos.evaluate_batch({{0.7, 5.0}})[0], cos.evaluate_batch({{0.7}})[0]);

  const CompiledCoeff three{{CompiledOp::scalar(1.0), CompiledOp::scalar(2.0), CompiledOp::add(0, 1),
                             CompiledOp::add(2, 0)}};
  // Op 2 is 1 + 2 and op 3 is (1 + 2) + 1 = 4, with three monomials. Each term counts the shared
  // root, giving 3 + 3 = 6, and the value is 1·4 + 0.5·4.
  const SurrogateModel shared{{{1.0, 3}, {0.5, 3}}, three, 0};
  EXPECT_TRUE(shared.n_monomials() == 6);
  EXPECT_EQ(shared.evaluate({}), 4.0 + 2.0);

  // Root 1 lies past a one-instruction tape, so all three reads hit the range check.
  const SurrogateModel beyond{{{1.0, 1}}, CompiledCoeff{{CompiledOp::scalar(1.0)}}, 0};
  EXPECT_THROW(beyond.evaluate({}), InternalFailure);
  EXPECT_THROW(beyond.evaluate_batch({{}}), InternalFailure);
  EXPECT_THROW(beyond.n_monomials(), InternalFailure);
}

TEST(SurrogateModel, LookupTable) {
  const std::vector<double> lut = SurrogateModel::make_lut({0.3, -1.0});
  ASSERT_EQ(lut.size(), 4u);
  double s, c;
  ::sincos(-1.0, &s, &c);
  // Parameter 1 fills slots 2 (cos) and 3 (sin).
  EXPECT_EQ(lut[2], c);
  EXPECT_EQ(lut[3], s);
}

TEST(SurrogateModel, MonomialTotalSaturates) {
  CompiledCoeff t{{CompiledOp::scalar(1.0)}};
  // Each add(i, i) doubles its operand's count, so op 127 holds 2^127. Two terms already reach
  // 2^128, which overflows, so the total saturates.
  for (uint64_t i = 0; i < 127; ++i) t.ops.push_back(CompiledOp::add(i, i));
  const SurrogateModel m{{{1.0, 127}, {1.0, 127}, {1.0, 127}}, t, 0};
  EXPECT_TRUE(m.n_monomials() == kMaxCount);
}

SurrogateModel random_model(uint64_t seed, size_t n_terms, uint32_t n_params) {
  std::mt19937_64 rng(seed);
  std::vector<SymbolicCoeff> coeffs;
  for (size_t i = 0; i < n_terms; ++i) {
    // Every 17th coefficient is an empty NodeRef, mixing empty coefficients into the batch.
    coeffs.emplace_back(i % 17 == 0 ? NodeRef() : random_graph(rng, 4 + static_cast<int>(rng() % 20), n_params));
  }
  CompiledBatch b = SymbolicCoeff::compile_batch(std::move(coeffs));
  SurrogateModel m{{}, std::move(b.tape), n_params};
  std::uniform_real_distribution<double> w(-1.0, 1.0);
  for (const uint64_t r : b.roots) m.terms.push_back(SurrogateTerm{w(rng), r});
  return m;
}

// Each batch entry is evaluate of its row (to rounding: the sums are grouped differently)
// and exactly the same on every pool.
TEST(SurrogateModel, BatchMatchesSingleEvaluation) {
  const SurrogateModel m = random_model(9, 3000, 5);
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  std::vector<std::vector<double>> sets(40);
  for (auto& s : sets) {
    for (int p = 0; p < 5; ++p) s.push_back(angle(rng));
  }
  const auto reference = pool_of(1).install([&] { return m.evaluate_batch(sets); });
  for (const size_t threads : {size_t{1}, size_t{8}}) {
    const auto batch = pool_of(threads).install([&] { return m.evaluate_batch(sets); });
    for (size_t i = 0; i < sets.size(); ++i) {
      // Each set is summed alone in term order, so the result matches the one-thread reference bit
      // for bit.
      EXPECT_EQ(std::bit_cast<uint64_t>(batch[i]), std::bit_cast<uint64_t>(reference[i]));
      const double single = pool_of(threads).install([&] { return m.evaluate(sets[i]); });
      // evaluate groups its parallel sum differently, so it agrees only to rounding.
      EXPECT_NEAR(batch[i], single, 1e-9 * std::max(1.0, std::fabs(single)));
    }
  }
  // Nested use from several threads of one pool at once.
  std::vector<double> nested(8);
  // Calls from inside pool workers; each worker thread borrows its own scratch list.
  pool_of(8).parallel_for(nested.size(), [&](size_t i) { nested[i] = m.evaluate_batch({sets[i]})[0]; });
  for (size_t i = 0; i < nested.size(); ++i) EXPECT_EQ(nested[i], reference[i]);
}

}  // namespace
}  // namespace quivex
