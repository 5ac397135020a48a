#include "pauli/pauli_propagator.py.h"

#include <string>

#include "core/interface/propagator.py.h"
#include "pauli/pauli_engine.py.h"
#include "pauli/pauli_term_sum.py.h"

namespace quivex::bind {
namespace {

struct PauliSide {
  using Kind = PauliTerms;

  static constexpr const char* kPropagatorName = "PauliPropagator";
  static constexpr PropagatorDocs kPropagatorDocs{
      "PauliPropagator(noise=None, truncation=None, n_threads=None, logger=None, "
      "pin_threads=True, progress_bar=False, progress_every=1)\n--\n\n"
      "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n"
      "\n"
      "Arguments:\n"
      "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
      "    truncation: A list of truncators (WeightTruncator, CoefficientTruncator, "
      "TermBudget), a single such\n"
      "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
      "        symbolic-only FrequencyTruncator is rejected.\n"
      QUIVEX_PROPAGATOR_SETTINGS_DOC,
      // propagate
      "propagate($self, observable, circuit, filename=None)\n--\n\n"
      "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Pauli observable to back-propagate.\n"
      "    circuit: A PauliCircuit whose rotations are applied in reverse.\n"
      QUIVEX_PROPAGATOR_FILENAME_DOC,
      // expectation_value
      "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n--\n\n"
      "Compute the expectation value of *observable* in the state prepared by *circuit*.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Pauli observable.\n"
      "    circuit: A PauliCircuit applied to the reference state.\n"
      "    initial_state: Computational basis reference state as a bitstring integer.\n"
      QUIVEX_PROPAGATOR_FILENAME_DOC,
      // set_noise
      "set_noise($self, noise=None)\n--\n\n"
      "Set the noise model for this propagator.",
      // set_truncation
      kSetTruncationDoc,
      // noise
      "The noise model used during propagation, if any.",
      // truncators
      kTruncatorsDoc,
  };

  static Shared<PauliTermSum> borrow_observable(PyObject* o) {
    return borrow_pauli_term_sum(o, "observable");
  }
  static py::Ref to_python(PauliTermSum sum) { return pauli_term_sum_to_python(std::move(sum)); }

  static std::optional<std::string> size_refusal(uint64_t n_qubits) {
    if (n_qubits <= kMaxDispatchQubits) return std::nullopt;
    return exceeds_engine_maximum(n_qubits, "qubits", kMaxDispatchQubits);
  }

  template <class F, class... A>
  static auto run(A&&... args) {
    return run_pauli<F>(std::forward<A>(args)...);
  }
};

PyTypeObject* create_type() { return create_propagator_type<PauliSide>(); }
py::LazyType type(&create_type);

}  // namespace

PyTypeObject* pauli_propagator_type() { return type.get(); }

}  // namespace quivex::bind
