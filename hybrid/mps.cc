/*
 * Builds a matrix product state from checked site tensors and contracts it with its own conjugate
 * one site at a time. The Mps constructor checks the shapes and caches each site's conjugate.
 * build_environments then sweeps left to right with apply_transfer, reusing one TransferScratch
 * and those cached conjugates, and right to left with apply_transfer_reverse, which conjugates and
 * allocates on each step. Each transfer is two Eigen products over row-major Maps of the flat
 * buffers, and norm_squared reads the last left environment.
 */
#include "hybrid/mps.h"

#include <Eigen/Core>

#include <string>
#include <utility>

#include "core/base/error.h"

namespace quivex {
namespace {

using RowMatrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstView = Eigen::Map<const RowMatrix>;
using View = Eigen::Map<RowMatrix>;

// Eigen sizes are signed, and every Map shape in this file goes through this cast.
Eigen::Index idx(size_t n) { return static_cast<Eigen::Index>(n); }

// Returns a new vector with each imaginary part negated; the Mps caches one per site, while the
// one-off transfers make one per call.
std::vector<Complex> conjugated(std::span<const Complex> data) {
  std::vector<Complex> out(data.size());
  for (size_t i = 0; i < data.size(); ++i) out[i] = Complex(data[i].real(), -data[i].imag());
  return out;
}

// The environment is a flattened dim x dim matrix, so dim 3 needs exactly 9 elements; any other
// length stops the call.
void check_square(std::span<const Complex> env, size_t dim) {
  QUIVEX_ENSURE(env.size() == dim * dim, "environment length is not the square of its dimension");
}

// Sizes a buffer without giving back capacity, so reused buffers stop allocating.
void fit(std::vector<Complex>& buf, size_t n) {
  if (buf.size() != n) buf.resize(n);
}

}  // namespace

// Takes the flat data by move; shape (2, 2, 3), for example, needs 12 elements.
MpsTensor::MpsTensor(std::vector<Complex> data, size_t chi_l, size_t phys, size_t chi_r)
    : data_(std::move(data)), chi_l_(chi_l), phys_(phys), chi_r_(chi_r) {
  QUIVEX_ENSURE(data_.size() == chi_l * phys * chi_r, "MpsTensor data length mismatch");
}

Mps::Mps(std::vector<MpsTensor> tensors) : tensors_(std::move(tensors)) {
  // Every refusal is a Value error, and the fixed order of checks decides which message appears:
  // empty list, left outer bond, right outer bond, then for each site its physical dimension
  // before its bond to the next site.
  auto refuse = [](const std::string& msg) { throw Error(ErrorKind::Value, msg); };
  if (tensors_.empty()) refuse("Mps must have at least one site");
  if (tensors_.front().chi_l() != 1) {
    refuse("left boundary bond must be 1, got " + std::to_string(tensors_.front().chi_l()));
  }
  if (tensors_.back().chi_r() != 1) {
    refuse("right boundary bond must be 1, got " + std::to_string(tensors_.back().chi_r()));
  }
  for (size_t k = 0; k < tensors_.size(); ++k) {
    const MpsTensor& t = tensors_[k];
    if (t.phys() != 2) {
      refuse("site " + std::to_string(k) + " has physical dimension " + std::to_string(t.phys()) +
             ", expected 2");
    }
    if (k + 1 < tensors_.size() && t.chi_r() != tensors_[k + 1].chi_l()) {
      refuse("bond mismatch between site " + std::to_string(k) + " (chi_r=" + std::to_string(t.chi_r()) +
             ") and site " + std::to_string(k + 1) + " (chi_l=" + std::to_string(tensors_[k + 1].chi_l()) +
             ")");
    }
  }
  // Conjugates are built only after all checks pass, in site order, so conjugate(k) pairs with
  // tensor(k).
  conjugates_.reserve(tensors_.size());
  for (const MpsTensor& t : tensors_) conjugates_.push_back(conjugated(t.data()));
}

void apply_transfer(std::span<const Complex> env, size_t dim, const MpsTensor& tensor,
                    std::span<const Complex> conj, const SiteMatrix* op, TransferScratch& scratch,
                    std::vector<Complex>& out) {
  check_square(env, dim);
  const size_t chi_l = tensor.chi_l(), phys = tensor.phys(), chi_r = tensor.chi_r();
  // build_environments passes chi_l(k) as dim, which is the size of l[k] because neighbouring
  // bonds were checked to match.
  QUIVEX_ENSURE(dim == chi_l && conj.size() == tensor.data().size(), "transfer shapes disagree");

  std::span<const Complex> ket = tensor.data();
  // With an operator, A'[a][s][b] = O[s][0] A[a][0][b] + O[s][1] A[a][1][b] goes into scratch.ket
  // and ket is pointed there; without one, the tensor's own data is read and nothing is copied.
  if (op) {
    QUIVEX_ENSURE(phys == 2, "a site operator needs a physical dimension of 2");
    fit(scratch.ket, ket.size());
    const SiteMatrix& o = *op;
    for (size_t a = 0; a < chi_l; ++a) {
      for (size_t s = 0; s < 2; ++s) {
        for (size_t b = 0; b < chi_r; ++b) {
          Complex acc(0.0, 0.0);
          acc += o[2 * s] * tensor.at(a, 0, b);
          acc += o[2 * s + 1] * tensor.at(a, 1, b);
          scratch.ket[(a * 2 + s) * chi_r + b] = acc;
        }
      }
    }
    ket = scratch.ket;
  }

  // T = E^T · A' with A' as chi_l x (phys·chi_r); read again as (chi_l·phys) x chi_r, T2.
  fit(scratch.half, chi_l * phys * chi_r);
  // Reading the product again costs nothing, because row-major (a, s·chi_r + b) and (a·phys + s,
  // b) are the same offset; chi_l 2, phys 2, chi_r 3 gives a 2 x 6 product read back as 4 x 3.
  View t(scratch.half.data(), idx(chi_l), idx(phys * chi_r));
  // Transposing E contracts its row (ket) index with the ket tensor's left bond, so its column
  // (bra) index becomes T's row and meets conj(A) in the second product.
  t.noalias() = ConstView(env.data(), idx(dim), idx(dim)).transpose() *
                ConstView(ket.data(), idx(chi_l), idx(phys * chi_r));
  // E' = T2^T · conj(A) with conj(A) as (chi_l·phys) x chi_r.
  fit(out, chi_r * chi_r);
  // The result is chi_r x chi_r, with the ket on the row and the bra on the column, the same
  // layout as the input, so steps can chain.
  View e(out.data(), idx(chi_r), idx(chi_r));
  e.noalias() = ConstView(scratch.half.data(), idx(chi_l * phys), idx(chi_r)).transpose() *
                ConstView(conj.data(), idx(chi_l * phys), idx(chi_r));
}

// Makes fresh scratch and a fresh conjugate on every call, so it fits single steps rather than
// sweeps.
std::vector<Complex> apply_transfer(std::span<const Complex> env, size_t dim, const MpsTensor& tensor,
                                    const SiteMatrix* op) {
  TransferScratch scratch;
  std::vector<Complex> out;
  apply_transfer(env, dim, tensor, conjugated(tensor.data()), op, scratch, out);
  return out;
}

std::vector<Complex> apply_transfer_reverse(std::span<const Complex> env, const MpsTensor& tensor) {
  const size_t chi_l = tensor.chi_l(), phys = tensor.phys(), chi_r = tensor.chi_r();
  // R must match the right bond; this step takes no operator.
  check_square(env, chi_r);
  const std::vector<Complex> conj = conjugated(tensor.data());
  // T = A · R with A as (chi_l·phys) x chi_r; read again as chi_l x (phys·chi_r), T2.
  RowMatrix t = ConstView(tensor.data().data(), idx(chi_l * phys), idx(chi_r)) *
                ConstView(env.data(), idx(chi_r), idx(chi_r));
  // R' = T2 · conj(A)^T with conj(A) as chi_l x (phys·chi_r).
  std::vector<Complex> out(chi_l * chi_l);
  // R'[a][a'] = sum over s, b, b' of A[a][s][b] R[b][b'] conj(A[a'][s][b']), so the row again
  // belongs to the ket; chi_l 2, phys 2, chi_r 3 turns a 3 x 3 R into a 2 x 2 R'.
  View(out.data(), idx(chi_l), idx(chi_l)).noalias() =
      ConstView(t.data(), idx(chi_l), idx(phys * chi_r)) *
      ConstView(conj.data(), idx(chi_l), idx(phys * chi_r)).transpose();
  return out;
}

Environments build_environments(const Mps& mps) {
  const size_t n = mps.n_sites();
  Environments env;
  env.l.resize(n + 1);
  env.r.resize(n + 1);
  // [1] is a valid 1 x 1 start because the Mps ensures a left outer bond of 1.
  env.l[0] = {Complex(1.0, 0.0)};
  TransferScratch scratch;
  for (size_t k = 0; k < n; ++k) {
    const MpsTensor& t = mps.tensor(k);
    // One scratch is shared across the sweep, so its buffers stop growing once they reach the
    // largest bond.
    apply_transfer(env.l[k], t.chi_l(), t, mps.conjugate(k), nullptr, scratch, env.l[k + 1]);
  }
  // r[n] = [1] holds because the right outer bond is 1.
  env.r[n] = {Complex(1.0, 0.0)};
  // Counting k down to 1 and indexing k - 1 keeps the unsigned counter from wrapping below zero.
  for (size_t k = n; k >= 1; --k) env.r[k - 1] = apply_transfer_reverse(env.r[k], mps.tensor(k - 1));
  return env;
}

Complex norm_squared(const Environments& env) {
  // For any state the Mps accepted, l[n] has chi_r(n-1)² = 1 element.
  QUIVEX_ENSURE(!env.l.empty() && env.l.back().size() == 1, "the last left environment is not 1 x 1");
  return env.l.back()[0];
}

}  // namespace quivex
