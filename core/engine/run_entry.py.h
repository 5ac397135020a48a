// The entry toolkit of both roads into the engine, the numeric run (`run_entry` below, called
// by the Pauli and Majorana entries in pauli_engine.py.h and majorana_engine.py.h once they
// have checked their size limits) and the surrogate build (surrogate_propagator.py.cc):
//  - `extract_layers` reads a circuit into gate lists in processing order (last layer first,
//    last gate first), each road making its own gate from the gate object;
//  - `ProgressTicker` drives the progress bar behind the ticker interface of either road
//    (`GateProgress` for the numeric run);
//  - `run_released` hands the work to the pool with the interpreter lock released and states
//    the one bar-closing rule: with the lock re-taken the bar is closed after a result and
//    after an error of the run alike; an internal failure leaves it unclosed.
// The width dispatch both share is Python-free (width_dispatch.h).
//
// A numeric run, with the interpreter lock held, reads the circuit, builds the run's cutoff,
// resolves the noise, picks the body for the unit count and creates the progress bar; then it
// runs the body as one job on the run's pool. It holds its own reference to the noise object
// from before the lock is released until after it is re-taken, so replacing the propagator's
// noise meanwhile cannot free what the workers read; the cutoff's truncation kernel and the
// resolved noise hold their plug-ins and Python models the same way.
//
// Handing the job to the pool: from a worker of that pool it runs in place; from a worker of
// another pool that worker keeps running its own pool's tasks while it waits; any other
// thread blocks until a worker has run it. The result or the exception comes back to the
// caller.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/algebra/coeff.py.h"
#include "core/base/error.h"
#include "core/base/u128.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/noise_resolution.py.h"
#include "core/engine/run_body.h"
#include "core/engine/run_records.h"
#include "core/engine/thread_pool.h"
#include "core/interface/progress.py.h"
#include "core/interface/pyapi.py.h"
#include "core/policy/resolved_config.h"

namespace quivex::bind {

/// How an entry reads its algebra's generators: the Python class check and copy, and the
/// highest unit a generator acts on as the key conversion sees it (none for the identity).
template <class Term>
struct GeneratorReader {
  Term (*from_python)(PyObject* o, const char* arg);
  std::optional<uint64_t> (*highest_unit)(const Term& generator);
  const char* unit_name;  // "qubit" or "mode", for the refusal of a unit beyond the run
};

/// The circuit's gate objects, layers and gates in the circuit's own order, all taken before
/// any gate attribute is read; `layers` and each layer must be sequences other than str (the
/// binding layer's TypeError otherwise). Errors of the attribute read pass unchanged.
std::vector<std::vector<py::Ref>> circuit_gate_objects(PyObject* circuit);

/// A gate's qiskit_gate_idx: absent when missing, None, or not an integer in [0, 2^64).
std::optional<uint64_t> qiskit_gate_index(PyObject* gate);

/// Raises ValueError for a generator acting on `unit` of a run of `n_units` units.
[[noreturn]] void refuse_unit_beyond_run(size_t layer, size_t gate, const char* unit_name, uint64_t unit,
                                         uint64_t n_units);

/// Raises ValueError for `what` (a gate, or a term of the observable) acting on `unit` where a
/// surrogate build's widest key holds `capacity` units.
[[noreturn]] void refuse_unit_beyond_key(const std::string& what, const char* unit_name, uint64_t unit,
                                         uint64_t capacity);

/// What the generators of a circuit are held to; both absent for an empty observable, whose
/// run converts no generator.
struct GeneratorLimits {
  std::optional<uint64_t> n_units = std::nullopt;   // the observable's qubit or mode count
  std::optional<uint64_t> capacity = std::nullopt;  // the units a surrogate build's widest key holds
};

/// The gate lists in processing order; empty layers stay. Per gate, in this order: the
/// attribute `generator`, converted by `reader` (the class-check TypeError names
/// `generator_arg`, or no argument when it is null); the generator held to `limits` (ValueError
/// naming the gate's place in the circuit, the unit and the limit); then
/// `make_gate(gate_object, generator)`, which reads what else the road needs of the gate.
/// The first error passes unchanged and the gates read so far are discarded.
template <class Term, class MakeGate>
auto extract_layers(PyObject* circuit, const GeneratorReader<Term>& reader, const char* generator_arg,
                    const GeneratorLimits& limits, MakeGate make_gate)
    -> std::vector<std::vector<std::invoke_result_t<MakeGate&, PyObject*, Term>>> {
  using RoadGate = std::invoke_result_t<MakeGate&, PyObject*, Term>;
  const std::vector<std::vector<py::Ref>> objects = circuit_gate_objects(circuit);
  std::vector<std::vector<RoadGate>> layers;
  layers.reserve(objects.size());
  for (size_t l = objects.size(); l-- > 0;) {
    const std::vector<py::Ref>& layer = objects[l];
    std::vector<RoadGate> gates;
    gates.reserve(layer.size());
    for (size_t g = layer.size(); g-- > 0;) {
      PyObject* obj = layer[g].get();
      Term generator = [&] {
        py::Ref generator_obj = py::getattr(obj, "generator");
        return reader.from_python(generator_obj.get(), generator_arg);
      }();
      const std::optional<uint64_t> top =
          limits.n_units || limits.capacity ? reader.highest_unit(generator) : std::nullopt;
      if (top) {
        if (limits.n_units && *top >= *limits.n_units) {
          refuse_unit_beyond_run(l, g, reader.unit_name, *top, *limits.n_units);
        }
        if (limits.capacity && *top >= *limits.capacity) {
          refuse_unit_beyond_key("gate " + std::to_string(g) + " of layer " + std::to_string(l), reader.unit_name,
                                 *top, *limits.capacity);
        }
      }
      gates.push_back(make_gate(obj, std::move(generator)));
    }
    layers.push_back(std::move(gates));
  }
  return layers;
}

/// The progress bar behind the ticker interface of a road: the numeric body's GateTicker
/// (ticks with the term count, `GateProgress` below) or the surrogate build's BuildTicker
/// (ticks that also carry the monomial count, beside the surrogate propagator). Each road's
/// final class overrides its own tick.
template <class Ticker>
class ProgressTicker : public Ticker {
 public:
  explicit ProgressTicker(Progress& bar) : bar_(bar) {}
  uint64_t every() const override { return bar_.every(); }

