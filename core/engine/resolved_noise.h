// ResolvedNoise: a noise model prepared for one run, which the layer loop applies at every
// layer without asking Python about each weight again:
//  - WeightTable: a factor per weight 0 .. max_weight (uniform damping, a native plug-in
//    that reads neither key nor layer, or a Python model asked once per weight);
//  - LayeredWeightTable: a native kernel that reads the layer; the loop re-tabulates it
//    per layer with `retabulate`;
//  - TermKernel: a native kernel that reads the key words, asked per term;
//  - PythonTerm: a Python object whose damping_factor_term is called per term, with the
//    interpreter lock held.
// The native kernels are copies of the plug-in's handle that also keep the NativeNoiseModel
// object, and with it the library, alive until the last copy goes. It holds Python
// references, so it is made and dropped by binding code (see noise_resolution.py.h).
#pragma once

#include <variant>
#include <vector>

#include "core/interface/pyapi.h"
#include "core/policy/term_kernel.h"

namespace quivex {

/// A factor per weight.
struct WeightTable {
  std::vector<double> table;  // entry w: the factor of weight w
};

/// A native kernel re-tabulated per layer.
struct LayeredWeightTable {
  NoiseKernelHandle kernel;
};

/// A native kernel asked per term.
struct TermKernel {
  NoiseKernelHandle kernel;
};

/// A Python object asked per term.
struct PythonTerm {
  py::Ref object;  // released with the interpreter lock held, as any Python reference
};

/// One of the four forms.
struct ResolvedNoise {
  std::variant<WeightTable, LayeredWeightTable, TermKernel, PythonTerm> kind;

  /// True when factors depend on the term's key (TermKernel, PythonTerm).
  bool depends_on_key() const {
    return std::holds_alternative<TermKernel>(kind) || std::holds_alternative<PythonTerm>(kind);
  }
};

}  // namespace quivex
