// PauliTraits: what the Python classes written once for both algebras take from the Pauli
// algebra, in one place: the term-sum and streamer classes (TermSumClass,
// term_sum_class.py.h), the numeric propagator (create_propagator_type, propagator.py.h),
// the surrogate propagator (surrogate_propagator.py.cc) and the surrogate model
// (surrogate_model.py.cc). It gives the class names and doc strings, the conversions of
// terms and sums, the engine entry with its size rule and the generator reader. Every unit
// count here counts qubits. The Python-free traits of the term store and the term file are
// PauliTerms (pauli_traits.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/algebra/basis.h"
#include "core/interface/borrow.h"
#include "core/interface/propagator.py.h"
#include "core/interface/pyapi.py.h"
#include "pauli/pauli_engine.py.h"
#include "pauli/pauli_string.py.h"
#include "pauli/pauli_term_sum.py.h"
#include "pauli/pauli_traits.h"

namespace quivex::bind {

// Holds only type aliases and static members; it is passed as a template argument, as in
// TermSumClass<PauliTraits>, and never made into an object.
struct PauliTraits {
  using Kind = PauliTerms;
  using Term = PauliString;
  // Identifies the Pauli basis to code that is written once for both algebras.
  static constexpr BasisKind kKind = BasisKind::Pauli;

  // Terms and term sums in Python.
  static constexpr const char* kTermName = "PauliString";
  // Type objects and conversions delegate to the PauliString and PauliTermSum bindings, so the
  // shared classes never name those bindings directly.
  static PyTypeObject* term_type() { return pauli_string_type(); }
  static py::Ref term_to_python(PauliString t) { return pauli_string_to_python(std::move(t)); }
  // The argument name "observable" is the one a TypeError reports when anything other than a
  // PauliTermSum is passed; a sum held exclusively raises RuntimeError instead.
  static Shared<PauliTermSum> borrow_observable(PyObject* o) { return borrow_pauli_term_sum(o, "observable"); }
  static py::Ref sum_to_python(PauliTermSum sum) { return pauli_term_sum_to_python(std::move(sum)); }

  // PauliTermSum (named by PauliTerms::kClassName) and PauliTermStreamer.
  static constexpr const char* kStreamerName = "PauliTermStreamer";
  // Each doc string begins with a signature, a line of two dashes and a blank line, the form from
  // which CPython takes a builtin's text signature; what follows is the help body.
  static constexpr const char* kTermSumDoc =
      "PauliTermSum(terms=None, dtype=None)\n--\n\n"
      "A mutable, weighted sum of Pauli strings with real coefficients.\n"
      "\n"
      "Arguments:\n"
      "    terms: Optional initial mapping of PauliString to real coefficient.\n"
      "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
  static constexpr const char* kAddDoc =
      "add($self, term, coeff)\n--\n\n"
      "Add *coeff* x *term* to the sum, accumulating if the monomial is already present.";
  // This string holds only the signature, so truncate shows a signature with no help body.
  static constexpr const char* kTruncateDoc = "truncate($self, policy)\n--\n\n";
  // A file always yields a float64 sum whatever dtype the saved sum had, because the file keeps
  // coefficients as float64.
  static constexpr const char* kFromFileDoc =
      "from_file(path)\n--\n\n"
      "Load a PauliTermSum from a gzip-compressed binary file saved by `propagate` or\n"
      "`expectation_value`. Always loads as float64 (the file format's precision).\n"
      "\n"
      "Arguments:\n"
      "    path: Path to the file written by the `filename` parameter.";
  // Merging accumulates into keys already present rather than replacing them, and narrows each
  // float64 coefficient when this sum stores float32.
  static constexpr const char* kMergeFromFileDoc =
      "merge_from_file($self, streamer)\n--\n\n"
      "Stream terms from a file and merge them into this sum one at a time,\n"
      "accumulating coefficients for strings already present. The file is\n"
      "always f64; values are cast down if this sum is float32.\n"
      "\n"
      "Arguments:\n"
      "    streamer: A PauliTermStreamer opened with PauliTermStreamer.from_file().";
  static constexpr const char* kStreamerFromFileDoc =
      "from_file(path)\n--\n\n"
      "Open a gzip-compressed binary file for lazy streaming.\n"
      "\n"
      "Arguments:\n"
      "    path: Path to a file written by `PauliTermSum.save()`.";

