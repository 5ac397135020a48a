// The records of one numeric propagation run. `Gate` is one rotation as the engine holds it
// after reading the circuit (an owned copy of the generator, the 64-bit angle, the optional
// index the gate object supplied). A run hands back a `RunOutput`: the result record, one
// `GateRecord` per gate when gate logging is on, the final terms read out through the
// Clifford frame when asked for, and the `PhaseStats` of its gate exchanges.
//
// Positions count in processing order: gate 0 is the circuit's last gate and layer 0 its last
// layer; gate positions keep counting across layers. Counts of terms are stored rows
// (zero coefficients included). Term is PauliString or MajoranaMonomial; F the run's
// coefficient type (float or double), every other field is 64-bit in both precisions.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/interface/propagation_result.h"

namespace quivex {

/// One rotation exp(-i angle generator / 2) as read from a gate object.
template <class Term>
struct Gate {
  std::optional<uint64_t> qiskit_gate_idx;
  Term generator;
  double angle = 0.0;
};

/// The circuit in processing order: the last layer first, and in each layer its last gate
/// first; empty layers stay as empty lists.
template <class Term>
using GateLayers = std::vector<std::vector<Gate<Term>>>;

/// What one gate did: its place, the stored terms around it, its declined children, its time.
struct GateRecord {
  uint64_t gate_idx = 0;
  uint64_t layer_idx = 0;
  std::optional<uint64_t> qiskit_gate_idx;
  uint64_t terms_before = 0;
  uint64_t terms_after = 0;
  uint64_t declined = 0;    // children the gate's scan held back (claimed ones included)
  double elapsed_ms = 0.0;  // monotonic wall time of the rotation and its two counts
};

/// Whole-run totals of the exchange phases; `terms` and `overflow_rows` describe the final
/// rows, `inline_positions` the width the run started with.
struct PhaseStats {
  uint64_t partitions = 0;
  double scan_seconds = 0.0;
  double absorb_seconds = 0.0;
  double claims_seconds = 0.0;
  double scan_busy_seconds = 0.0;
  double absorb_busy_seconds = 0.0;  // absorb and claims tasks alike
  uint64_t terms = 0;
  uint64_t inline_positions = 0;
  uint64_t overflow_rows = 0;
  uint64_t visited = 0;
  uint64_t emitted = 0;
  uint64_t declined = 0;
  uint64_t exchange_hits = 0;
};

/// The output of one run for coefficient type F.
template <class F, class Term>
struct RunOutput {
  PropagationResult result;
  std::vector<GateRecord> gates;                            // empty unless gate logging
  std::optional<std::vector<std::pair<Term, F>>> terms;     // present exactly when asked for
  PhaseStats phases;
};

}  // namespace quivex
