// ResolvedConfig: a propagator's truncator list folded into the one record a run reads
// (later entries of a kind replace earlier ones; see resolve_config in truncators.h). Each
// field keeps the value of the last truncator of the kind that sets it, or the default
// below when the list holds none. The numeric emission cutoff reads `weight`,
// `coefficient`, `min_terms` and `native`; the surrogate build reads the others (and
// `weight`, `coefficient`, `min_terms`). `native` holds one reference to the plug-in,
// released with the record.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/u128.h"
#include "core/policy/native_truncator.h"

namespace quivex {

/// A plain value; a list with no truncators resolves to every rule absent and no Simplify.
struct ResolvedConfig {
  std::optional<uint64_t> frequency;    // FrequencyTruncator
  std::optional<double> coefficient;    // CoefficientTruncator
  std::optional<uint32_t> weight;       // WeightTruncator
  std::optional<uint64_t> min_terms;    // TermBudget
  std::optional<uint64_t> max_terms;    // TermBudget
  std::optional<u128> min_monomials;    // MonomialBudget
  std::optional<u128> max_monomials;    // MonomialBudget
  bool simplify = false;                // Simplify.enabled; false without a Simplify entry
  std::optional<NativeTruncator> native;  // NativeTruncator
};

}  // namespace quivex