 protected:
  Progress& bar_;
};

class GateProgress final : public ProgressTicker<GateTicker> {
 public:
  using ProgressTicker::ProgressTicker;
  void tick(uint64_t gates, uint64_t n_terms) override { bar_.tick(gates, n_terms); }
};

/// Runs `job` as one job on `pool` with the interpreter lock released (called with it held)
/// and returns its result. The bar-closing rule of both roads: once the lock is re-taken,
/// `bar` (when there is one) is closed after a result and after an error of the run alike,
/// before that error passes on; an internal failure passes on at once and leaves the bar
/// unclosed, to be released with its owner.
template <class Job>
auto run_released(ThreadPool& pool, std::optional<Progress>& bar, Job&& job) -> std::invoke_result_t<Job&> {
  std::optional<std::invoke_result_t<Job&>> out;
  std::exception_ptr run_error;
  std::exception_ptr internal;
  {
    py::Unlocked unlocked;
    try {
      out.emplace(pool.install(job));
    } catch (const InternalFailure&) {
      internal = std::current_exception();
    } catch (...) {
      run_error = std::current_exception();
    }
  }
  if (internal) std::rethrow_exception(internal);
  if (bar) bar->close();
  if (run_error) std::rethrow_exception(run_error);
  return std::move(*out);
}

/// A run for n_units units (qubits, or sites) once its entry has checked the size;
/// `check_units` is the unit count generators are checked against (qubits, or modes).
template <class A, class F>
std::optional<RunOutput<F, TermOf<A>>> run_entry(std::span<const std::pair<TermOf<A>, double>> observable,
                                                 PyObject* circuit, std::optional<std::span<const uint64_t>> fock,
                                                 uint64_t n_units, const GeneratorReader<TermOf<A>>& reader,
                                                 uint64_t check_units, const ResolvedConfig& cfg, ThreadPool& pool,
                                                 std::optional<uint64_t> n_threads, PyObject* noise,
                                                 bool collect_counts, bool want_terms, bool log_gates,
                                                 bool progress_bar, uint64_t progress_every) {
  using Term = TermOf<A>;
  const py::Ref noise_held = py::Ref::borrow(noise);
  const GateLayers<Term> layers =
      extract_layers(circuit, reader, "generator",
                     observable.empty() ? GeneratorLimits{} : GeneratorLimits{.n_units = check_units},
                     [](PyObject* obj, Term generator) {
                       Gate<Term> gate;
                       gate.generator = std::move(generator);
                       gate.angle = extract_gate_param<double>(obj);
                       gate.qiskit_gate_idx = qiskit_gate_index(obj);
                       return gate;
                     });
  const EmitCutoff cutoff = EmitCutoff::from(cfg);
  const size_t partitions = std::max<uint64_t>(n_threads.value_or(0), 1);
  const std::optional<ResolvedNoise> resolved = resolve_noise(noise, n_units, A::kind);
  const RunAtWidth<A, F> body = runner_for<A, F>(n_units);
  uint64_t total_gates = 0;
  for (const auto& layer : layers) total_gates += layer.size();
  std::optional<Progress> bar = Progress::create(progress_bar, total_gates, progress_every);
  std::optional<GateProgress> ticker;
  if (bar) ticker.emplace(*bar);

  return run_released(pool, bar, [&] {
    return body(observable, layers, n_units, partitions, cutoff, resolved ? &*resolved : nullptr, collect_counts,
                fock, want_terms, log_gates, ticker ? &*ticker : nullptr);
  });
}

}  // namespace quivex::bind
