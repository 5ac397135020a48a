// MajoranaTraits: what the Python classes written once for both algebras take from the
// Majorana algebra, in one place: the term-sum and streamer classes (TermSumClass,
// term_sum_class.py.h), the numeric propagator (create_propagator_type, propagator.py.h),
// the surrogate propagator (surrogate_propagator.py.cc) and the surrogate model
// (surrogate_model.py.cc). It gives the class names and doc strings, the conversions of
// terms and sums, the engine entry with its size rule and the generator reader. Unit counts
// here count modes, except `build_units`, which gives the sites (pairs of modes) a
// surrogate build runs on. The Python-free traits of the term store and the term file are
// MajoranaTerms (majorana_traits.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/algebra/basis.h"
#include "core/interface/borrow.h"
#include "core/interface/propagator.py.h"
#include "core/interface/pyapi.py.h"
#include "majorana/majorana_engine.py.h"
#include "majorana/majorana_monomial.py.h"
#include "majorana/majorana_term_sum.py.h"
#include "majorana/majorana_traits.h"

namespace quivex::bind {

struct MajoranaTraits {
  using Kind = MajoranaTerms;
  using Term = MajoranaMonomial;
  static constexpr BasisKind kKind = BasisKind::Majorana;

  // Terms and term sums in Python.
  static constexpr const char* kTermName = "MajoranaMonomial";
  static PyTypeObject* term_type() { return majorana_monomial_type(); }
  static py::Ref term_to_python(MajoranaMonomial t) { return majorana_monomial_to_python(std::move(t)); }
  static Shared<MajoranaTermSum> borrow_observable(PyObject* o) {
    return borrow_majorana_term_sum(o, "observable");
  }
  static py::Ref sum_to_python(MajoranaTermSum sum) { return majorana_term_sum_to_python(std::move(sum)); }

  // MajoranaTermSum (named by MajoranaTerms::kClassName) and MajoranaTermStreamer.
  static constexpr const char* kStreamerName = "MajoranaTermStreamer";
  static constexpr const char* kTermSumDoc =
      "MajoranaTermSum(terms=None, dtype=None)\n--\n\n"
      "A mutable, weighted sum of Majorana monomials with real coefficients.\n"
      "\n"
      "Arguments:\n"
      "    terms: Optional initial mapping of MajoranaMonomial to real coefficient.\n"
      "    dtype: Coefficient precision, \"float64\" (default) or \"float32\".";
  static constexpr const char* kAddDoc =
      "add($self, term, coeff)\n--\n\n"
      "Add *coeff* * *term* to the sum, accumulating if the monomial is already present.";
  static constexpr const char* kTruncateDoc =
      "truncate($self, policy)\n--\n\nDeduplicate and remove terms according to *policy*.";
  static constexpr const char* kFromFileDoc =
      "from_file(path)\n--\n\n"
      "Load a MajoranaTermSum from a gzip-compressed binary file saved by `propagate` or\n"
      "`expectation_value`. Always loads as float64 (the file format's precision).\n"
      "\n"
      "Arguments:\n"
      "    path: Path to the file written by the `filename` parameter.";
  static constexpr const char* kMergeFromFileDoc =
      "merge_from_file($self, streamer)\n--\n\n"
      "Stream terms from a file and merge them into this sum one at a time,\n"
      "accumulating coefficients for monomials already present. The file is\n"
      "always f64; values are cast down if this sum is float32.\n"
      "\n"
      "Arguments:\n"
      "    streamer: A MajoranaTermStreamer opened with MajoranaTermStreamer.from_file().";
  static constexpr const char* kStreamerFromFileDoc =
      "from_file(path)\n--\n\n"
      "Open a gzip-compressed binary file for lazy streaming.\n"
      "\n"
      "Arguments:\n"
      "    path: Path to a file written by `MajoranaTermSum.save()`.";

  // MajoranaPropagator.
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

  // MajoranaSurrogatePropagator.
  static constexpr uint64_t kUnitsPerKeyWord = 64;  // one key bit per mode
  static constexpr const char* kSurrogatePropagatorName = "MajoranaSurrogatePropagator";
  static constexpr const char* kBuildName = "MajoranaSurrogatePropagator.build";
  static constexpr const char* kSurrogatePropagatorDoc =
      QUIVEX_SURROGATE_SIGNATURE("MajoranaSurrogatePropagator")
      "Back-propagates Majorana observables symbolically.";
  static constexpr const char* kBuildDoc = QUIVEX_SURROGATE_BUILD_SIGNATURE;

  static const GeneratorReader<Term>& reader() { return majorana_generator_reader(); }
  // Whole sites, the last one half used for an odd mode count.
  static uint64_t build_units(uint64_t n_modes) { return n_modes / 2 + n_modes % 2; }

  // MajoranaSurrogateModel.
  static constexpr const char* kModelName = "MajoranaSurrogateModel";
  static constexpr const char* kModelDoc = "Compiled surrogate model for Majorana observables.";
  static constexpr const char* kEvaluateDoc =
      "evaluate($self, params)\n--\n\nEvaluate the expectation value. `params[i]` is the angle (radians) for "
      "parameter `i`.";
  static constexpr const char* kSaveDoc = "save($self, path)\n--\n\n";
  static constexpr const char* kLoadDoc = "load(path)\n--\n\n";
  static constexpr const char* kNParamsDoc = nullptr;
  static constexpr const char* kNTermsDoc = nullptr;
};

}  // namespace quivex::bind
