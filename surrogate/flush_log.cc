#include "surrogate/flush_log.h"

#include "core/interface/log_file.h"
#include "core/interface/number_format.h"

namespace quivex::surrogate {

std::string flush_log_line(const FlushRecord& r) {
  const u128 discarded = r.monomials_before >= r.monomials_after ? r.monomials_before - r.monomials_after : 0;
  const uint64_t terms_discarded = r.terms_before >= r.terms_after ? r.terms_before - r.terms_after : 0;
  std::string line = "{\"event\":\"surrogate_flush\",\"gate_idx\":";
  line += format_uint(r.gate_idx);
  line += ",\"layer_idx\":";
  line += format_uint(r.layer_idx);
  line += ",\"qiskit_gate_idx\":null,\"trigger\":\"";
  line += r.trigger;
  line += "\",\"terms_before\":";
  line += format_uint(r.terms_before);
  line += ",\"terms_after\":";
  line += format_uint(r.terms_after);
  line += ",\"terms_discarded\":";
  line += format_uint(terms_discarded);
  line += ",\"monomials_before\":";
  line += format_uint(r.monomials_before);
  line += ",\"monomials_after\":";
  line += format_uint(r.monomials_after);
  line += ",\"monomials_discarded\":";
  line += format_uint(discarded);
  line += ",\"frequency\":null,\"weight\":null,\"coefficient\":null,\"elapsed_ms\":0.0e0}";
  return line;
}

void write_flush_log(const std::optional<std::string>& path, std::span<const FlushRecord> records) {
  if (!path) return;
  LogFile f(*path);
  for (const FlushRecord& r : records) {
    f.put(flush_log_line(r));
    f.put("\n");
  }
}

}  // namespace quivex::surrogate
