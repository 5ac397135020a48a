#include "surrogate/surrogate_propagator.py.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/run_entry.py.h"
#include "core/engine/thread_pool.h"
#include "core/interface/borrow.h"
#include "core/interface/progress.py.h"
#include "core/interface/propagator.py.h"
#include "core/interface/pyint.py.h"
#include "core/policy/truncators.py.h"
#include "majorana/majorana_engine.py.h"
#include "majorana/majorana_monomial.py.h"
#include "majorana/majorana_term_sum.py.h"
#include "pauli/pauli_engine.py.h"
#include "pauli/pauli_string.py.h"
#include "pauli/pauli_term_sum.py.h"
#include "surrogate/flush_log.h"
#include "surrogate/frequency_truncation_policy.py.h"
#include "surrogate/surrogate_dispatch.h"
#include "surrogate/surrogate_model.py.h"
#include "surrogate/symbolic_coeff.py.h"

namespace quivex::bind {
namespace {

using surrogate::BuildRequest;
using surrogate::BuildResult;
using surrogate::SurrogateGate;
using surrogate::SurrogateLayers;

// A surrogate propagator's settings: a numeric propagator's record without a noise object
// (so the type has nothing for the collector); only the pipeline changes after
// construction, and it never holds a NativeTruncator. The flush log writes every record,
// whatever the Logger's log_every.
struct SurrogatePropagator {
  explicit SurrogatePropagator(RunConfig c) : cfg(std::move(c)) {}
  BorrowFlag flag;
  RunConfig cfg;
};

SurrogatePropagator& state(PyObject* self) { return py::value_of<SurrogatePropagator>(self); }

bool absent(PyObject* o) { return o == nullptr || o == Py_None; }

// The pipeline a `truncation` argument stands for: a FrequencyTruncationPolicy by itself is
// split into its truncators, anything else resolves as for the numeric propagators; a
// native truncator is refused.
std::vector<Truncator> resolve_surrogate_truncation(PyObject* truncation) {
  std::vector<Truncator> out;
  if (absent(truncation)) return out;
  if (const FrequencyTruncationPolicy* p = frequency_truncation_policy_of(truncation)) {
    out = p->decompose();
  } else {
    out = resolve_truncation(truncation);
  }
  for (const Truncator& t : out) {
    if (std::holds_alternative<NativeTruncator>(t)) {
      py::raise(PyExc_ValueError,
                "NativeTruncator only applies to numerical propagation (it decides per-term based on a "
                "concrete coefficient magnitude, which the surrogate's symbolic coefficients don't have "
                "during build); use it with PauliPropagator/MajoranaPropagator instead");
    }
  }
  return out;
}

template <class Side>
py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<5> sig{
      Side::kName, {"truncation", "n_threads", "logger", "progress_bar", "progress_every"}, 0};
  auto [truncation, n_threads, logger, progress_bar, progress_every] = sig.bind(args, kwargs);
  // Unlike the numeric classes: no noise, no pinning, NumPy's bool taken for progress_bar.
  RunConfig cfg = run_config_from_args({.truncation = truncation,
                                        .n_threads = n_threads,
                                        .logger = logger,
                                        .progress_bar = progress_bar,
                                        .progress_every = progress_every},
                                       {.pin_threads = false,
                                        .progress_bar_to_bool = &py::to_bool,
                                        .resolve_truncation = &resolve_surrogate_truncation});
  return py::alloc_instance<SurrogatePropagator>(cls, std::move(cfg));
}

// An integer through the index protocol as an unsigned 64-bit value, the interpreter's
// TypeError or OverflowError unchanged.
uint64_t index_to_u64(PyObject* o) {
  py::Ref index = py::Ref::steal(PyNumber_Index(o));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) py::throw_pending();
  return v;
}

// What the algebras differ in: PauliSide and MajoranaSide below.
template <class Side>
struct Build {
  using Term = typename Side::Term;

