// PropagationResult: what `expectation_value` returns: the term count after each applied
// gate (in application order), the expectation value against the reference state, the
// bytes of sparse term keys held at the end of the run, and the live terms whose magnitude
// is below the coefficient cutoff.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quivex {

struct PropagationResult {
  std::vector<uint64_t> n_terms;
  double expectation_value = 0.0;
  uint64_t sparse_key_bytes = 0;
  uint64_t terms_below_cutoff = 0;

  /// "PropagationResult(expectation_value=..., n_terms=[N entries], sparse_key_bytes=...,
  /// terms_below_cutoff=...)".
  std::string repr() const;
};

}  // namespace quivex
