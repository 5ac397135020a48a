// Dense-matrix references for the C++ tests: Kronecker products and the single-qubit
// Pauli matrices. Qubit k acts on bit k of the state index, so kron(single(q_n), ...,
// single(q_0)) puts qubit 0 last.
#pragma once

#include <Eigen/Dense>
#include <complex>

namespace quivex::testing_support {

using Mat = Eigen::MatrixXcd;
using cd = std::complex<double>;

inline Mat kron(const Mat& a, const Mat& b) {
  Mat r(a.rows() * b.rows(), a.cols() * b.cols());
  for (Eigen::Index i = 0; i < a.rows(); ++i)
    for (Eigen::Index j = 0; j < a.cols(); ++j) r.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
  return r;
}

// 'X', 'Y', 'Z', anything else the identity.
inline Mat single(char c) {
  Mat m(2, 2);
  switch (c) {
    case 'X': m << 0, 1, 1, 0; break;
    case 'Y': m << 0, cd(0, -1), cd(0, 1), 0; break;
    case 'Z': m << 1, 0, 0, -1; break;
    default: m << 1, 0, 0, 1;
  }
  return m;
}

}  // namespace quivex::testing_support
