// The algebra-independent part of a numeric run's entry (the Pauli and Majorana entries in
// pauli_engine.py.h and majorana_engine.py.h check their size limits, then call
// `run_entry`). With the interpreter lock held it reads the circuit into gate lists in
// processing order (last layer first, last gate first), builds the run's cutoff, resolves
// the noise, picks the body for the unit count and creates the progress bar; then it
// releases the lock while the body runs as one job on the run's pool, takes the lock back
// and closes the bar (on success and on a run error; an internal failure leaves it unclosed).
//
// The run holds its own reference to the noise object from before the lock is released until
// after it is re-taken, so replacing the propagator's noise meanwhile cannot free what the
// workers read; the cutoff's truncation kernel and the resolved noise hold their plug-ins
// and Python models the same way.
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
#include <utility>
#include <vector>

#include "core/algebra/coeff.py.h"
#include "core/base/error.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/noise_resolution.py.h"
#include "core/engine/run_body.h"
#include "core/engine/run_records.h"
#include "core/engine/thread_pool.h"
#include "core/interface/progress.h"
#include "core/interface/pyapi.h"
#include "core/policy/resolved_config.h"

namespace quivex {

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

/// The gate lists in processing order. When `n_units` is given (the observable's qubit or mode
/// count; absent for an empty observable, whose run converts no generator), a generator acting
/// on a unit at or beyond it is refused with ValueError naming the gate's place in the circuit,
/// the unit and the unit count.
template <class Term>
GateLayers<Term> extract_layers(PyObject* circuit, const GeneratorReader<Term>& reader,
                                std::optional<uint64_t> n_units) {
  const std::vector<std::vector<py::Ref>> objects = circuit_gate_objects(circuit);
  GateLayers<Term> layers;
  layers.reserve(objects.size());
  for (size_t l = objects.size(); l-- > 0;) {
    const std::vector<py::Ref>& layer = objects[l];
    std::vector<Gate<Term>> gates;
    gates.reserve(layer.size());
    for (size_t g = layer.size(); g-- > 0;) {
      PyObject* obj = layer[g].get();
      Gate<Term> gate;
      py::Ref generator = py::getattr(obj, "generator");
      gate.generator = reader.from_python(generator.get(), "generator");
      if (n_units) {
        if (const std::optional<uint64_t> top = reader.highest_unit(gate.generator); top && *top >= *n_units) {
          refuse_unit_beyond_run(l, g, reader.unit_name, *top, *n_units);
        }
      }
      gate.angle = extract_gate_param<double>(obj);
      gate.qiskit_gate_idx = qiskit_gate_index(obj);
      gates.push_back(std::move(gate));
    }
    layers.push_back(std::move(gates));
  }
  return layers;
}

/// The progress bar as the body ticks it.
class ProgressTicker final : public GateTicker {
 public:
  explicit ProgressTicker(Progress& bar) : bar_(bar) {}
  uint64_t every() const override { return bar_.every(); }
  void tick(uint64_t gates, uint64_t n_terms) override { bar_.tick(gates, n_terms); }

 private:
  Progress& bar_;
};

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
  const py::Ref noise_held = py::Ref::borrow(noise);
  const GateLayers<TermOf<A>> layers =
      extract_layers(circuit, reader, observable.empty() ? std::nullopt : std::optional<uint64_t>(check_units));
  const EmitCutoff cutoff = EmitCutoff::from(cfg);
  const size_t partitions = std::max<uint64_t>(n_threads.value_or(0), 1);
  const std::optional<ResolvedNoise> resolved = resolve_noise(noise, n_units, A::kind);
  const RunAtWidth<A, F> body = runner_for<A, F>(n_units);
  uint64_t total_gates = 0;
  for (const auto& layer : layers) total_gates += layer.size();
  std::optional<Progress> bar = Progress::create(progress_bar, total_gates, progress_every);

  std::optional<ProgressTicker> ticker;
  if (bar) ticker.emplace(*bar);

  std::optional<RunOutput<F, TermOf<A>>> out;
  std::exception_ptr run_error;
  std::exception_ptr internal;
  {
    py::Unlocked unlocked;
    try {
      out = pool.install([&] {
        return body(observable, layers, n_units, partitions, cutoff, resolved ? &*resolved : nullptr,
                    collect_counts, fock, want_terms, log_gates, ticker ? &*ticker : nullptr);
      });
    } catch (const InternalFailure&) {
      internal = std::current_exception();
    } catch (...) {
      run_error = std::current_exception();
    }
  }
  if (internal) std::rethrow_exception(internal);
  if (bar) bar->close();
  if (run_error) std::rethrow_exception(run_error);
  return out;
}

}  // namespace quivex
