// The Python-free part of noise resolution: `retabulate`, which fills a reusable
// per-weight factor table from a noise kernel (used when a run's noise is resolved and, per
// layer, for layered noise), and the factor table of a uniform damping rate. The
// resolution of a Python noise object itself is in noise_resolution.py.h.
#pragma once

#include <cstddef>
#include <vector>

#include "core/policy/noise_models.h"
#include "core/policy/term_kernel.h"

namespace quivex {

/// Empties `out` (keeping its storage) and appends kernel.factor for the weights 0 ..
/// max_weight, each asked with no key words, n_units = max_weight and `layer`.
void retabulate(const NoiseKernel& kernel, BasisKind basis_kind, size_t max_weight,
                LayerContext layer, std::vector<double>& out);

/// The factors of `model` for the weights 0 .. max_weight.
std::vector<double> uniform_weight_table(const UniformNoiseModel& model, size_t max_weight);

}  // namespace quivex
