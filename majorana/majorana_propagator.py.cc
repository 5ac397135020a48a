#include "majorana/majorana_propagator.py.h"

#include <string>

#include "core/interface/propagator.py.h"
#include "majorana/majorana_engine.py.h"
#include "majorana/majorana_term_sum.py.h"

namespace quivex::bind {
namespace {

struct MajoranaSide {
  using Kind = MajoranaTerms;

  static constexpr const char* kPropagatorName = "MajoranaPropagator";
  static constexpr PropagatorDocs kPropagatorDocs{
      "MajoranaPropagator(noise=None, truncation=None, n_threads=None, logger=None, "
      "pin_threads=True, progress_bar=False, progress_every=1)\n--\n\n"
      "Back-propagates Majorana observables through quantum circuits in the Heisenberg picture.\n"
      "\n"
      "Arguments:\n"
      "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
      "    truncation: A list of truncators\n"
      "        (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
      "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
      "        symbolic-only FrequencyTruncator is rejected.\n"
      QUIVEX_PROPAGATOR_SETTINGS_DOC "\n",
      // propagate
      "propagate($self, observable, circuit, filename=None)\n--\n\n"
      "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Majorana observable to back-propagate.\n"
      "    circuit: A MajoranaCircuit whose rotations are applied in reverse.\n"
      QUIVEX_PROPAGATOR_FILENAME_DOC,
      // expectation_value
      "expectation_value($self, observable, circuit, initial_state=None, filename=None)\n--\n\n"
      "Compute the expectation value of *observable* in the state prepared by *circuit*.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Majorana observable.\n"
      "    circuit: A MajoranaCircuit applied to the reference state.\n"
      "    initial_state: Fock state as a bitstring integer.\n"
      QUIVEX_PROPAGATOR_FILENAME_DOC,
      // set_noise
      "set_noise($self, noise=None)\n--\n\n",
      // set_truncation
      kSetTruncationDoc,
      // noise
      "",
      // truncators
      kTruncatorsDoc,
  };

  static Shared<MajoranaTermSum> borrow_observable(PyObject* o) {
    return borrow_majorana_term_sum(o, "observable");
  }
  static py::Ref to_python(MajoranaTermSum sum) {
    return majorana_term_sum_to_python(std::move(sum));
  }

  // Modes pair up into sites, so an odd count cannot run.
  static std::optional<std::string> size_refusal(uint64_t n_modes) {
    if (n_modes % 2 != 0) {
      return "quivex: " + std::to_string(n_modes) +
             " modes is odd; a Majorana observable needs an even mode count";
    }
    if (n_modes <= kMaxDispatchModes) return std::nullopt;
    return exceeds_engine_maximum(n_modes, "modes", kMaxDispatchModes);
  }

  template <class F, class... A>
  static auto run(A&&... args) {
    return run_majorana<F>(std::forward<A>(args)...);
  }
};

PyTypeObject* create_type() { return create_propagator_type<MajoranaSide>(); }
py::LazyType type(&create_type);

}  // namespace

PyTypeObject* majorana_propagator_type() { return type.get(); }

}  // namespace quivex::bind
