// The two conversions between a stored term sum and (term, coefficient) pairs that a
// propagation needs: `materialize`, the observable's terms in row order with coefficients
// widened to 64 bits (the engine's input; rows hold distinct keys, so the pairs do too),
// and `term_sum_from_pairs`, a new term sum of coefficient type F built from the engine's
// output by the term sums' own insertion rule.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/storage/indexed_terms.h"

namespace quivex {

/// The terms of `sum` in row order, each carrying the sum's unit count.
template <TermKind K>
std::vector<std::pair<typename K::Basis::Term, double>> materialize(const IndexedTerms<K>& sum) {
  std::vector<std::pair<typename K::Basis::Term, double>> out;
  out.reserve(sum.len());
  sum.for_each_term([&](auto term, double c) { out.emplace_back(std::move(term), c); });
  return out;
}

/// A term sum of `n_units` units holding the pairs in list order: an equal term adds to
/// the row of its first occurrence. No pairs give an empty sum of `n_units` units.
template <TermKind K, class F>
IndexedTerms<K> term_sum_from_pairs(std::span<const std::pair<typename K::Basis::Term, F>> pairs,
                                    uint64_t n_units) {
  IndexedTerms<K> sum = IndexedTerms<K>::from_storage(Storage(TermStore<F>(n_units)));
  // A float coefficient passes through double exactly and is added in float.
  for (const auto& [term, c] : pairs) sum.add(term, static_cast<double>(c));
  return sum;
}

}  // namespace quivex
