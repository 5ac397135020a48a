#include "core/interface/run_log.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "core/interface/log_file.h"

namespace quivex {
namespace {

// The log file with the run log's field writers.
class RunLogFile : public LogFile {
 public:
  using LogFile::LogFile;

  void key(std::string_view k, bool first = false) {
    if (!first) put(",");
    put("\"");
    put(k);
    put("\":");
  }
  void uint(uint64_t v) {
    char b[24];
    put(std::string_view(b, static_cast<size_t>(std::to_chars(b, b + sizeof b, v).ptr - b)));
  }
  template <class U>
  void optional_uint(const std::optional<U>& v) {
    if (v) {
      uint(*v);
    } else {
      put("null");
    }
  }
  // One digit, a point, `digits` more digits, "e" and the exponent without plus sign or
  // leading zeros: 1.250e-1, 0.000e0.
  void scientific(double v, int digits) {
    if (non_finite(v)) return;
    char b[64];
    const char* begin = b;
    const char* end = std::to_chars(b, b + sizeof b, v, std::chars_format::scientific, digits).ptr;
    const char* e = std::find(begin, end, 'e');
    put(std::string_view(begin, static_cast<size_t>(e - begin)));
    put("e");
    const char* p = e + 1;
    if (*p == '-') put("-");
    if (*p == '-' || *p == '+') ++p;
    while (p + 1 < end && *p == '0') ++p;
    put(std::string_view(p, static_cast<size_t>(end - p)));
  }
  void fixed(double v, int digits) {
    if (non_finite(v)) return;
    char b[400];  // the largest double has 309 integer digits
    const char* end = std::to_chars(b, b + sizeof b, v, std::chars_format::fixed, digits).ptr;
    put(std::string_view(b, static_cast<size_t>(end - b)));
  }

 private:
  // JSON has no NaN or infinity, so a non-finite value (only a user's coefficient cutoff
  // can be one) is written null, which keeps every line valid JSON; false for a finite value.
  bool non_finite(double v) {
    if (std::isfinite(v)) return false;
    put("null");
    return true;
  }
};

// a / b, where only the occupancy of a refused run (no partitions) divides 0 by 0: its
// share is written as 0 like the other shares, which keeps the line valid JSON.
double share(double a, double b) { return b == 0.0 ? 0.0 : a / b; }

void gate_fields(RunLogFile& f, const GateRecord& g, std::string_view event) {
  f.key("event", true);
  f.put("\"");
  f.put(event);
  f.put("\"");
  f.key("gate_idx");
  f.uint(g.gate_idx);
  f.key("layer_idx");
  f.uint(g.layer_idx);
  f.key("qiskit_gate_idx");
  f.optional_uint(g.qiskit_gate_idx);
}

}  // namespace

void write_gate_log(const std::optional<std::string>& log_filename, uint64_t log_every,
                    const ResolvedConfig& cfg, std::span<const GateRecord> gates,
                    const PhaseStats& phases) {
  if (!log_filename) return;
  RunLogFile f(*log_filename);
  const uint64_t step = std::max<uint64_t>(log_every, 1);
  const double coeff_cutoff = cfg.coefficient.value_or(0.0);

  for (const GateRecord& g : gates) {
    if (g.gate_idx % step != 0) continue;
    f.put("{");
    gate_fields(f, g, "gate");
    f.key("map_terms");
    f.uint(g.terms_after);
    f.key("outbox_terms");
    f.put("0");
    f.key("avg_ms_per_gate");
    f.scientific(g.elapsed_ms, 3);
    f.put("}\n{");
    gate_fields(f, g, "truncation");
    f.put(",\"trigger\":\"emit\",\"truncation_model\":\"emit_gate\"");
    f.key("terms_before");
    f.uint(g.terms_before);
    f.key("terms_after");
    f.uint(g.terms_after);
    f.key("terms_discarded");
    f.uint(g.declined);
    f.put(",\"discarded_coeff_l1\":0.0e0,\"discarded_coeff_max\":0.0e0");
    f.key("weight_cutoff");
    f.optional_uint(cfg.weight);
    f.key("coeff_cutoff");
    f.scientific(coeff_cutoff, 6);
    f.key("elapsed_ms");
    f.scientific(g.elapsed_ms, 3);
    f.put("}\n");
  }

  const auto d = [](uint64_t v) { return static_cast<double>(v); };
  const double partitions = d(phases.partitions);
  f.put("{\"event\":\"engine_phases\"");
  f.key("partitions");
  f.uint(phases.partitions);
  f.key("scan_s");
  f.scientific(phases.scan_seconds, 6);
  f.key("absorb_s");
  f.scientific(phases.absorb_seconds, 6);
  f.key("claims_s");
  f.scientific(phases.claims_seconds, 6);
  f.key("scan_occupancy");
  f.fixed(share(phases.scan_busy_seconds, std::max(phases.scan_seconds, 1e-12) * partitions), 4);
  f.key("absorb_occupancy");
  f.fixed(share(phases.absorb_busy_seconds, std::max(phases.absorb_seconds, 1e-12) * partitions),
          4);
  f.key("terms");
  f.uint(phases.terms);
  f.key("inline_positions");
  f.uint(phases.inline_positions);
  f.key("overflow_rows");
  f.uint(phases.overflow_rows);
  f.key("overflow_share");
  f.fixed(d(phases.overflow_rows) / std::max(d(phases.terms), 1.0), 4);
  f.key("visited");
  f.uint(phases.visited);
  f.key("emitted");
  f.uint(phases.emitted);
  f.key("declined");
  f.uint(phases.declined);
  f.key("emitted_share");
  f.fixed(d(phases.emitted) / std::max(d(phases.visited), 1.0), 4);
  f.key("declined_share");
  f.fixed(d(phases.declined) / std::max(d(phases.visited), 1.0), 4);
  f.key("exchange_hits");
  f.uint(phases.exchange_hits);
  f.key("exchange_hit_share");
  f.fixed(d(phases.exchange_hits) / std::max(d(phases.emitted), 1.0), 4);
  f.put("}\n");
}

}  // namespace quivex
