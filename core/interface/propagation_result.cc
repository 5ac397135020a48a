/*
 * Renders a PropagationResult as one line of text: the expectation value goes through
 * format_float, and n_terms appears only as its entry count.
 */
#include "core/interface/propagation_result.h"

#include "core/interface/number_format.h"

namespace quivex {

std::string PropagationResult::repr() const {
  return "PropagationResult(expectation_value=" + format_float(expectation_value) +
         ", n_terms=[" + std::to_string(n_terms.size()) +
         " entries], sparse_key_bytes=" + std::to_string(sparse_key_bytes) +
         ", terms_below_cutoff=" + std::to_string(terms_below_cutoff) + ")";
}

}  // namespace quivex
