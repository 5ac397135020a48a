// The truncation policy records (one per Python truncator class, holding exactly the
// class's fields), the tagged union `Truncator` a propagator stores them as, the legacy
// `TruncationPolicy` bundle and its split into truncators, and `resolve_config`, which
// folds a truncator list into the one `ResolvedConfig` a run reads. The records only hold
// settings; the engines do the truncating. Every field takes any value of its type: no
// range or consistency check exists here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/policy/native_truncator.h"
#include "core/policy/resolved_config.h"

namespace quivex {

struct FrequencyTruncator {
  std::optional<uint64_t> frequency;
};

struct CoefficientTruncator {
  std::optional<double> coefficient;
};

struct WeightTruncator {
  std::optional<uint32_t> weight;
};

struct TermBudget {
  std::optional<uint64_t> min_terms;
  std::optional<uint64_t> max_terms;
};

struct MonomialBudget {
  std::optional<u128> min_monomials;
  std::optional<u128> max_monomials;
};

struct Simplify {
  bool enabled = true;
};

/// One stored truncation policy. The alternatives are in the order Python objects are tried
/// against them (Frequency, Coefficient, Weight, TermBudget, MonomialBudget, Simplify,
/// Native); a Native entry is one more holder of the plug-in's shared handle.
using Truncator = std::variant<FrequencyTruncator, CoefficientTruncator, WeightTruncator,
                               TermBudget, MonomialBudget, Simplify, NativeTruncator>;

/// The legacy bundle of a weight cutoff, a coefficient cutoff and a term-count range.
struct TruncationPolicy {
  static constexpr uint64_t kDefaultMaxTerms = 10000000;

  std::optional<uint32_t> weight_cutoff;
  double coeff_cutoff = 0.0;
  std::optional<uint64_t> min_terms;                  // truncation_range.first
  std::optional<uint64_t> max_terms = kDefaultMaxTerms;  // truncation_range.second

  /// True when the term should be discarded: weight above the cutoff, or coeff_cutoff >
  /// abs_coeff (false when either is NaN).
  bool should_truncate(uint32_t weight, double abs_coeff) const;

  /// The truncators the bundle stands for, in this order and only where they apply: Weight
  /// (weight cutoff set), Coefficient (coeff_cutoff > 0), TermBudget (either bound set).
  std::vector<Truncator> decompose() const;
};

/// Later entries of a kind replace earlier ones, None fields included; kinds never affect
/// each other.
ResolvedConfig resolve_config(std::span<const Truncator> truncators);

}  // namespace quivex
