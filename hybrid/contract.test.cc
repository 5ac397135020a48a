/*
 * Checks the Pauli-sum contraction against dense linear algebra. The Sum helper writes Pauli
 * strings into a 64-unit TermStore and keeps the strings as well. That lets dense_sum rebuild each
 * term as a Kronecker product and take <psi|P|psi> of the dense state. The tests cover the signed
 * zeros of the Pauli matrices, site decoding with truncation to the state's length, and
 * single-site Bloch components. They also cover random states and sums across bond dimensions and
 * lengths, the switch to parallel summation at kParallelTerms, and the NaN for a zero-norm state.
 */
#include "hybrid/contract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/engine/thread_pool.h"
#include "hybrid/mps_test_util.h"
#include "tests/cpp/dense.h"

namespace quivex {
namespace {

using testing_support::random_tensors;

// A Pauli sum in the sparse-row layout with plane span 64 (qubits up to 63), written as
// strings of 'I', 'X', 'Y', 'Z' with character k on qubit k.
struct Sum {
  // 64 units give a one-word stride, so the Z plane starts at 64, as decoded() assumes.
  TermStore<double> store{64};
  std::vector<std::string> strings;

  // All X-plane positions are pushed before the Z-plane ones, each run in qubit order, so the list
  // ascends as the store expects; e.g. XIZY gives {0, 3, 66, 67}. Strings longer than 64
  // characters would cross the plane boundary.
  void add(const std::string& p, double c) {
    std::vector<uint32_t> positions;
    for (size_t q = 0; q < p.size(); ++q)
      if (p[q] == 'X' || p[q] == 'Y') positions.push_back(static_cast<uint32_t>(q));
    for (size_t q = 0; q < p.size(); ++q)
      if (p[q] == 'Z' || p[q] == 'Y') positions.push_back(static_cast<uint32_t>(64 + q));
    store.push_positions(positions, c);
    strings.push_back(p);
  }
};

Sum random_sum(std::mt19937_64& rng, size_t n_terms, size_t n_chars) {
  std::uniform_int_distribution<int> op(0, 3);
  std::uniform_real_distribution<double> coeff(-1.0, 1.0);
  Sum sum;
  for (size_t t = 0; t < n_terms; ++t) {
    std::string p(n_chars, 'I');
    // Each character is drawn uniformly from I, X, Y and Z.
    for (char& ch : p) ch = "IXYZ"[op(rng)];
    sum.add(p, coeff(rng));
  }
  return sum;
}

// sum_i c_i <psi|P_i|psi> from dense matrices; characters beyond the state are dropped.
Complex dense_sum(const Sum& sum, const Eigen::VectorXcd& psi, size_t n) {
  Complex s = 0.0;
  for (size_t t = 0; t < sum.store.len(); ++t) {
    Eigen::MatrixXcd m = Eigen::MatrixXcd::Identity(1, 1);
    // Building from the last qubit down makes qubit 0 the rightmost factor, and only the first n
    // characters are used, so extra characters act as the identity.
    for (size_t q = n; q-- > 0;) m = testing_support::kron(m, testing_support::single(sum.strings[t][q]));
    // Eigen's dot conjugates its first argument, which gives the unnormalised <psi|P|psi>.
    s += sum.store.coeff(t) * psi.dot(m * psi);
  }
  return s;
}

std::string decoded(const Sum& sum, size_t row, size_t n_sites) {
  std::vector<SiteOp> ops;
  decode_sites(sum.store.row_positions(row), 64, n_sites, ops);
  std::string out;
  // Each op prints as its site followed by its letter, e.g. 0X2Z3Y.
  for (const SiteOp& o : ops) out += std::to_string(o.site) + "XYZ"[static_cast<int>(o.op)];
  return out;
}

TEST(PauliMatrix, EntriesCarryTheirSignedZeros) {
  const SiteMatrix& y = pauli_matrix(PauliOp::Y);
  EXPECT_EQ(y[1], Complex(0.0, -1.0));
  // The sign bits are checked separately because == treats -0.0 and 0.0 as equal.
  EXPECT_TRUE(std::signbit(y[1].real()));
  EXPECT_EQ(y[2], Complex(0.0, 1.0));
  const SiteMatrix& z = pauli_matrix(PauliOp::Z);
  EXPECT_EQ(z[3], Complex(-1.0, 0.0));
  EXPECT_TRUE(std::signbit(z[3].imag()));
  EXPECT_EQ(pauli_matrix(PauliOp::X)[1], Complex(1.0, 0.0));
  EXPECT_EQ(pauli_matrix(PauliOp::X)[0], Complex(0.0, 0.0));
}

TEST(DecodeSites, MergesPlanesAndDropsQubitsBeyondTheState) {
  Sum sum;
  sum.add("XIZY", 1);
  sum.add("IIII", 1);
  sum.add("ZZXXY", 1);  // qubit 4 lies beyond a 4-site state
  sum.add("IIIIZ", 1);
  EXPECT_EQ(decoded(sum, 0, 4), "0X2Z3Y");
  EXPECT_EQ(decoded(sum, 1, 4), "");
  EXPECT_EQ(decoded(sum, 2, 4), "0Z1Z2X3X");
  // With five sites the Y on qubit 4 survives; with four it is dropped, and a row holding only
  // that qubit decodes empty.
  EXPECT_EQ(decoded(sum, 2, 5), "0Z1Z2X3X4Y");
  EXPECT_EQ(decoded(sum, 3, 4), "");
}

TEST(WindowExpectation, OneSiteStateGivesTheBlochComponents) {
  const Complex a0(0.6, 0.2), a1(-0.3, 0.7);
  // A single site with bond dimensions 1 and amplitudes a0 and a1.
  const Mps mps({MpsTensor({a0, a1}, 1, 2, 1)});
  const Environments env = build_environments(mps);
  const double norm = std::norm(a0) + std::norm(a1);
  const Complex cross = std::conj(a0) * a1;
  // Each is divided by the norm: <Z> = |a0|^2 - |a1|^2, <X> = 2 Re(conj(a0) a1), <Y> = 2
  // Im(conj(a0) a1).
  const std::vector<std::pair<PauliOp, double>> cases = {
      {PauliOp::Z, (std::norm(a0) - std::norm(a1)) / norm},
      {PauliOp::X, 2 * cross.real() / norm},
      {PauliOp::Y, 2 * cross.imag() / norm},
  };
  WindowScratch scratch;
  for (auto [op, want] : cases) {
    const std::vector<SiteOp> term = {{0, op}};
    const Complex v = window_expectation(term, mps, env, scratch);
    EXPECT_NEAR(normalised_real(v, norm_squared(env)), want, 1e-14);
  }
  // The empty term returns the unnormalised norm.
  EXPECT_NEAR(std::abs(window_expectation({}, mps, env, scratch) - norm), 0.0, 1e-14);
}

class SumAgainstDense : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(SumAgainstDense, RandomStatesAndSums) {
  const auto [bond, n] = GetParam();
  // Each (bond, n) pair gets its own seed.
  std::mt19937_64 rng(7 * bond + 31 * n);
  const Mps mps(random_tensors(rng, n, bond));
  const Environments env = build_environments(mps);
  // One character more than the state has sites: that qubit counts as the identity.
  Sum sum = random_sum(rng, 40, n + 1);
  // The all-identity term adds 0.25 times the norm.
  sum.add(std::string(n + 1, 'I'), 0.25);
  const Eigen::VectorXcd psi = testing_support::dense_state(mps);
  const Complex want = dense_sum(sum, psi, n);
  const Complex got = hybrid_expectation_sum(sum.store, mps, env);
  // The tolerance scales with the state's norm and with the number of random terms.
  EXPECT_NEAR(std::abs(got - want), 0.0, 1e-10 * psi.squaredNorm() * 40);
  const double value = normalised_real(got, norm_squared(env));
  EXPECT_NEAR(value, (want / psi.squaredNorm()).real(), 1e-10 * 40);
}

// Three bond dimensions times four lengths give twelve cases.
INSTANTIATE_TEST_SUITE_P(BondsAndSites, SumAgainstDense,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(2, 3, 5, 8)));

TEST(HybridExpectationSum, ParallelFromFiveHundredTwelveTermsAgreesWithTheRowOrderSum) {
  std::mt19937_64 rng(99);
  const size_t n = 6;
  const Mps mps(random_tensors(rng, n, 3));
  const Environments env = build_environments(mps);
  // 511 stays below kParallelTerms, while 512 and 700 take the parallel path.
  for (size_t n_terms : {511, 512, 700}) {
    const Sum sum = random_sum(rng, n_terms, n);
    Complex sequential = 0.0;
    WindowScratch scratch;
    std::vector<SiteOp> ops;
    for (size_t i = 0; i < n_terms; ++i) {
      decode_sites(sum.store.row_positions(i), 64, n, ops);
      const Complex v = window_expectation(ops, mps, env, scratch);
      // This uses the same per-part scaling as term_contribution, so the sequential path must
      // match bit for bit.
      sequential += Complex(v.real() * sum.store.coeff(i), v.imag() * sum.store.coeff(i));
    }
    const Complex got = hybrid_expectation_sum(sum.store, mps, env);
    if (n_terms < kParallelTerms) {
      EXPECT_EQ(got, sequential);  // the same additions in the same order
    } else {
      EXPECT_NEAR(std::abs(got - sequential), 0.0, 1e-12 * std::abs(sequential) + 1e-12);
      // A fixed tree: the same bits on every run, on the default pool or from a worker of
      // another pool.
      EXPECT_EQ(hybrid_expectation_sum(sum.store, mps, env), got);
      ThreadPool pool(3);
      // install runs the sum on a worker of the three-thread pool, so the per-worker scratch comes
      // from that pool.
      const Complex on_worker = pool.install([&] { return hybrid_expectation_sum(sum.store, mps, env); });
      EXPECT_NEAR(std::abs(on_worker - sequential), 0.0, 1e-12 * std::abs(sequential) + 1e-12);
    }
  }
}

TEST(HybridExpectationSum, ZeroStateGivesNaN) {
  // All-zero amplitudes give N = 0, so normalised_real divides 0 by 0.
  std::vector<MpsTensor> tensors = {MpsTensor({0.0, 0.0}, 1, 2, 1), MpsTensor({0.0, 0.0}, 1, 2, 1)};
  const Mps mps(std::move(tensors));
  const Environments env = build_environments(mps);
  Sum sum;
  sum.add("ZI", 1.0);
  sum.add("II", 2.0);
  EXPECT_TRUE(std::isnan(normalised_real(hybrid_expectation_sum(sum.store, mps, env), norm_squared(env))));
  // An empty sum of a state of non-zero norm is 0.
  const Mps one({MpsTensor({1.0, 0.0}, 1, 2, 1)});
  const Environments one_env = build_environments(one);
  // S = 0 and N = 1 give exactly 0.
  EXPECT_EQ(normalised_real(hybrid_expectation_sum(Sum().store, one, one_env), norm_squared(one_env)), 0.0);
}

}  // namespace
}  // namespace quivex
