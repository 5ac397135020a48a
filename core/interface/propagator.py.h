// The numeric propagator classes, PauliPropagator and MajoranaPropagator: one design for
// both algebras. An instance owns one RunConfig (its private worker pool, noise object,
// truncator list, run-log and progress settings) behind a borrow flag: the setters and the
// run methods hold it exclusively for the whole call, the run included (which releases the
// interpreter lock), the properties share it, so a second Python thread reaching the same
// propagator during a run fails at once with "Already borrowed" (or "Already mutably
// borrowed" for a property) instead of waiting or racing.
//
// The configuration members do not depend on the algebra (propagator.py.cc); the run
// methods are templates over the algebra's side (`Algebra` below). The surrogate
// propagators read their settings arguments and manage their pipeline with the same
// helpers (RunArgs, truncators_property, set_truncation_method).
//
// A run copies the observable (held shared for the whole call, so it can be read but not
// changed meanwhile), hands the copy to the engine, and then, with the interpreter lock
// held again, builds the result, rewrites the run log and writes the term file, in that
// order: a failure at one step leaves the later ones undone and loses the result.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/run_config.py.h"
#include "core/engine/run_records.h"
#include "core/interface/borrow.h"
#include "core/interface/propagation_result.py.h"
#include "core/interface/pyapi.py.h"
#include "core/interface/pyint.py.h"
#include "core/interface/run_log.h"
#include "core/interface/term_file.h"
#include "core/policy/truncators.py.h"
#include "core/storage/term_pairs.h"

namespace quivex::bind {

/// The native part of a propagator object.
struct PropagatorState {
  explicit PropagatorState(RunConfig c) : cfg(std::move(c)) {}

  // For the collector, which runs with the interpreter lock held: read without a borrow,
  // since a run that holds the propagator never changes its noise object.
  int traverse(visitproc visit, void* arg) const { return cfg.traverse(visit, arg); }
  void clear() { cfg.clear(); }

  BorrowFlag flag;
  RunConfig cfg;
};

inline PropagatorState& propagator_state(PyObject* self) {
  return py::value_of<PropagatorState>(self);
}

// The doc text both classes share: the last argument lines of the class doc, the
// `filename` line of both run methods, and two member docs.
#define QUIVEX_PROPAGATOR_SETTINGS_DOC                                          \
  "    n_threads: Number of worker threads. Defaults to the system thread count.\n" \
  "    logger: Optional Logger for verbose JSON Lines event logging.\n"           \
  "    pin_threads: Bind each worker to its own CPU.\n"                          \
  "    progress_bar: Draw a tqdm bar over the gate loop.\n"                      \
  "    progress_every: Gates between progress bar ticks. Defaults to 1."
#define QUIVEX_PROPAGATOR_FILENAME_DOC \
  "    filename: If given, save the final terms to a gzip-compressed binary file at this path."
inline constexpr const char* kSetTruncationDoc =
    "set_truncation($self, truncation=None)\n--\n\n"
    "Replace the truncation pipeline (accepts the same forms as the\n"
    "constructor's `truncation`).";
inline constexpr const char* kTruncatorsDoc =
    "The active truncation pipeline as a list of truncator objects.";

// The signature blocks the class and `build` docs of both surrogate propagators open with.
#define QUIVEX_SURROGATE_SIGNATURE(cls)                                                   \
  cls "(truncation=None, n_threads=None, logger=None, progress_bar=False, progress_every=1)" \
      "\n--\n\n"
#define QUIVEX_SURROGATE_BUILD_SIGNATURE "build($self, observable, circuit, initial_state=None)\n--\n\n"

/// "quivex: {n} {units} exceeds the engine's maximum of {max}".
inline std::string exceeds_engine_maximum(uint64_t n, const char* units, uint64_t max) {
  return "quivex: " + std::to_string(n) + " " + units + " exceeds the engine's maximum of " +
         std::to_string(max);
}

/// The doc strings of one propagator class and its members; the class's and the methods'
/// start with their signature block.
struct PropagatorDocs {
  const char* cls;
  const char* propagate;
  const char* expectation_value;
  const char* set_noise;
  const char* set_truncation;
  const char* noise;
  const char* truncators;
};

/// The constructor arguments that set up a propagator's runs, as bound (null when not given).
struct RunArgs {
  PyObject* noise = nullptr;
  PyObject* truncation = nullptr;
  PyObject* n_threads = nullptr;
  PyObject* logger = nullptr;
  PyObject* pin_threads = nullptr;
  PyObject* progress_bar = nullptr;
  PyObject* progress_every = nullptr;
};

/// What a propagator class decides for itself in reading its RunArgs.
struct RunArgRules {
  bool pin_threads;                                     // when the argument is absent
  bool (*progress_bar_to_bool)(PyObject* o, const char* arg);
  std::vector<Truncator> (*resolve_truncation)(PyObject* truncation);
};

/// Converts n_threads, pin_threads (a bool only), progress_bar and progress_every, in that
/// order, then resolves the truncation and builds the configuration (the pool, then the
/// Logger's settings; see RunConfig::create).
RunConfig run_config_from_args(const RunArgs& a, const RunArgRules& rules);

/// A numeric propagator's truncation pipeline: refuses the surrogate-only truncators.
std::vector<Truncator> numeric_truncators(PyObject* truncation);

/// The `truncators` property of a propagator class whose value `State` holds its
/// configuration as `cfg` behind `flag`.
template <class State>
py::Ref truncators_property(PyObject* self) {
  State& st = py::value_of<State>(self);
  Shared<RunConfig> cfg(st.flag, st.cfg);
  return to_list(cfg->truncators);
}

/// The `set_truncation` method of such a class; `Resolve` makes the new pipeline.
template <class State, std::vector<Truncator> (*Resolve)(PyObject*)>
py::Ref set_truncation_method(PyObject* self, py::Args a) {
  static const py::Signature<1> sig{"set_truncation", {"truncation"}, 0};
  auto [truncation] = sig.bind(a);
  State& st = py::value_of<State>(self);
  Exclusive<RunConfig> cfg(st.flag, st.cfg);
  std::vector<Truncator> list = Resolve(truncation);
  std::swap(cfg->truncators, list);
  return py::none();
}

// The numeric classes' other members. The constructor converts, in order: n_threads,
// pin_threads, progress_bar, progress_every, then the truncation argument (refusing
// surrogate-only truncators), and finally builds the configuration with its pool.
py::Ref propagator_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs);
py::Ref propagator_noise(PyObject* self);
py::Ref propagator_set_noise(PyObject* self, py::Args a);