  // PauliPropagator.
  static constexpr const char* kPropagatorName = "PauliPropagator";
  // Entries follow the field order of PropagatorDocs: class doc, propagate, expectation_value,
  // set_noise, set_truncation, then the noise and truncators property docs. The shared settings
  // and filename text are spliced in from macros by adjacent-literal concatenation.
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

  // A count equal to kMaxDispatchQubits still passes with no message; one more yields the text
  // built by exceeds_engine_maximum with the unit word "qubits".
  static std::optional<std::string> size_refusal(uint64_t n_qubits) {
    if (n_qubits <= kMaxDispatchQubits) return std::nullopt;
    return exceeds_engine_maximum(n_qubits, "qubits", kMaxDispatchQubits);
  }

  // Forwards every argument unchanged to run_pauli with the same functor type F, so shared
  // propagator code reaches the Pauli engine without naming it.
  template <class F, class... A>
  static auto run(A&&... args) {
    return run_pauli<F>(std::forward<A>(args)...);
  }

  // PauliSurrogatePropagator.
  static constexpr uint64_t kUnitsPerKeyWord = 32;  // two key bits per qubit
  // The build entry is named after this class, as kBuildName shows.
  static constexpr const char* kSurrogatePropagatorName = "PauliSurrogatePropagator";
  static constexpr const char* kBuildName = "PauliSurrogatePropagator.build";
  // The macro supplies the signature head for this class name, and the body text is joined to it
  // by literal concatenation.
  static constexpr const char* kSurrogatePropagatorDoc =
      QUIVEX_SURROGATE_SIGNATURE("PauliSurrogatePropagator")
      "Back-propagates Pauli observables symbolically, producing a compiled model\n"
      "that can be re-evaluated for any parameter assignment.\n"
      "\n"
      "Arguments:\n"
      "    truncation: A truncator, a list of truncators, a FrequencyTruncationPolicy or a\n"
      "        TruncationPolicy, applied at every flush of a build. None for no truncation.\n"
      "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
      "    logger: Optional Logger; every build rewrites its file with the build's\n"
      "        surrogate_flush events.\n"
      "    progress_bar: Draw a tqdm bar over the gate loop.\n"
      "    progress_every: Gates between progress bar ticks. Defaults to 1.";
  // The signature head comes from a shared macro, so the build methods of both algebras present
  // one signature.
  static constexpr const char* kBuildDoc =
      QUIVEX_SURROGATE_BUILD_SIGNATURE
      "Compile the observable back-propagated through the circuit into a SurrogateModel.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Pauli observable to back-propagate.\n"
      "    circuit: A SurrogatePauliCircuit.\n"
      "    initial_state: Fock state as a bitstring integer (default 0).";

  // Returns the shared Pauli generator reader by reference rather than by copy.
  static const GeneratorReader<Term>& reader() { return pauli_generator_reader(); }
  // A build counts one unit per qubit, so the qubit count passes through unchanged.
  static uint64_t build_units(uint64_t n_qubits) { return n_qubits; }

  // PauliSurrogateModel.
  static constexpr const char* kModelName = "PauliSurrogateModel";
  static constexpr const char* kModelDoc = "Compiled surrogate model for Pauli observables.";
  // Like truncate, evaluate carries a signature with no help body.
  static constexpr const char* kEvaluateDoc = "evaluate($self, params)\n--\n\n";
  static constexpr const char* kSaveDoc = "save($self, path)\n--\n\nSave to a gzip-compressed binary file.";
  // load reads back what save writes, both as gzip-compressed binary files.
  static constexpr const char* kLoadDoc = "load(path)\n--\n\nLoad a model from a file produced by `save`.";
  static constexpr const char* kNParamsDoc = "Number of parameter indices used by this model.";
  static constexpr const char* kNTermsDoc = "Number of compiled terms.";
};

}  // namespace quivex::bind
