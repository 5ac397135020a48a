/*
 * Formats a flush record as one JSON Lines "surrogate_flush" object with a fixed field order.
 * flush_line builds the object, flush_log_line returns its text, and write_flush_log writes one
 * line per record in record order.
 */
#include "surrogate/flush_log.h"

#include "core/interface/log_file.h"

namespace quivex::surrogate {
namespace {

JsonLine flush_line(const FlushRecord& r) {
  // Unsigned subtraction would wrap when a count grew, so the difference is 0 then; 4200 before
  // and 5000 after gives 0.
  const u128 discarded = r.monomials_before >= r.monomials_after ? r.monomials_before - r.monomials_after : 0;
  const uint64_t terms_discarded = r.terms_before >= r.terms_after ? r.terms_before - r.terms_after : 0;
  JsonLine l;
  l.string("event", "surrogate_flush");
  l.uint("gate_idx", r.gate_idx);
  l.uint("layer_idx", r.layer_idx);
  l.null("qiskit_gate_idx");
  l.string("trigger", r.trigger);
  l.uint("terms_before", r.terms_before);
  l.uint("terms_after", r.terms_after);
  l.uint("terms_discarded", terms_discarded);
  l.uint("monomials_before", r.monomials_before);
  l.uint("monomials_after", r.monomials_after);
  l.uint("monomials_discarded", discarded);
  l.null("frequency");
  l.null("weight");
  l.null("coefficient");
  l.scientific("elapsed_ms", 0.0, 1);
  return l;
}

}  // namespace

std::string flush_log_line(const FlushRecord& record) { return flush_line(record).finish(); }

void write_flush_log(const std::optional<std::string>& path, std::span<const FlushRecord> records) {
  // Without a path no file is opened or touched.
  if (!path) return;
  LogFile f(*path);
  for (const FlushRecord& r : records) f.put_line(flush_line(r));
}

}  // namespace quivex::surrogate
