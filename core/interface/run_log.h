// The JSON Lines run log of a numeric propagation, rewritten after every run from the run's
// gate records and exchange statistics: for every selected gate a `gate` line and a
// `truncation` line, then one `engine_phases` line. Lines are compact ASCII JSON objects
// with their fields in a fixed order; floats are written in short scientific ("1.250e-1")
// or fixed ("0.2500") forms, and null when not finite, so that every line is valid JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/engine/run_records.h"
#include "core/policy/resolved_config.h"

namespace quivex {

/// Rewrites the file `log_filename` (nothing at all when absent) with the records of gates
/// whose `gate_idx` is a multiple of max(`log_every`, 1), then the `engine_phases` line.
/// Only the creation of the file can fail (Error of kind OS with the system's text); write
/// errors after that are ignored and leave a shortened log.
void write_gate_log(const std::optional<std::string>& log_filename, uint64_t log_every,
                    const ResolvedConfig& cfg, std::span<const GateRecord> gates,
                    const PhaseStats& phases);

}  // namespace quivex