/// A `filename` argument: absent or None for no file, else a str (file-system encoded).
std::optional<std::string> optional_filename(PyObject* o);

/// The run methods of one algebra's propagator. `Algebra` is the algebra's traits
/// (PauliTraits, MajoranaTraits), of which these read
///   using Kind = ...;                    // PauliTerms, MajoranaTerms
///   static Shared<IndexedTerms<Kind>> borrow_observable(PyObject*);  // TypeError naming
///                                                                     // "observable"
///   static py::Ref sum_to_python(IndexedTerms<Kind>);
///   static std::optional<std::string> size_refusal(uint64_t n_units);
///   template <class F> static std::optional<RunOutput<F, Term>> run(...);  // the engine
template <class Algebra>
struct PropagatorRuns {
  using K = typename Algebra::Kind;
  using Sum = IndexedTerms<K>;
  using Term = typename K::Basis::Term;

  static py::Ref propagate(PyObject* self, py::Args a) {
    static const py::Signature<3> sig{"propagate", {"observable", "circuit", "filename"}, 2};
    auto [observable, circuit, filename_obj] = sig.bind(a);
    PropagatorState& st = propagator_state(self);
    Exclusive<RunConfig> cfg(st.flag, st.cfg);
    Shared<Sum> obs = Algebra::borrow_observable(observable);
    const std::optional<std::string> filename = optional_filename(filename_obj);
    const ResolvedConfig resolved = resolve_config(cfg->truncators);
    const uint64_t n_units = obs->n_units();
    if (std::optional<std::string> refusal = Algebra::size_refusal(n_units)) {
      // The log of a run that never started: no gates, every statistic 0.
      write_gate_log(cfg->log_filename, cfg->log_every, resolved, {}, PhaseStats{});
      py::raise(PyExc_ValueError, *refusal);
    }
    const auto copy = materialize(*obs);
    return obs->storage().visit([&](const auto& store) {
      using F = typename std::decay_t<decltype(store)>::Coeff;
      RunOutput<F, Term> out =
          run<F>(*cfg, resolved, copy, circuit, std::nullopt, n_units, false, true);
      Sum result = term_sum_from_pairs<K, F>(*out.terms, n_units);
      out.terms.reset();
      write_gate_log(cfg->log_filename, cfg->log_every, resolved, out.gates, out.phases);
      if (filename) save_term_sum(result, *filename);
      return Algebra::sum_to_python(std::move(result));
    });
  }

