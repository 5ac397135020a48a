// Test support for the MPS contractions: random states and their dense state vectors, in
// which qubit k is bit k of the basis index.
#pragma once

#include <Eigen/Dense>

#include <complex>
#include <random>
#include <vector>

#include "hybrid/mps.h"

namespace quivex::testing_support {

// Random complex site tensors with the given inner bonds (n_sites - 1 of them).
inline std::vector<MpsTensor> random_tensors(std::mt19937_64& rng, size_t n_sites, size_t bond) {
  std::normal_distribution<double> g;
  std::vector<MpsTensor> out;
  for (size_t k = 0; k < n_sites; ++k) {
    const size_t chi_l = k == 0 ? 1 : bond, chi_r = k + 1 == n_sites ? 1 : bond;
    std::vector<Complex> data(chi_l * 2 * chi_r);
    for (Complex& c : data) c = Complex(g(rng), g(rng));
    out.emplace_back(std::move(data), chi_l, 2, chi_r);
  }
  return out;
}

// The slice A[:, s, :] of a site tensor as a chi_l x chi_r matrix.
inline Eigen::MatrixXcd slice(const MpsTensor& t, size_t s) {
  Eigen::MatrixXcd m(t.chi_l(), t.chi_r());
  for (size_t a = 0; a < t.chi_l(); ++a)
    for (size_t b = 0; b < t.chi_r(); ++b) m(a, b) = t.at(a, s, b);
  return m;
}

// The amplitudes psi[j] = A_0[s_0] ... A_{n-1}[s_{n-1}], s_k = bit k of j.
inline Eigen::VectorXcd dense_state(const Mps& mps) {
  const size_t n = mps.n_sites();
  Eigen::VectorXcd psi(size_t{1} << n);
  for (size_t j = 0; j < (size_t{1} << n); ++j) {
    Eigen::MatrixXcd v = Eigen::MatrixXcd::Identity(1, 1);
    for (size_t k = 0; k < n; ++k) v = v * slice(mps.tensor(k), (j >> k) & 1);
    psi(static_cast<Eigen::Index>(j)) = v(0, 0);
  }
  return psi;
}

}  // namespace quivex::testing_support
