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
#include "majorana/majorana_traits.py.h"
#include "pauli/pauli_traits.py.h"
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

template <class Traits>
py::Ref construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  static const py::Signature<5> sig{
      Traits::kSurrogatePropagatorName, {"truncation", "n_threads", "logger", "progress_bar", "progress_every"}, 0};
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

/// The progress bar behind a surrogate build's ticks, which also carry the monomial count.
class BuildProgress final : public ProgressTicker<surrogate::BuildTicker> {
 public:
  using ProgressTicker::ProgressTicker;
  void tick(uint64_t gates, uint64_t n_terms, u128 monomials) override {
    bar_.tick_surrogate(gates, n_terms, monomials);
  }
};

// An integer through the index protocol as an unsigned 64-bit value, the interpreter's
// TypeError or OverflowError unchanged.
uint64_t index_to_u64(PyObject* o) {
  py::Ref index = py::Ref::steal(PyNumber_Index(o));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) py::throw_pending();
  return v;
}

// What the algebras differ in: their traits, PauliTraits and MajoranaTraits.
template <class Traits>
struct Build {
  using Term = typename Traits::Term;

  static py::Ref build(PyObject* self, py::Args a) {
    static const py::Signature<3> sig{Traits::kBuildName, {"observable", "circuit", "initial_state"}, 2};
    auto [observable, circuit, state_obj] = sig.bind(a);
    SurrogatePropagator& st = state(self);
    Exclusive<RunConfig> settings(st.flag, st.cfg);
    auto obs = Traits::borrow_observable(observable);

    py::Ref n_params_obj = py::getattr(circuit, "n_params");
    const uint64_t n_params = index_to_u64(n_params_obj.get());
    std::vector<uint64_t> initial_state;
    if (!absent(state_obj)) {
      const Bitset bits = py::pyint_to_bitset(state_obj);
      initial_state.assign(bits.as_words().begin(), bits.as_words().end());
    }
    const uint64_t check_units = obs->n_units();
    const uint64_t n_units = Traits::build_units(check_units);

    std::vector<std::pair<Term, double>> terms;
    terms.reserve(obs->len());
    obs->for_each_term([&](Term term, double c) { terms.emplace_back(std::move(term), c); });
    // Units the key of the build's width holds (qubits, or modes).
    const uint64_t capacity = Traits::kUnitsPerKeyWord * surrogate::build_key_width(n_units);
    if (check_units > capacity) {
      for (const auto& [term, c] : terms) {
        const std::optional<uint64_t> top = Traits::reader().highest_unit(term);
        if (top && *top >= capacity) {
          refuse_unit_beyond_key("a term of the observable", Traits::reader().unit_name, *top, capacity);
        }
      }
    }
    // Every layer is taken before any gate is read; generators are held to the observable's
    // units and to the widest key (not for an empty observable).
    const SurrogateLayers<Term> layers = extract_layers(
        circuit, Traits::reader(), nullptr,
        terms.empty() ? GeneratorLimits{} : GeneratorLimits{.n_units = check_units, .capacity = capacity},
        [](PyObject* obj, Term generator) {
          return SurrogateGate<Term>{std::move(generator), extract_gate_param<SymbolicCoeff>(obj)};
        });

    const ResolvedConfig cfg = resolve_config(settings->truncators);
    const std::shared_ptr<ThreadPool> pool = settings->pool;
    uint64_t total_gates = 0;
    for (const auto& layer : layers) total_gates += layer.size();
    std::optional<Progress> bar = Progress::create(settings->progress_bar, total_gates, settings->progress_every);
    std::optional<BuildProgress> ticker;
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
    return surrogate_model_to_python(Traits::kKind, std::move(result.model));
  }
};

template <class Traits>
PyTypeObject* create_type() {
  return py::TypeBuilder::for_value<SurrogatePropagator>(Traits::kSurrogatePropagatorName,
                                                         Traits::kSurrogatePropagatorDoc, py::Subclassing::Final)
      .template constructor<&construct<Traits>>()
      .template property<&truncators_property<SurrogatePropagator>>("truncators", kTruncatorsDoc)
      .template method<&set_truncation_method<SurrogatePropagator, &resolve_surrogate_truncation>>(
          "set_truncation", kSetTruncationDoc)
      .template method<&Build<Traits>::build>("build", Traits::kBuildDoc)
      .create();
}

py::LazyType pauli_type(&create_type<PauliTraits>);
py::LazyType majorana_type(&create_type<MajoranaTraits>);

}  // namespace

PyTypeObject* pauli_surrogate_propagator_type() { return pauli_type.get(); }
PyTypeObject* majorana_surrogate_propagator_type() { return majorana_type.get(); }

}  // namespace quivex::bind
