// Pruning of one symbolic coefficient graph, without expanding it. The walk visits
// occurrences: a node together with the number of cos/sin nodes above it on the path from
// the root (depth) and the sum of ceil(log2 |k|) over the Scale factors k above it
// (scale_exp, so their product is at most 2^scale_exp). An occurrence is dropped whole when
// every monomial through it has more than the frequency limit of factors (depth + min_freq)
// or a real factor provably below the cutoff (upper_scale · 2^scale_exp); it is kept whole,
// unvisited, when no cutoff is given and all of its monomials are within the limit. Other
// occurrences are rebuilt from their operands' replacements, reusing every node in which
// nothing was dropped. Occurrences of one node with equal figures are visited once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "surrogate/symbolic_coeff.h"

namespace quivex {

/// The pruned replacement of the graph below root (null when everything is dropped). At
/// least one of the two limits should be given; a cutoff <= 0 is given but drops nothing.
NodeRef prune_node(const Node& root, std::optional<uint32_t> max_frequency, std::optional<double> coeff_cutoff);

/// SymbolicCoeff::prune on every coefficient in order, the walk's tables kept from one to
/// the next (emptied in between), so that a pass over many small graphs allocates nothing
/// per coefficient.
void prune_all(std::span<SymbolicCoeff> coeffs, std::optional<uint32_t> max_frequency,
               std::optional<double> coeff_cutoff);

/// ceil(log2 |k|) as a saturating 32-bit exponent: 0 gives INT32_MIN, infinity INT32_MAX,
/// NaN 0.
int32_t scale_exponent(double k);

}  // namespace quivex
