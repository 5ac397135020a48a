/*
 * Gives the legacy TruncationPolicy its per-term test and its split into truncator records, and
 * folds a truncator list into the config a run reads. resolve_config walks the list front to back,
 * and each entry overwrites only its own kind's fields, so [Weight(3), Coefficient(1e-3),
 * Weight(None)] ends with weight unset and coefficient 1e-3.
 */
#include "core/policy/truncators.h"

#include <type_traits>

namespace quivex {

bool TruncationPolicy::should_truncate(uint32_t weight, double abs_coeff) const {
  // An unset cutoff skips the weight test; with a cutoff of 3, weight 3 is kept and weight 4 is
  // dropped.
  if (weight_cutoff && weight > *weight_cutoff) return true;
  return coeff_cutoff > abs_coeff;
}

std::vector<Truncator> TruncationPolicy::decompose() const {
  std::vector<Truncator> out;
  if (weight_cutoff) out.emplace_back(WeightTruncator{weight_cutoff});
  // Only a positive cutoff yields an entry: 0.0, a negative value or NaN adds no
  // CoefficientTruncator, matching should_truncate, where such a cutoff never drops a term of
  // non-negative magnitude.
  if (coeff_cutoff > 0.0) out.emplace_back(CoefficientTruncator{coeff_cutoff});
  if (min_terms || max_terms) out.emplace_back(TermBudget{min_terms, max_terms});
  return out;
}

ResolvedConfig resolve_config(std::span<const Truncator> truncators) {
  ResolvedConfig cfg;
  for (const Truncator& entry : truncators) {
    std::visit(
        [&cfg](const auto& t) {
          using T = std::decay_t<decltype(t)>;
          if constexpr (std::is_same_v<T, FrequencyTruncator>) {
            cfg.frequency = t.frequency;
          } else if constexpr (std::is_same_v<T, CoefficientTruncator>) {
            cfg.coefficient = t.coefficient;
          } else if constexpr (std::is_same_v<T, WeightTruncator>) {
            cfg.weight = t.weight;
          } else if constexpr (std::is_same_v<T, TermBudget>) {
            cfg.min_terms = t.min_terms;
            cfg.max_terms = t.max_terms;
          } else if constexpr (std::is_same_v<T, MonomialBudget>) {
            cfg.min_monomials = t.min_monomials;
            cfg.max_monomials = t.max_monomials;
          } else if constexpr (std::is_same_v<T, Simplify>) {
            cfg.simplify = t.enabled;
          } else {
            static_assert(std::is_same_v<T, NativeTruncator>);
            cfg.native = t;
          }
        },
        entry);
  }
  return cfg;
}

}  // namespace quivex
