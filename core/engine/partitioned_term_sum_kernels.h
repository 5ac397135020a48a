// The per-partition steps of the whole-observable passes of PartitionedTermSum that the
// term store itself does not provide: the phase-only rotation of one partition, its
// expectation value in a Fock reference state (as stored, or read through the Clifford
// frame), its count of coefficients below a threshold, and the walk over its rows.
//
// A Fock state is a read-only sequence of words, unit k at bit k % 64 of word k / 64, words
// past its end unoccupied. Sums are formed in double precision in row order from -0.0 (the
// neutral element), whatever the coefficient type; a float coefficient is widened exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/algebra/basis.h"
#include "core/algebra/clifford_tableau.h"
#include "core/algebra/coeff.h"
#include "core/base/error.h"
#include "core/engine/term_sum.h"

namespace quivex {

/// One row of a partition: its key, decoded, and its stored coefficient (a reference into
/// the partition, valid until the partition changes).
template <class F, size_t W>
struct TermRow {
  BasisString<W> key;
  const F& coeff;
};

/// The rows of one partition in storage order; the row count is taken when the walk starts.
template <class F, class I, size_t W>
class TermRows {
 public:
  explicit TermRows(const TermSum<F, I, W>& part) : part_(&part), len_(part.store.len) {}

  std::optional<TermRow<F, W>> next() {
    if (next_ >= len_) return std::nullopt;
    const size_t i = next_++;
    QUIVEX_ENSURE(i < part_->coeffs.size(), "term walk: row without a coefficient");
    return TermRow<F, W>{part_->store.row(i), part_->coeffs[i]};
  }
  size_t remaining() const { return len_ - next_; }

 private:
  const TermSum<F, I, W>* part_;
  size_t len_;
  size_t next_ = 0;
};

/// The walk over part's rows; part must outlive it.
template <class F, class I, size_t W>
TermRows<F, I, W> term_rows(const TermSum<F, I, W>& part) {
  return TermRows<F, I, W>(part);
}

/// Phase-only rotation of one partition: every row whose key anticommutes with the generator
/// has its coefficient multiplied by factor. The test runs over the row's stored positions
/// (the same parity the inverted index forms), so no key is built and no index consulted.
template <class A, class F, class I, size_t W>
void scale_anticommuting(TermSum<F, I, W>& part, const typename A::template GenContext<W>& ctx, double factor) {
  const size_t n = part.store.len;
  QUIVEX_ENSURE(part.coeffs.size() >= n, "term sum: fewer coefficients than rows");
  const BasisString<W>& query = A::fold_generator(ctx);
  const bool own_parity = A::uses_row_parity(ctx);
  for (size_t i = 0; i < n; ++i) {
    uint32_t parity = 0;
    part.store.for_each_position(i, [&](size_t p) {
      parity ^= static_cast<uint32_t>(query.test(p)) ^ static_cast<uint32_t>(own_parity);
    });
    if (parity & 1u) CoeffRepr<F>::scale_real(part.coeffs[i], factor);
  }
}

/// Σ to_f64(c) · trace(key) over the rows, in row order from -0.0; every row takes part.
template <class A, class F, class I, size_t W>
double partition_expectation(const TermSum<F, I, W>& part, std::span<const uint64_t> fock) {
  double acc = -0.0;
  auto rows = term_rows(part);
  while (const auto row = rows.next()) {
    acc = acc + CoeffRepr<F>::to_f64(row->coeff) * A::trace(row->key, part.n_units, fock);
  }
  return acc;
}

/// The same with every key read out through the frame: Σ (to_f64(c) · sign) · trace(image).
template <class A, class F, class I, size_t W>
double partition_expectation_in_frame(const TermSum<F, I, W>& part, const CliffordTableau<W>& frame, size_t n_units,
                                      std::span<const uint64_t> fock) {
  double acc = -0.0;
  auto rows = term_rows(part);
  while (const auto row = rows.next()) {
    const auto [image, sign] = frame.template conjugate<A>(row->key);
    acc = acc + (CoeffRepr<F>::to_f64(row->coeff) * sign) * A::trace(image, n_units, fock);
  }
  return acc;
}

/// Rows whose coefficient magnitude is strictly below threshold (a NaN on either side: no).
template <class F, class I, size_t W>
uint64_t partition_terms_below(const TermSum<F, I, W>& part, double threshold) {
  const size_t n = part.store.len;
  QUIVEX_ENSURE(part.coeffs.size() >= n, "term sum: fewer coefficients than rows");
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) count += CoeffRepr<F>::magnitude(part.coeffs[i]) < threshold ? 1 : 0;
  return count;
}

}  // namespace quivex