  static py::Ref build(PyObject* self, py::Args a) {
    static const py::Signature<3> sig{Side::kBuildName, {"observable", "circuit", "initial_state"}, 2};
    auto [observable, circuit, state_obj] = sig.bind(a);
    SurrogatePropagator& st = state(self);
    Exclusive<RunConfig> settings(st.flag, st.cfg);
    auto obs = Side::borrow_observable(observable);

    py::Ref n_params_obj = py::getattr(circuit, "n_params");
    const uint64_t n_params = index_to_u64(n_params_obj.get());
    std::vector<uint64_t> initial_state;
    if (!absent(state_obj)) {
      const Bitset bits = py::pyint_to_bitset(state_obj);
      initial_state.assign(bits.as_words().begin(), bits.as_words().end());
    }
    const uint64_t check_units = obs->n_units();
    const uint64_t n_units = Side::build_units(check_units);

    std::vector<std::pair<Term, double>> terms;
    terms.reserve(obs->len());
    obs->for_each_term([&](Term term, double c) { terms.emplace_back(std::move(term), c); });
    // Units the key of the build's width holds (qubits, or modes).
    const uint64_t capacity = Side::kUnitsPerKeyWord * surrogate::build_key_width(n_units);
    if (check_units > capacity) {
      for (const auto& [term, c] : terms) {
        const std::optional<uint64_t> top = Side::reader().highest_unit(term);
        if (top && *top >= capacity) {
          refuse_unit_beyond_key("a term of the observable", Side::reader().unit_name, *top, capacity);
        }
      }
    }
    // Every layer is taken before any gate is read; generators are held to the observable's
    // units and to the widest key (not for an empty observable).
    const SurrogateLayers<Term> layers = extract_layers(
        circuit, Side::reader(), nullptr,
        terms.empty() ? GeneratorLimits{} : GeneratorLimits{.n_units = check_units, .capacity = capacity},
        [](PyObject* obj, Term generator) {
          return SurrogateGate<Term>{std::move(generator), extract_gate_param<SymbolicCoeff>(obj)};
        });

    const ResolvedConfig cfg = resolve_config(settings->truncators);
    const std::shared_ptr<ThreadPool> pool = settings->pool;
    uint64_t total_gates = 0;
    for (const auto& layer : layers) total_gates += layer.size();
    std::optional<Progress> bar = Progress::create(settings->progress_bar, total_gates, settings->progress_every);
    std::optional<ProgressTicker<surrogate::BuildTicker>> ticker;
    if (bar) ticker.emplace(*bar);

    BuildRequest<Term> request;
    request.n_units = n_units;
    request.observable = terms;
    request.layers = &layers;
    request.partitions = std::max<uint64_t>(pool->num_threads(), 1);
    request.cfg = &cfg;
    request.initial_state = initial_state;
    request.n_params = n_params;
    request.progress = ticker ? &*ticker : nullptr;

    BuildResult result = run_released(*pool, bar, [&] { return surrogate::dispatch_build(request); });
    surrogate::write_flush_log(settings->log_filename, result.flushes);
    return surrogate_model_to_python(Side::kKind, std::move(result.model));
  }
};

// The signature blocks the class and `build` docs of both algebras open with.
#define QUIVEX_SURROGATE_SIGNATURE(cls)                                                   \
  cls "(truncation=None, n_threads=None, logger=None, progress_bar=False, progress_every=1)" \
      "\n--\n\n"
#define QUIVEX_SURROGATE_BUILD_SIGNATURE "build($self, observable, circuit, initial_state=None)\n--\n\n"

struct PauliSide {
  using Term = PauliString;
  static constexpr BasisKind kKind = BasisKind::Pauli;
  static constexpr uint64_t kUnitsPerKeyWord = 32;  // two key bits per qubit
  static constexpr const char* kName = "PauliSurrogatePropagator";
  static constexpr const char* kBuildName = "PauliSurrogatePropagator.build";
  static constexpr const char* kDoc =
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
  static constexpr const char* kBuildDoc =
      QUIVEX_SURROGATE_BUILD_SIGNATURE
      "Compile the observable back-propagated through the circuit into a SurrogateModel.\n"
      "\n"
      "Arguments:\n"
      "    observable: The Pauli observable to back-propagate.\n"
      "    circuit: A SurrogatePauliCircuit.\n"
      "    initial_state: Fock state as a bitstring integer (default 0).";

  static const GeneratorReader<Term>& reader() { return pauli_generator_reader(); }
  static Shared<PauliTermSum> borrow_observable(PyObject* o) { return borrow_pauli_term_sum(o, "observable"); }
  static uint64_t build_units(uint64_t n_qubits) { return n_qubits; }
};

struct MajoranaSide {
  using Term = MajoranaMonomial;
  static constexpr BasisKind kKind = BasisKind::Majorana;
  static constexpr uint64_t kUnitsPerKeyWord = 64;  // one key bit per mode
  static constexpr const char* kName = "MajoranaSurrogatePropagator";
  static constexpr const char* kBuildName = "MajoranaSurrogatePropagator.build";
  static constexpr const char* kDoc =
      QUIVEX_SURROGATE_SIGNATURE("MajoranaSurrogatePropagator")
      "Back-propagates Majorana observables symbolically.";
  static constexpr const char* kBuildDoc = QUIVEX_SURROGATE_BUILD_SIGNATURE;

  static const GeneratorReader<Term>& reader() { return majorana_generator_reader(); }
  static Shared<MajoranaTermSum> borrow_observable(PyObject* o) {
    return borrow_majorana_term_sum(o, "observable");
  }
  // Whole sites, the last one half used for an odd mode count.
  static uint64_t build_units(uint64_t n_modes) { return n_modes / 2 + n_modes % 2; }
};

template <class Side>
PyTypeObject* create_type() {
  return py::TypeBuilder::for_value<SurrogatePropagator>(Side::kName, Side::kDoc, py::Subclassing::Final)
      .template constructor<&construct<Side>>()
      .template property<&truncators_property<SurrogatePropagator>>("truncators", kTruncatorsDoc)
      .template method<&set_truncation_method<SurrogatePropagator, &resolve_surrogate_truncation>>(
          "set_truncation", kSetTruncationDoc)
      .template method<&Build<Side>::build>("build", Side::kBuildDoc)
      .create();
}

py::LazyType pauli_type(&create_type<PauliSide>);
py::LazyType majorana_type(&create_type<MajoranaSide>);

}  // namespace

PyTypeObject* pauli_surrogate_propagator_type() { return pauli_type.get(); }
PyTypeObject* majorana_surrogate_propagator_type() { return majorana_type.get(); }

}  // namespace quivex::bind
