// The entry of one numeric Pauli propagation run, for 32-bit (float) or 64-bit (double)
// coefficients. Called with the interpreter lock held by the propagator's `propagate` and
// `expectation_value`: it reads the circuit (last layer first, last gate first), builds the
// run's cutoff from the resolved truncation settings, resolves the noise object, picks the
// key width from the qubit count, creates the progress bar, then releases the interpreter
// lock while the run executes on `pool` and takes it back before returning.
//
// Outcomes:
//  - std::nullopt: more than 2048 qubits; nothing was read or called, and the caller raises
//    the size-limit ValueError;
//  - an exception: py::ErrorAlreadySet for a Python error (circuit, noise object, progress
//    bar, a generator acting on a qubit at or beyond n_units, a per-term noise callback),
//    quivex::Error of kind Runtime for the term-index ceiling, InternalFailure for a broken
//    invariant; py::entry turns each into its Python exception;
//  - otherwise the run's RunOutput.
// Once the progress bar exists it is closed after the run and after a run error; an internal
// failure leaves it unclosed (run_released in core/engine/run_entry.py.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/engine/run_records.h"
#include "core/engine/thread_pool.h"
#include "core/interface/pyapi.py.h"
#include "core/policy/resolved_config.h"
#include "pauli/pauli_string.h"

namespace quivex::bind {

template <class Term>
struct GeneratorReader;

/// How the Pauli entries read a gate's generator: the class check and copy, the
/// highest qubit the key conversion sees, the unit's name.
const GeneratorReader<PauliString>& pauli_generator_reader();

/// Qubit counts above this are not dispatched.
inline constexpr uint64_t kMaxDispatchQubits = 2048;

/// observable: the terms with 64-bit coefficients (narrowed to float at load in a float
/// run); fock: the reference state's words (bit q = qubit q), absent when no expectation
/// value is wanted; n_threads: the pool's thread count (0 or absent: one partition);
/// noise: null or None for no noise. `pool` must outlive the call. Defined for float and
/// double only (pauli_engine.py.cc).
template <class F>
std::optional<RunOutput<F, PauliString>> run_pauli(
    std::span<const std::pair<PauliString, double>> observable, PyObject* circuit,
    std::optional<std::span<const uint64_t>> fock, uint64_t n_units, const ResolvedConfig& cfg,
    ThreadPool& pool, std::optional<uint64_t> n_threads, PyObject* noise, bool collect_counts,
    bool want_terms, bool log_gates, bool progress_bar, uint64_t progress_every);

}  // namespace quivex::bind
