// FrequencyTruncationPolicy: three truncation settings of a surrogate build in one record (a
// limit on the cos/sin factors per monomial, a weight limit and a term-count range), which
// the surrogate propagators turn into truncators. It has no behaviour of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/policy/truncators.h"

namespace quivex {

struct FrequencyTruncationPolicy {
  static constexpr uint64_t kDefaultMaxTerms = 10000000;

  std::optional<uint64_t> max_frequency;
  std::optional<uint32_t> weight_cutoff;
  std::optional<uint64_t> min_terms;                     // truncation_range.first
  std::optional<uint64_t> max_terms = kDefaultMaxTerms;  // truncation_range.second

  /// In this order, each only when its setting is present: a FrequencyTruncator of
  /// max_frequency, a WeightTruncator of weight_cutoff, a TermBudget of the range (present
  /// when either bound is).
  std::vector<Truncator> decompose() const;
};

}  // namespace quivex
