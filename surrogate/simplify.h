// Simplification of symbolic coefficients into canonical form: each coefficient is expanded
// into its monomials (a FactorRun of cos/sin powers per parameter times a real factor),
// monomials with the same run are summed, exact zeros vanish, and the coefficient is
// rebuilt as a balanced sum of one product chain per monomial. No trigonometric identity is
// applied (cos² + sin² stays two monomials).
//
// One batch shares its work: a node reached by several coefficients or paths of the batch is
// expanded once, its expansion copied only for all but its last reader, and coefficients of
// the batch with the same root get the same rebuilt root. The sharded form splits a slice
// into consecutive chunks simplified in parallel, which do not share nodes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "surrogate/symbolic_coeff.h"

namespace quivex {

/// The product over its entries of cos^cos_pow θ_param · sin^sin_pow θ_param, entries in
/// ascending parameter order, none with both powers 0. Empty: the constant monomial.
class FactorRun {
 public:
  struct Entry {
    uint32_t param;
    uint32_t cos_pow;
    uint32_t sin_pow;
    bool operator==(const Entry&) const = default;
  };

  /// Multiplies the run by one more cos θ_param (is_sin false) or sin θ_param.
  void increment_in_place(uint32_t param, bool is_sin);

  const std::vector<Entry>& entries() const { return entries_; }
  bool operator==(const FactorRun&) const = default;
  uint64_t hash() const;

 private:
  std::vector<Entry> entries_;
};

struct Monomial {
  FactorRun run;
  double factor;
};

/// Simplifies the coefficients in place; each gets its rebuilt root or becomes zero.
void simplify_batch(std::span<SymbolicCoeff> coeffs);

/// simplify_batch on consecutive chunks of max(1, ceil(len / max(1, n_shards))) coefficients,
/// the chunks in parallel on the current pool.
void simplify_sharded(std::span<SymbolicCoeff> coeffs, size_t n_shards);

/// Sums the factors of equal runs (in list order, each sum starting from 0.0); the runs
/// keep the order of their first appearance. Zero sums stay.
std::vector<Monomial> group(std::vector<Monomial> list);

/// The balanced sum of one leaf per monomial whose factor is not ±0.0 (null when none):
/// neighbours are paired left to right, level by level, an odd last node carried up.
NodeRef rebuild_balanced(const std::vector<Monomial>& list);

/// Scalar(factor) wrapped, parameter by parameter ascending, in its cos then sin factors.
NodeRef build_leaf(const FactorRun& run, double factor);

}  // namespace quivex
