// The steps of a gate loop that the numeric run body (run_body.h) and the surrogate build
// (surrogate/surrogate_build.h) share: one gate applied as a rotation of the partitioned
// observable (`rotate_gate`), and the count of applied gates with the progress ticks it owes
// (`GateTicks`). What the loops do around a gate (the numeric run's records and counts, the
// build's flushes) stays with each loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/algebra/basis_string.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/partitioned_term_sum.h"
#include "core/storage/operator_index.h"

namespace quivex {

/// Applies one gate of generator `generator` (a term of the algebra A) and parameter `param`
/// (an angle, or a build's GateParam) to `op` under `cutoff`. An empty sum ignores every
/// rotation, so its generators are not converted to keys (a run of an empty observable holds
/// them to no unit count). Raises TermIndexCeilingReached's error when a partition reaches
/// the row ceiling.
template <class A, class F, class I, size_t W, class Term, class Param>
void rotate_gate(PartitionedTermSum<F, I, W>& op, const Term& generator, const Param& param,
                 const EmitCutoff& cutoff) {
  if (op.is_empty()) return;
  const BasisString<W> gen = A::template to_basis_string<W>(generator);
  if (!op.template apply_rotation<A>(gen, param, cutoff)) TermIndexCeilingReached{}.raise();
}

/// The gates a loop has applied and the progress ticks they owe: a tick of `every` gates each
/// time the count reaches a multiple of `every`, and after the last gate one tick of the
/// remainder, when there is one.
class GateTicks {
 public:
  /// `every` at least 1.
  explicit GateTicks(uint64_t every) : every_(every) {}

  /// The gates applied so far.
  uint64_t applied() const { return applied_; }

  /// Counts one more gate; returns the gates the tick due now reports (`every`), or 0 when
  /// none is due.
  uint64_t after_gate() {
    ++applied_;
    if (++pending_ < every_) return 0;
    pending_ = 0;
    return every_;
  }

  /// The gates the last tick reports: those since the last tick of `every`, or 0.
  uint64_t finish() const { return pending_; }

 private:
  uint64_t every_;
  uint64_t applied_ = 0;
  uint64_t pending_ = 0;
};

}  // namespace quivex
