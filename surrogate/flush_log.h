// The flush log of a surrogate build: the run-log file of the propagator's Logger, rewritten
// after every successful build with one JSON Lines event "surrogate_flush" per flush record,
// in record order and nothing else. Monomial counts are written with every digit of their
// 128-bit value; `monomials_discarded` is clamped at 0 since the two counts come from
// different moments of the build. No time is measured: `elapsed_ms` is always 0.0e0.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "surrogate/surrogate_build.h"

namespace quivex::surrogate {

/// The line of one record, without its line feed.
std::string flush_log_line(const FlushRecord& record);

/// Rewrites the file at `path` (nothing at all when absent) with the records' lines. Only
/// the creation of the file can fail (Error of kind OS with the system's text); write
/// errors after that are ignored and leave a shortened log.
void write_flush_log(const std::optional<std::string>& path, std::span<const FlushRecord> records);

}  // namespace quivex::surrogate
