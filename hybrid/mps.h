// A matrix product state and its contractions with its own conjugate. Site k carries qubit
// k; its tensor A[a][s][b] (left bond a, physical index s, right bond b) is held row-major
// over (a, s, b). Environments are square matrices stored flat and row-major whose row
// index belongs to the ket (the tensor, possibly with an operator applied) and whose column
// index belongs to the bra (the conjugated tensor):
//   l[k] contracts sites 0 .. k-1 (chi_l(k) x chi_l(k); l[0] = [1], l[n] = [<psi|psi>]),
//   r[k] contracts sites k .. n-1 (chi_l(k) x chi_l(k); r[n] = [1]).
// Transfers are two dense complex matrix products on reshaped views of the site tensor.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace quivex {

using Complex = std::complex<double>;

// A 2 x 2 operator on the physical index, row-major: O[s][s'] at 2·s + s'.
using SiteMatrix = std::array<Complex, 4>;

/// One site tensor: chi_l · phys · chi_r elements, row-major over (a, s, b).
class MpsTensor {
 public:
  /// Stops the call (internal failure) unless data holds chi_l · phys · chi_r elements.
  MpsTensor(std::vector<Complex> data, size_t chi_l, size_t phys, size_t chi_r);

  const Complex& at(size_t a, size_t s, size_t b) const { return data_[(a * phys_ + s) * chi_r_ + b]; }
  std::span<const Complex> data() const { return data_; }
  size_t chi_l() const { return chi_l_; }
  size_t phys() const { return phys_; }
  size_t chi_r() const { return chi_r_; }

 private:
  std::vector<Complex> data_;
  size_t chi_l_, phys_, chi_r_;
};

/// A state of one or more qubit sites with matching bonds and size-1 outer bonds.
class Mps {
 public:
  /// Checks the shapes and refuses (Error Value, with the first failed check's message)
  /// an empty list, outer bonds other than 1, a physical dimension other than 2 and
  /// neighbouring bonds that differ.
  explicit Mps(std::vector<MpsTensor> tensors);

  const std::vector<MpsTensor>& tensors() const { return tensors_; }
  const MpsTensor& tensor(size_t k) const { return tensors_[k]; }
  /// The element-wise conjugate of site k's data, made once for every transfer.
  std::span<const Complex> conjugate(size_t k) const { return conjugates_[k]; }
  size_t n_sites() const { return tensors_.size(); }

 private:
  std::vector<MpsTensor> tensors_;
  std::vector<std::vector<Complex>> conjugates_;
};

/// The left and right environments of a state, n_sites + 1 of each.
struct Environments {
  std::vector<std::vector<Complex>> l;
  std::vector<std::vector<Complex>> r;
};

/// Buffers of the transfer steps, kept by a caller that runs many of them so that, once
/// they have grown to the state's sizes, no step allocates.
struct TransferScratch {
  std::vector<Complex> ket;   // the tensor with an operator applied
  std::vector<Complex> half;  // the product after the first contraction
};

/// E'[b'][b] = sum_s sum_k sum_i A'[k][s][b'] E[k][i] conj(A[i][s][b]) into `out`
/// (chi_r x chi_r), where E is the dim x dim environment left of `tensor` (dim = its chi_l),
/// `conj` the conjugate of its data and A' the tensor with `op` applied to its physical
/// index (A itself without one). The operator acts on the ket side only.
void apply_transfer(std::span<const Complex> env, size_t dim, const MpsTensor& tensor,
                    std::span<const Complex> conj, const SiteMatrix* op, TransferScratch& scratch,
                    std::vector<Complex>& out);
/// The same as a new matrix, for one-off steps.
std::vector<Complex> apply_transfer(std::span<const Complex> env, size_t dim, const MpsTensor& tensor,
                                    const SiteMatrix* op);

/// R'[a][a'] = sum_s A_s R A_s^dagger (chi_l x chi_l), R the chi_r x chi_r environment
/// right of `tensor`.
std::vector<Complex> apply_transfer_reverse(std::span<const Complex> env, const MpsTensor& tensor);

/// Both environment lists, computed once per state.
Environments build_environments(const Mps& mps);

/// <psi|psi>: the single element of l[n_sites].
Complex norm_squared(const Environments& env);

}  // namespace quivex
