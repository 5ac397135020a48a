/*
 * Turns the policy's optional settings into the truncators that apply, each only when its setting
 * is present.
 */
#include "surrogate/frequency_truncation_policy.h"

namespace quivex {

std::vector<Truncator> FrequencyTruncationPolicy::decompose() const {
  std::vector<Truncator> out;
  if (max_frequency) out.emplace_back(FrequencyTruncator{max_frequency});
  if (weight_cutoff) out.emplace_back(WeightTruncator{weight_cutoff});
  // Either bound alone is enough; the absent one stays unset inside the TermBudget.
  if (min_terms || max_terms) out.emplace_back(TermBudget{min_terms, max_terms});
  return out;
}

}  // namespace quivex
