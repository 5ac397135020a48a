// Noise resolution: once per run, with the interpreter lock held, a propagator's noise
// object becomes a `ResolvedNoise` the layer loop applies at every layer without asking
// Python about each weight again:
//  - WeightTable: a factor per weight 0 .. max_weight (uniform damping, a native plug-in
//    that reads neither key nor layer, or a Python model asked once per weight);
//  - LayeredWeightTable: a native kernel that reads the layer; the loop re-tabulates it
//    per layer with `retabulate`;
//  - TermKernel: a native kernel that reads the key words, asked per term;
//  - PythonTerm: a Python object whose damping_factor_term is called per term, with the
//    interpreter lock held.
// No noise is an empty optional. The native kernels are copies of the plug-in's handle that
// also keep the NativeNoiseModel object, and with it the library, alive until the last
// copy goes.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "core/engine/noise_resolution.h"
#include "core/interface/pyapi.h"

namespace quivex {

struct WeightTable {
  std::vector<double> table;  // entry w: the factor of weight w
};

struct LayeredWeightTable {
  NoiseKernelHandle kernel;
};

struct TermKernel {
  NoiseKernelHandle kernel;
};

struct PythonTerm {
  py::Ref object;  // released with the interpreter lock held, as any Python reference
};

struct ResolvedNoise {
  std::variant<WeightTable, LayeredWeightTable, TermKernel, PythonTerm> kind;

  // True when factors depend on the term's key (TermKernel, PythonTerm).
  bool depends_on_key() const {
    return std::holds_alternative<TermKernel>(kind) || std::holds_alternative<PythonTerm>(kind);
  }
};

// `model` null or None: no noise. `max_weight` is the register's unit count (qubits or
// sites), which bounds every weight. Python errors are raised (ErrorAlreadySet).
std::optional<ResolvedNoise> resolve_noise(PyObject* model, size_t max_weight,
                                           BasisKind basis_kind);

}  // namespace quivex
