// Noise resolution: once per run, with the interpreter lock held, a propagator's noise
// object becomes the ResolvedNoise (noise_resolution.h) that the layer loop applies at every
// layer. No noise is an empty optional. A Python object asked per term becomes a
// PythonTermNoise, the per-term model behind the PythonTerm form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/engine/noise_resolution.h"
#include "core/interface/pyapi.py.h"

namespace quivex::bind {

/// `model` null or None: no noise. `max_weight` is the register's unit count (qubits or
/// sites), which bounds every weight. Python errors are raised (ErrorAlreadySet).
std::optional<ResolvedNoise> resolve_noise(PyObject* model, size_t max_weight,
                                           BasisKind basis_kind);

/// A Python noise model's damping_factor_term, called per term with the interpreter lock held
/// for a layer's whole pass: (basis kind, list of the key's W words, unit count (qubits, or
/// Majorana sites), weight) as ints; an exact float result is read directly, anything else
/// through float(). Holds its own reference to the object, released from whichever thread
/// drops the model.
class PythonTermNoise final : public TermNoiseModel {
 public:
  /// With the interpreter lock held.
  explicit PythonTermNoise(PyObject* model);
  ~PythonTermNoise() override;
  PythonTermNoise(const PythonTermNoise&) = delete;
  PythonTermNoise& operator=(const PythonTermNoise&) = delete;

  PyObject* object() const { return model_; }
  void run_pass(const std::function<void()>& pass) override;
  double factor(BasisKind basis_kind, std::span<const uint64_t> words, uint64_t n_units, uint32_t weight) override;

 private:
  PyObject* model_;  // owned
};

}  // namespace quivex::bind
