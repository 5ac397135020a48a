// Noise resolution: once per run, with the interpreter lock held, a propagator's noise
// object becomes the ResolvedNoise (resolved_noise.h) that the layer loop applies at every
// layer. No noise is an empty optional.
#pragma once

#include <cstddef>
#include <optional>

#include "core/engine/noise_resolution.h"
#include "core/engine/resolved_noise.h"
#include "core/interface/pyapi.h"

namespace quivex {

/// `model` null or None: no noise. `max_weight` is the register's unit count (qubits or
/// sites), which bounds every weight. Python errors are raised (ErrorAlreadySet).
std::optional<ResolvedNoise> resolve_noise(PyObject* model, size_t max_weight,
                                           BasisKind basis_kind);

}  // namespace quivex
