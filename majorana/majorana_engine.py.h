// The entry of one numeric Majorana propagation run, for 32-bit (float) or 64-bit (double)
// coefficients: the Pauli entry's steps (pauli_engine.py.h) on n_modes Majorana modes, run
// as n_modes / 2 sites (the unit count of widths, weights, traces, noise and per-term
// callbacks; only the final terms carry n_modes modes).
//
// Outcomes:
//  - an odd n_modes raises ValueError "quivex: {n} modes is odd; a Majorana observable needs
//    an even mode count" before anything is read;
//  - std::nullopt: more than 4096 modes; nothing was read or called, and the caller raises
//    the size-limit ValueError;
//  - an exception as for the Pauli entry (a generator with a mode at or beyond n_modes is a
//    ValueError raised while the circuit is read);
//  - otherwise the run's RunOutput.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/engine/run_records.h"
#include "core/engine/thread_pool.h"
#include "core/interface/pyapi.py.h"
#include "core/policy/resolved_config.h"
#include "majorana/majorana_monomial.h"

namespace quivex::bind {

template <class Term>
struct GeneratorReader;

/// How the Majorana entries read a gate's generator: the class check and copy, the
/// highest mode the key conversion sees, the unit's name.
const GeneratorReader<MajoranaMonomial>& majorana_generator_reader();

/// Mode counts above this (2048 sites) are not dispatched.
inline constexpr uint64_t kMaxDispatchModes = 4096;

/// Arguments as for run_pauli, with the mode count in place of the qubit count; fock bit s
/// is the occupation of site s. Defined for float and double only (majorana_engine.py.cc).
template <class F>
std::optional<RunOutput<F, MajoranaMonomial>> run_majorana(
    std::span<const std::pair<MajoranaMonomial, double>> observable, PyObject* circuit,
    std::optional<std::span<const uint64_t>> fock, uint64_t n_modes, const ResolvedConfig& cfg,
    ThreadPool& pool, std::optional<uint64_t> n_threads, PyObject* noise, bool collect_counts,
    bool want_terms, bool log_gates, bool progress_bar, uint64_t progress_every);

}  // namespace quivex::bind
