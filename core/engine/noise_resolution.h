// ResolvedNoise: a noise model prepared for one run, which the layer loop applies at the start
// of every layer without asking Python about each weight again. One of four forms:
//  - WeightTable: a factor per weight 0 .. max_weight (uniform damping, a native plug-in
//    that reads neither key nor layer, or a Python model asked once per weight);
//  - LayeredWeightTable: a native kernel that reads the layer; the loop re-tabulates it per
//    layer with `retabulate`;
//  - TermKernel: a native kernel that reads the key words, asked per term;
//  - PythonTerm: a per-term model (`TermNoiseModel`), in a run a Python object's
//    damping_factor_term, called with the interpreter lock held for a layer's whole pass.
// No noise is an empty optional, not a form.
//
// A run's noise object becomes a ResolvedNoise once, with the interpreter lock held, in
// noise_resolution.py.cc (`resolve_noise`); run_body.h applies it per layer. This header is
// Python-free: the Python per-term model hides behind TermNoiseModel. The kernel handles keep
// the NativeNoiseModel object (and with it the plug-in library) alive, the per-term model
// its Python object; whichever thread drops the last copy releases that reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "core/policy/noise_models.h"
#include "core/policy/term_kernel.h"

namespace quivex {

/// A noise model asked for the factor of every stored term, one pass per layer.
class TermNoiseModel {
 public:
  virtual ~TermNoiseModel() = default;
  /// Runs `pass` once, holding what the model's calls need (the interpreter lock).
  virtual void run_pass(const std::function<void()>& pass) = 0;
  /// The factor of one term: the key's W words, the run's unit count (qubits, or Majorana
  /// sites) and the term's weight.
  /// Throws the model's error.
  virtual double factor(BasisKind basis_kind, std::span<const uint64_t> words, uint64_t n_units,
                        uint32_t weight) = 0;
};

/// A factor per weight.
struct WeightTable {
  std::vector<double> table;  // entry w: the factor of weight w; later weights take the last
};

/// A native kernel re-tabulated per layer.
struct LayeredWeightTable {
  NoiseKernelHandle kernel;
};

/// A native kernel asked per term.
struct TermKernel {
  NoiseKernelHandle kernel;
};

/// A model asked per term.
struct PythonTerm {
  std::shared_ptr<TermNoiseModel> model;
};

/// One of the four forms.
struct ResolvedNoise {
  std::variant<WeightTable, LayeredWeightTable, TermKernel, PythonTerm> kind;

  /// True when factors depend on the term's key (TermKernel, PythonTerm): the stored keys
  /// must then be the true ones, so a run keeps its Clifford frame empty.
  bool depends_on_key() const {
    return std::holds_alternative<TermKernel>(kind) || std::holds_alternative<PythonTerm>(kind);
  }
};

/// Empties `out` (keeping its storage) and appends kernel.factor for the weights 0 ..
/// max_weight, each asked with no key words, n_units = max_weight and `layer`.
void retabulate(const NoiseKernel& kernel, BasisKind basis_kind, size_t max_weight,
                LayerContext layer, std::vector<double>& out);

/// The factors of `model` for the weights 0 .. max_weight.
std::vector<double> uniform_weight_table(const UniformNoiseModel& model, size_t max_weight);

}  // namespace quivex
