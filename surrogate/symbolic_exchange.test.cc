// Symbolic coefficients through the partitioned term sum's own scan and absorb: the symbolic
// observable, evaluated at the angles, is the numeric one rotated by those angles.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/engine/partitioned_term_sum.h"
#include "core/engine/partitioned_term_sum_test_util.h"
#include "surrogate/compiled_coeff.h"
#include "surrogate/simplify.h"
#include "surrogate/symbolic_coeff.h"
#include "surrogate/symbolic_test_util.h"

namespace quivex {
namespace {

using namespace testing_util;

struct Gate {
  BasisString<1> gen;
  double sign;
  std::optional<uint32_t> param;  // symbolic in this parameter, else numeric
  double angle;                   // numeric angle
};

// The symbolic coefficient of every key, evaluated at theta through one compiled tape.
template <class I>
RefMap<double, 1> evaluated(const PartitionedTermSum<SymbolicCoeff, I, 1>& s, const std::vector<double>& theta) {
  std::vector<SymbolicCoeff> coeffs;
  std::vector<BasisString<1>> keys;
  for (const auto& p : s.partitions) {
    for (size_t r = 0; r < p.store.len; ++r) {
      keys.push_back(p.store.row(r));
      coeffs.push_back(p.coeffs[r]);
    }
  }
  const CompiledBatch b = SymbolicCoeff::compile_batch(std::move(coeffs));
  std::vector<double> lut;
  for (double t : theta) {
    lut.push_back(std::cos(t));
    lut.push_back(std::sin(t));
  }
  const std::vector<double> v = b.tape.evaluate_all(lut);
  RefMap<double, 1> out;
  for (size_t i = 0; i < keys.size(); ++i) out.emplace(keys[i], b.roots[i] == kZeroRoot ? 0.0 : v[b.roots[i]]);
  return out;
}

template <class A>
void check_rotations(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const size_t n_units = 4;
  const std::vector<size_t> units = {0, 1, 2, 3};
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::vector<std::pair<BasisString<1>, double>> terms;
  RefMap<double, 1> seen;
  for (int i = 0; i < 12; ++i) {
    const auto k = random_term_key<A, 1>(rng, units);
    const double c = uni(rng);
    if (seen.emplace(k, c).second) terms.emplace_back(k, c);
  }
  std::vector<Gate> gates;
  for (int g = 0; g < 7; ++g) {
    BasisString<1> gen{};
    while (gen == BasisString<1>{}) gen = random_term_key<A, 1>(rng, units);
    const bool symbolic = g % 3 != 2;
    gates.push_back({gen, rng() % 2 ? 1.0 : -1.0, symbolic ? std::optional<uint32_t>(rng() % 3) : std::nullopt,
                     2.0 * uni(rng)});
  }
  for (const size_t n : {size_t{1}, size_t{2}, size_t{4}}) {
    SCOPED_TRACE(testing::Message() << "partitions " << n);
    auto sym = std::make_unique<Sum<SymbolicCoeff, 1>>(n_units, n, 2);
    for (const auto& [k, c] : terms) ASSERT_TRUE(sym->add(k, CoeffRepr<SymbolicCoeff>::from_real(c)));
    for (const Gate& g : gates) {
      const auto ctx = A::make_signed_gen_context(g.gen, g.sign);
      const GateParam param = g.param ? GateParam::symbolic(*g.param) : GateParam::numeric(g.angle);
      ASSERT_TRUE(pool_of(n).install([&] { return sym->template apply_exchange<A>(ctx, param, EmitCutoff::none()); }));
      // Every routed child's node is still held by its outbox entry and reached from the
      // row that absorbed it.
      for (const auto& row : sym->outboxes) {
        for (size_t dst = 0; dst < row.size(); ++dst) {
          for (const auto& e : row[dst]) {
            if (e.coeff.is_empty()) continue;
            EXPECT_GE(e.coeff.root()->ref_count(), 2u);
            const auto& part = sym->partitions[dst];
            const auto r = part.store.find_with_hash(e.key, e.hash);
            ASSERT_TRUE(r.has_value());
            EXPECT_TRUE(symbolic_testing::reaches(part.coeffs[*r].root().get(), e.coeff.root().get()));
          }
        }
      }
    }
    // The observable's monomial total is the sum of its coefficients' counts.
    u128 total = 0;
    for (const auto& p : sym->partitions) {
      for (const SymbolicCoeff& c : p.coeffs) total += c.monomial_count();
    }
    EXPECT_TRUE(pool_of(n).install([&] { return sym->sum_coeffs([](const SymbolicCoeff& c) { return c.monomial_count(); }); }) ==
                total);
    for (int trial = 0; trial < 3; ++trial) {
      const std::vector<double> theta = {3 * uni(rng), 3 * uni(rng), 3 * uni(rng)};
      auto num = std::make_unique<Sum<double, 1>>(n_units, n, 2);
      for (const auto& [k, c] : terms) ASSERT_TRUE(num->add(k, c));
      for (const Gate& g : gates) {
        const auto ctx = A::make_signed_gen_context(g.gen, g.sign);
        const double angle = g.param ? theta[*g.param] : g.angle;
        ASSERT_TRUE(pool_of(n).install([&] { return num->template apply_exchange<A>(ctx, angle, EmitCutoff::none()); }));
      }
      const RefMap<double, 1> want = as_map(*num);
      const RefMap<double, 1> got = evaluated(*sym, theta);
      ASSERT_EQ(got.size(), want.size());
      for (auto g = got.begin(), w = want.begin(); w != want.end(); ++g, ++w) {
        EXPECT_TRUE(g->first == w->first);
        EXPECT_NEAR(g->second, w->second, 1e-12);
      }
      // Simplification across the container keeps every value.
      if (trial == 0) {
        pool_of(n).install([&] { sym->with_coeffs_mut([](std::span<SymbolicCoeff> c) { simplify_sharded(c, 2); }); });
        const RefMap<double, 1> again = evaluated(*sym, theta);
        for (auto g = again.begin(), w = want.begin(); w != want.end(); ++g, ++w) EXPECT_NEAR(g->second, w->second, 1e-12);
      }
    }
  }
}

TEST(SymbolicExchange, PauliRotationsMatchNumeric) { check_rotations<PauliAlgebra>(21); }
TEST(SymbolicExchange, MajoranaRotationsMatchNumeric) { check_rotations<MajoranaAlgebra>(22); }

// A held-back child is the complete product branch: a claim releases that very node, with
// no phase applied and no node built.
TEST(SymbolicExchange, HeldBackChildrenAreReleasedUnchanged) {
  auto sum = std::make_unique<Sum<SymbolicCoeff, 1>>(2, 1, 2);
  // Z and Y under generator X are each other's children; the kernel admits only the child
  // on Y, so row Y is hit and releases its held-back child on Z through the claim.
  const BasisString<1> y = pauli_key<1>("Y");
  ASSERT_TRUE(sum->add(pauli_key<1>("Z"), SymbolicCoeff::from_scalar(1.0)));
  ASSERT_TRUE(sum->add(y, SymbolicCoeff::from_scalar(2.0)));
  ASSERT_TRUE(sum->add(pauli_key<1>("IZ"), SymbolicCoeff()));
  auto verdict = [y](const TermView& t, double mag) { return mag == 0.0 && t.words[0] == y.words[0]; };
  EmitCutoff cutoff;
  cutoff.term = std::make_shared<RecordingKernel<decltype(verdict)>>(verdict);
  const auto ctx = PauliAlgebra::make_gen_context(pauli_key<1>("X"));
  ASSERT_TRUE(sum->apply_exchange<PauliAlgebra>(ctx, GateParam::symbolic(0), cutoff));
  const auto& part = sum->partitions[0];
  EXPECT_EQ(part.store.len, 3u);
  EXPECT_FALSE(part.pending_needs_phase);
  ASSERT_EQ(part.pending_vals.size(), 1u);
  const auto& rescue = sum->rescue_outboxes[0][0];
  ASSERT_EQ(rescue.size(), 1u);
  // The released node itself was moved on into row Z, after its cos branch.
  EXPECT_TRUE(rescue[0].coeff.is_empty());
  ASSERT_EQ(part.coeffs[0].root()->kind(), NodeKind::Add);
  EXPECT_EQ(part.coeffs[0].root()->second(), part.pending_vals[0].root().get());
  const RefMap<double, 1> got = evaluated(*sum, {0.7});
  // X·Z = -iY sends +sin onto Y, X·Y = iZ sends -sin onto Z.
  EXPECT_NEAR(got.at(pauli_key<1>("Z")), std::cos(0.7) - 2.0 * std::sin(0.7), 1e-15);
  EXPECT_NEAR(got.at(y), 2.0 * std::cos(0.7) + std::sin(0.7), 1e-15);
  EXPECT_TRUE(part.coeffs[2].is_empty());
}

}  // namespace
}  // namespace quivex