  static py::Ref expectation_value(PyObject* self, py::Args a) {
    static const py::Signature<4> sig{
        "expectation_value", {"observable", "circuit", "initial_state", "filename"}, 2};
    auto [observable, circuit, state_obj, filename_obj] = sig.bind(a);
    PropagatorState& st = propagator_state(self);
    Exclusive<RunConfig> cfg(st.flag, st.cfg);
    Shared<Sum> obs = Algebra::borrow_observable(observable);
    const std::optional<std::string> filename = optional_filename(filename_obj);
    std::vector<uint64_t> fock;
    if (state_obj && state_obj != Py_None) {
      const Bitset bits = py::pyint_to_bitset(state_obj);
      fock.assign(bits.as_words().begin(), bits.as_words().end());
    }
    const ResolvedConfig resolved = resolve_config(cfg->truncators);
    const uint64_t n_units = obs->n_units();
    if (std::optional<std::string> refusal = Algebra::size_refusal(n_units)) {
      py::raise(PyExc_ValueError, *refusal);
    }
    const auto copy = materialize(*obs);
    return obs->storage().visit([&](const auto& store) {
      using F = typename std::decay_t<decltype(store)>::Coeff;
      RunOutput<F, Term> out = run<F>(*cfg, resolved, copy, circuit,
                                      std::span<const uint64_t>(fock), n_units, true,
                                      filename.has_value());
      std::optional<Sum> result;
      if (out.terms) result = term_sum_from_pairs<K, F>(*out.terms, n_units);
      write_gate_log(cfg->log_filename, cfg->log_every, resolved, out.gates, out.phases);
      if (filename) save_term_sum(*result, *filename);
      return into_pyobject(std::move(out.result));
    });
  }

 private:
  // One engine run with the propagator's settings. The run holds its own references to
  // the pool and the noise object from before the interpreter lock is released until
  // after it is taken back, whatever happens to the configuration.
  template <class F>
  static RunOutput<F, Term> run(const RunConfig& cfg, const ResolvedConfig& resolved,
                                std::span<const std::pair<Term, double>> observable,
                                PyObject* circuit, std::optional<std::span<const uint64_t>> fock,
                                uint64_t n_units, bool collect_counts, bool want_terms) {
    const std::shared_ptr<ThreadPool> pool = cfg.pool;
    const py::Ref noise = cfg.noise;
    std::optional<RunOutput<F, Term>> out = Algebra::template run<F>(
        observable, circuit, fock, n_units, resolved, *pool, pool->num_threads(), noise.get(),
        collect_counts, want_terms, cfg.log_filename.has_value(), cfg.progress_bar,
        cfg.progress_every);
    QUIVEX_ENSURE(out.has_value(), "the engine refused a size the propagator accepts");
    return std::move(*out);
  }
};

/// Creates the propagator class of `Algebra` (see PropagatorRuns), which also names it
/// (`kPropagatorName`) and gives its doc strings (`kPropagatorDocs`).
template <class Algebra>
PyTypeObject* create_propagator_type() {
  const PropagatorDocs& docs = Algebra::kPropagatorDocs;
  return py::TypeBuilder::for_value<PropagatorState>(Algebra::kPropagatorName, docs.cls,
                                                     py::Subclassing::Final)
      .template constructor<&propagator_new>()
      .template property<&propagator_noise>("noise", docs.noise)
      .template property<&truncators_property<PropagatorState>>("truncators", docs.truncators)
      .template method<&propagator_set_noise>("set_noise", docs.set_noise)
      .template method<&set_truncation_method<PropagatorState, &numeric_truncators>>(
          "set_truncation", docs.set_truncation)
      .template method<&PropagatorRuns<Algebra>::propagate>("propagate", docs.propagate)
      .template method<&PropagatorRuns<Algebra>::expectation_value>("expectation_value",
                                                                    docs.expectation_value)
      .create();
}

}  // namespace quivex::bind
