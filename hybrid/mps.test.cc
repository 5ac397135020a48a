/*
 * Tests the MPS shape checks and contractions. Shape cases build zero tensors and compare the
 * exact refusal message. The environment tests build random states from fixed seeds and compare
 * the norm and every left and right environment against brute-force sums over all basis
 * configurations. A single-site case checks by hand that an operator enters the transfer on the
 * ket side only.
 */
#include "hybrid/mps.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "hybrid/mps_test_util.h"

namespace quivex {
namespace {

using testing_support::random_tensors;
using testing_support::slice;

// The data has the right length, so only the Mps checks, not MpsTensor's length check, can refuse
// these shapes.
MpsTensor zeros(size_t chi_l, size_t phys, size_t chi_r) {
  return MpsTensor(std::vector<Complex>(chi_l * phys * chi_r), chi_l, phys, chi_r);
}

// Each case holds one (chi_l, phys, chi_r) per site and the exact message of the first check that
// fails.
struct ShapeCase {
  std::vector<std::tuple<size_t, size_t, size_t>> shapes;
  std::string message;
};

class MpsShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(MpsShapes, FirstFailedCheckNamesTheProblem) {
  std::vector<MpsTensor> tensors;
  for (auto [l, p, r] : GetParam().shapes) tensors.push_back(zeros(l, p, r));
  // FAIL reports a list that was accepted; an exception of another type escapes the catch and also
  // fails the test.
  try {
    Mps mps(std::move(tensors));
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Value);
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// There are seven cases, and several hold more than one fault, which fixes the order of the
// checks.
INSTANTIATE_TEST_SUITE_P(
    Checks, MpsShapes,
    ::testing::Values(
        ShapeCase{{}, "Mps must have at least one site"},
        ShapeCase{{{2, 2, 1}}, "left boundary bond must be 1, got 2"},
        // The outer bonds are checked before any physical dimension or inner bond.
        ShapeCase{{{1, 3, 2}, {3, 2, 4}}, "right boundary bond must be 1, got 4"},
        ShapeCase{{{1, 3, 1}}, "site 0 has physical dimension 3, expected 2"},
        // Site by site: site 0's bond before site 1's physical dimension.
        ShapeCase{{{1, 2, 2}, {3, 4, 1}}, "bond mismatch between site 0 (chi_r=2) and site 1 (chi_l=3)"},
        ShapeCase{{{1, 2, 2}, {2, 4, 3}, {2, 2, 1}}, "site 1 has physical dimension 4, expected 2"},
        ShapeCase{{{1, 2, 2}, {2, 2, 3}, {2, 2, 1}},
                  "bond mismatch between site 1 (chi_r=3) and site 2 (chi_l=2)"}));

TEST(MpsTensor, RefusesDataOfTheWrongLength) {
  // 1·2·1 = 2 elements are needed, so 3 elements give InternalFailure, not a Value error.
  EXPECT_THROW(MpsTensor(std::vector<Complex>(3), 1, 2, 1), InternalFailure);
  const MpsTensor t({1, 2, 3, 4, 5, 6}, 1, 2, 3);
  // Row-major offsets: at(0,1,0) is (0·2 + 1)·3 + 0 = 3, the fourth element, and at(0,0,2) is
  // offset 2, the third.
  EXPECT_EQ(t.at(0, 1, 0), Complex(4));
  EXPECT_EQ(t.at(0, 0, 2), Complex(3));
}

// l[k][a][a'] = sum over s_0..s_{k-1} of v[a] conj(v[a']) with v = A_0[s_0] ... A_{k-1}[s_{k-1}],
// and r[k] likewise from the suffix products w = A_k[s_k] ... A_{n-1}[s_{n-1}].
Eigen::MatrixXcd dense_left(const Mps& mps, size_t k) {
  const size_t dim = k < mps.n_sites() ? mps.tensor(k).chi_l() : 1;
  Eigen::MatrixXcd out = Eigen::MatrixXcd::Zero(dim, dim);
  // Each j in 0 .. 2^k - 1 takes s_q from bit q of j; for k = 0 the single pass leaves [1],
  // matching l[0].
  for (size_t j = 0; j < (size_t{1} << k); ++j) {
    Eigen::MatrixXcd v = Eigen::MatrixXcd::Identity(1, 1);
    for (size_t q = 0; q < k; ++q) v = v * slice(mps.tensor(q), (j >> q) & 1);
    // v is a row vector, so v^T · conj(v) is an outer product with the ket index on the row, as
    // the environments store it.
    out += v.transpose() * v.conjugate();
  }
  return out;
}

Eigen::MatrixXcd dense_right(const Mps& mps, size_t k) {
  const size_t n = mps.n_sites();
  const size_t dim = k < n ? mps.tensor(k).chi_l() : 1;
  Eigen::MatrixXcd out = Eigen::MatrixXcd::Zero(dim, dim);
  for (size_t j = 0; j < (size_t{1} << (n - k)); ++j) {
    // w starts as the dim x dim identity and ends dim x 1 because the right outer bond is 1; w ·
    // w^adjoint puts the ket on the row, and k = n gives [1].
    Eigen::MatrixXcd w = Eigen::MatrixXcd::Identity(dim, dim);
    for (size_t q = k; q < n; ++q) w = w * slice(mps.tensor(q), (j >> (q - k)) & 1);
    out += w * w.adjoint();
  }
  return out;
}

void expect_matrix(const std::vector<Complex>& flat, const Eigen::MatrixXcd& want, double tol) {
  ASSERT_EQ(flat.size(), static_cast<size_t>(want.size()));
  for (Eigen::Index a = 0; a < want.rows(); ++a)
    for (Eigen::Index b = 0; b < want.cols(); ++b) {
      const Complex got = flat[static_cast<size_t>(a * want.cols() + b)];
      // flat is read row-major against the dense matrix, element by element, with an absolute
      // tolerance.
      EXPECT_NEAR(std::abs(got - want(a, b)), 0.0, tol) << "element " << a << "," << b;
    }
}

class EnvironmentCuts : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(EnvironmentCuts, MatchDenseContractionAtEveryCut) {
  const auto [bond, n] = GetParam();
  // The seed bond·100 + n gives each case its own fixed state, so a failure can be reproduced.
  std::mt19937_64 rng(bond * 100 + n);
  const Mps mps(random_tensors(rng, n, bond));
  const Environments env = build_environments(mps);
  ASSERT_EQ(env.l.size(), n + 1);
  ASSERT_EQ(env.r.size(), n + 1);
  // The random tensors are not normalised, so the tolerances scale with this brute-force norm of
  // all 2^n amplitudes.
  const Complex norm = testing_support::dense_state(mps).squaredNorm();
  EXPECT_NEAR(std::abs(norm_squared(env) - norm), 0.0, 1e-9 * std::abs(norm));
  for (size_t k = 0; k <= n; ++k) {
    SCOPED_TRACE("cut " + std::to_string(k));
    expect_matrix(env.l[k], dense_left(mps, k), 1e-9 * std::abs(norm));
    expect_matrix(env.r[k], dense_right(mps, k), 1e-9 * std::abs(norm));
  }
}

// This makes 12 cases; bond 1 gives product states, and n = 1 a single site with only outer bonds.
INSTANTIATE_TEST_SUITE_P(BondsAndSites, EnvironmentCuts,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(1, 2, 5, 8)));

TEST(Transfer, OperatorActsOnTheKetSideOnly) {
  // One site (a0, a1): the transfer with O gives <psi|O|psi> = sum conj(a_s) O[s][s'] a_s'.
  const Complex a0(0.3, -1.1), a1(-0.7, 0.4);
  const MpsTensor t({a0, a1}, 1, 2, 1);
  const SiteMatrix op = {Complex(1, 2), Complex(3, -1), Complex(0, 5), Complex(-2, 0.5)};
  // With environment [1] and a 1 x 2 x 1 tensor, the single result element is the whole sum.
  const std::vector<Complex> e = apply_transfer(std::vector<Complex>{1.0}, 1, t, &op);
  ASSERT_EQ(e.size(), 1u);
  const Complex want = std::conj(a0) * (op[0] * a0 + op[1] * a1) + std::conj(a1) * (op[2] * a0 + op[3] * a1);
  EXPECT_NEAR(std::abs(e[0] - want), 0.0, 1e-12);
  // Two elements are not 1 x 1, so check_square stops the call before any product.
  EXPECT_THROW(apply_transfer(std::vector<Complex>{1.0, 0.0}, 1, t, nullptr), InternalFailure);
}

}  // namespace
}  // namespace quivex
