/*
 * Writes a run's gate log as JSON lines to the named file, and does nothing when no name is given.
 * Each sampled gate gets a "gate" line and a "truncation" line, both opening with the fields from
 * gate_line. One closing "engine_phases" line carries phase timings, counts and the shares derived
 * from them. Gates are sampled by gate_idx modulo log_every.
 */
#include "core/interface/run_log.h"

#include <algorithm>
#include <string_view>

#include "core/interface/log_file.h"

namespace quivex {
namespace {

// a / b, where only the occupancy of a refused run (no partitions) divides 0 by 0: its
// share is written as 0 like the other shares, which keeps the line valid JSON.
double share(double a, double b) { return b == 0.0 ? 0.0 : a / b; }

// The fields a gate's two lines open with.
JsonLine gate_line(const GateRecord& g, std::string_view event) {
  JsonLine l;
  l.string("event", event);
  l.uint("gate_idx", g.gate_idx);
  l.uint("layer_idx", g.layer_idx);
  l.optional_uint("qiskit_gate_idx", g.qiskit_gate_idx);
  return l;
}

}  // namespace

void write_gate_log(const std::optional<std::string>& log_filename, uint64_t log_every,
                    const ResolvedConfig& cfg, std::span<const GateRecord> gates,
                    const PhaseStats& phases) {
  if (!log_filename) return;
  LogFile f(*log_filename);
  // A log_every of 0 would divide by zero, so it is raised to 1, which logs every gate; with 10,
  // gates 0, 10, 20 and so on are logged.
  const uint64_t step = std::max<uint64_t>(log_every, 1);
  // An unset coefficient cutoff is written as 0.
  const double coeff_cutoff = cfg.coefficient.value_or(0.0);

  for (const GateRecord& g : gates) {
    if (g.gate_idx % step != 0) continue;
    JsonLine gate = gate_line(g, "gate");
    gate.uint("map_terms", g.terms_after);
    // These fields, like the discarded coefficients below, are always written as zero here.
    gate.uint("outbox_terms", 0);
    gate.scientific("avg_ms_per_gate", g.elapsed_ms, 3);
    f.put_line(std::move(gate));

    JsonLine trunc = gate_line(g, "truncation");
    trunc.string("trigger", "emit");
    trunc.string("truncation_model", "emit_gate");
    trunc.uint("terms_before", g.terms_before);
    trunc.uint("terms_after", g.terms_after);
    trunc.uint("terms_discarded", g.declined);
    trunc.scientific("discarded_coeff_l1", 0.0, 1);
    trunc.scientific("discarded_coeff_max", 0.0, 1);
    trunc.optional_uint("weight_cutoff", cfg.weight);
    trunc.scientific("coeff_cutoff", coeff_cutoff, 6);
    trunc.scientific("elapsed_ms", g.elapsed_ms, 3);
    f.put_line(std::move(trunc));
  }

  const auto d = [](uint64_t v) { return static_cast<double>(v); };
  const double partitions = d(phases.partitions);
  JsonLine l;
  l.string("event", "engine_phases");
  l.uint("partitions", phases.partitions);
  l.scientific("scan_s", phases.scan_seconds, 6);
  l.scientific("absorb_s", phases.absorb_seconds, 6);
  l.scientific("claims_s", phases.claims_seconds, 6);
  // Occupancy is busy time over wall time times partitions, and the 1e-12 floor avoids a zero wall
  // time; 3 s busy over 2 s on 2 partitions gives 0.75.
  l.fixed("scan_occupancy", share(phases.scan_busy_seconds, std::max(phases.scan_seconds, 1e-12) * partitions), 4);
  l.fixed("absorb_occupancy", share(phases.absorb_busy_seconds, std::max(phases.absorb_seconds, 1e-12) * partitions),
          4);
  l.uint("terms", phases.terms);
  l.uint("inline_positions", phases.inline_positions);
  l.uint("overflow_rows", phases.overflow_rows);
  // Each denominator is floored at 1, so a run with no terms writes a share of 0 rather than NaN.
  l.fixed("overflow_share", d(phases.overflow_rows) / std::max(d(phases.terms), 1.0), 4);
  l.uint("visited", phases.visited);
  l.uint("emitted", phases.emitted);
  l.uint("declined", phases.declined);
  l.fixed("emitted_share", d(phases.emitted) / std::max(d(phases.visited), 1.0), 4);
  l.fixed("declined_share", d(phases.declined) / std::max(d(phases.visited), 1.0), 4);
  l.uint("exchange_hits", phases.exchange_hits);
  l.fixed("exchange_hit_share", d(phases.exchange_hits) / std::max(d(phases.emitted), 1.0), 4);
  f.put_line(std::move(l));
}

}  // namespace quivex
