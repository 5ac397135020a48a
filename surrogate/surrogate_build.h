// The surrogate build engine: one symbolic back-propagation of an observable through a
// circuit whose gates carry circuit-parameter indices or fixed angles, compiled into a
// SurrogateModel. Generic over the algebra A (PauliAlgebra, MajoranaAlgebra), the key width W
// and the term type; the fourteen members are compiled in surrogate_build_*.cc and reached
// through the width dispatch (surrogate_dispatch.h).
//
// The working sum is the numeric engine's PartitionedTermSum with SymbolicCoeff coefficients,
// one partition per pool thread, Clifford deferral on (fixed quarter turns that change
// weights are not folded when the flushes cut by weight); every gate goes through the
// rotation and tick count shared with the numeric run body (core/engine/gate_loop.h), with
// the empty emission cutoff, so nothing is dropped while a gate is applied. The sum is
// reduced only by flushes (`apply_truncation`): after a gate whose term count reaches
// `max_terms` ("threshold") or, failing that, whose fresh monomial count reaches
// `max_monomials` ("monomial_threshold"), and at the end of every layer ("final"). Each
// flush is recorded. The monomial count the loop carries is refreshed only by flushes:
// records, the flush's own minimum test and the progress bar all see it. At the end
// `compile` reads every stored key through the Clifford frame, keeps the terms with a
// non-zero overlap with the reference basis state and compiles their coefficients, one tape
// per partition, joined into one.
//
// Everything runs on the calling worker of the build's pool (the loop, the records, the
// ticks), fanning out over that pool for the rotations, the counts, the flush passes and the
// compilation. Errors: the row ceiling as quivex::Error (RuntimeError), nothing else.
//
// Memory: the nodes come from the build's NodeHeap (one arena per worker). The absorb moves
// the routed children into the rows, so the outboxes keep no graph alive; after the last gate
// they are dropped, compile abandons the graphs it has read, and the heap's end frees them
// chunk by chunk.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/algebra/basis_string.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/gate_loop.h"
#include "core/engine/partitioned_term_sum.h"
#include "core/engine/thread_pool.h"
#include "core/policy/resolved_config.h"
#include "core/storage/operator_index.h"
#include "surrogate/compiled_coeff.h"
#include "surrogate/node_heap.h"
#include "surrogate/prune.h"
#include "surrogate/simplify.h"
#include "surrogate/surrogate_model.h"
#include "surrogate/symbolic_coeff.h"

namespace quivex::surrogate {

/// One gate of a surrogate circuit: a generator of the build's algebra and its parameter.
template <class Term>
struct SurrogateGate {
  Term generator;
  GateParam param;
};

/// The circuit in processing order (the circuit's last layer first, in each layer its last
/// gate first); empty layers stay.
template <class Term>
using SurrogateLayers = std::vector<std::vector<SurrogateGate<Term>>>;

inline constexpr const char* kTriggerThreshold = "threshold";
inline constexpr const char* kTriggerMonomials = "monomial_threshold";
inline constexpr const char* kTriggerFinal = "final";

/// One flush. gate_idx counts the gates applied so far, the one that fired included;
/// monomials_before is the carried count handed to the flush, monomials_after its result.
struct FlushRecord {
  uint64_t gate_idx = 0;
  uint64_t layer_idx = 0;
  const char* trigger = kTriggerFinal;
  uint64_t terms_before = 0;
  uint64_t terms_after = 0;
  u128 monomials_before = 0;
  u128 monomials_after = 0;
};

/// The progress bar of a build: ticks of `every()` gates, a last tick of the remainder.
class BuildTicker {
 public:
  virtual ~BuildTicker() = default;
  virtual uint64_t every() const = 0;  // at least 1
  virtual void tick(uint64_t gates, uint64_t n_terms, u128 monomials) = 0;
};

/// What one build reads, all borrowed for the call. n_units: qubits, or whole sites.
template <class Term>
struct BuildRequest {
  uint64_t n_units = 0;
  std::span<const std::pair<Term, double>> observable;
  const SurrogateLayers<Term>* layers = nullptr;
  uint64_t partitions = 1;
  const ResolvedConfig* cfg = nullptr;
  std::span<const uint64_t> initial_state;  // unit k occupied: bit k % 64 of word k / 64
  uint64_t n_params = 0;
  BuildTicker* progress = nullptr;  // null: no ticks
};

struct BuildResult {
  SurrogateModel model;
  std::vector<FlushRecord> flushes;
};

template <size_t W>
using SymbolicSum = PartitionedTermSum<SymbolicCoeff, InlinePositionType<W>, W>;

/// Σ monomial_count over every stored coefficient (zero counts 0), saturating at 2^128 - 1.
template <size_t W>
u128 monomial_total(const SymbolicSum<W>& op) {
  return op.sum_coeffs([](const SymbolicCoeff& c) { return c.monomial_count(); });
}

/// One flush: simplify (when cfg.simplify) whatever the minima say; then, unless the term
/// count is below min_terms or monomials_before below min_monomials, prune every coefficient
/// (frequency limit clamped to 32 bits, coefficient cutoff) and drop the terms whose stored
/// key weighs more than cfg.weight or whose coefficient became zero (rebuilding every
/// partition that loses a row). Returns the fresh monomial count. Four parallel passes, one
/// after another.
template <class A, size_t W>
u128 apply_truncation(SymbolicSum<W>& op, const ResolvedConfig& cfg, size_t n_units, u128 monomials_before) {
  const size_t total_before = op.len();
  const bool apply_lossy = (!cfg.min_terms || total_before >= *cfg.min_terms) &&
                           (!cfg.min_monomials || monomials_before >= *cfg.min_monomials);
  if (cfg.simplify) {
    const size_t n_shards = std::max<size_t>(current_num_threads(), 1);
    op.with_coeffs_mut([&](std::span<SymbolicCoeff> coeffs) { simplify_sharded(coeffs, n_shards); });
  }
  if (apply_lossy) {
    std::optional<uint32_t> max_frequency;
    if (cfg.frequency) max_frequency = static_cast<uint32_t>(std::min<uint64_t>(*cfg.frequency, UINT32_MAX));
    const std::optional<double> coefficient = cfg.coefficient;
    op.with_coeffs_mut([&](std::span<SymbolicCoeff> coeffs) { prune_all(coeffs, max_frequency, coefficient); });
    const std::optional<uint32_t> weight = cfg.weight;
    auto keep = [&](const BasisString<W>& key, const SymbolicCoeff& c) {
      return !c.is_empty() && (!weight || A::weight(key, n_units) <= *weight);
    };
    // Without a weight limit only rows whose coefficient became zero go. A partition that has
    // none would be rebuilt into itself (the same rows in the same order), which costs a copy
    // of its store at once in every partition: it is left as it is.
    each_partition(op.partitions, [&](size_t, typename SymbolicSum<W>::Part& part) {
      const auto live = std::span<const SymbolicCoeff>(part.coeffs).first(part.store.len);
      if (!weight && std::none_of(live.begin(), live.end(), [](const SymbolicCoeff& c) { return c.is_empty(); })) {
        return;
      }
      // A rebuild never holds more rows than before, so it cannot reach the row ceiling.
      (void)part.reclaim(keep);
    });
  }
  return monomial_total(op);
}

/// The joined tape and the model's terms: every stored key read out through the frame, its
/// overlap sign · trace with the reference state, the terms with |overlap| > 1e-15 kept in
/// partition order then row order. Every coefficient is moved out of the sum.
template <class A, size_t W>
std::pair<CompiledCoeff, std::vector<SurrogateTerm>> compile(SymbolicSum<W>& op, size_t n_units,
                                                             std::span<const uint64_t> initial_state) {
  struct Shard {
    CompiledBatch batch;
    std::vector<double> overlaps;
  };
  const CliffordTableau<W>& frame = op.frame;
  // A key holds 32·W units; the sites beyond it carry no mode, so the trace skips them.
  const uint64_t trace_units = std::min<uint64_t>(n_units, 32 * uint64_t{W});
  std::vector<Shard> shards = op.map_partitions([&](typename SymbolicSum<W>::Part& part) {
    std::vector<double> overlaps;
    std::vector<SymbolicCoeff> survivors;
    part.for_each_term_mut([&](const BasisString<W>& key, SymbolicCoeff& slot) {
      const auto [image, sign] = frame.template conjugate<A>(key);
      const double overlap = sign * A::trace(image, trace_units, initial_state);
      SymbolicCoeff c = std::exchange(slot, SymbolicCoeff());
      if (std::fabs(overlap) > 1e-15) {
        overlaps.push_back(overlap);
        survivors.push_back(std::move(c));
      } else {
        c.abandon();
      }
    });
    return Shard{SymbolicCoeff::compile_batch(std::move(survivors)), std::move(overlaps)};
  });

  std::vector<CompiledCoeff> tapes;
  tapes.reserve(shards.size());
  size_t total = 0;
  for (Shard& s : shards) {
    total += s.overlaps.size();
    tapes.push_back(std::move(s.batch.tape));
  }
  auto [tape, offsets] = CompiledCoeff::merge_shards(std::move(tapes));
  std::vector<SurrogateTerm> terms;
  terms.reserve(total);
  for (size_t p = 0; p < shards.size(); ++p) {
    const std::vector<uint64_t>& roots = shards[p].batch.roots;
    for (size_t i = 0; i < roots.size(); ++i) {
      const uint64_t root = roots[i] == kZeroRoot ? kZeroRoot : roots[i] + offsets[p];
      terms.push_back(SurrogateTerm{shards[p].overlaps[i], root});
    }
  }
  return {std::move(tape), std::move(terms)};
}

/// After the last gate: gives up the coefficients the sum holds outside its rows (the
/// routed and held-back children) and the outboxes' memory, partition by partition on the
/// partitions' workers (each with its own outbox rows), so that the last flush and compile
/// free what only they kept alive. With a NodeHeap they are left to its end.
template <size_t W>
void drop_routed(SymbolicSum<W>& op) {
  each_partition(op.partitions, [&](size_t i, typename SymbolicSum<W>::Part& part) {
    for (SymbolicCoeff& c : part.pending_vals) c.abandon();
    for (OutboxMatrix<SymbolicCoeff, W>* m : {&op.outboxes, &op.rescue_outboxes}) {
      if (i >= m->size()) continue;
      for (auto& v : (*m)[i]) {
        for (Routed<SymbolicCoeff, W>& r : v) r.coeff.abandon();
        std::vector<Routed<SymbolicCoeff, W>>().swap(v);
      }
    }
  });
}

/// The build loop at key width W: seeds the observable, applies the layers with their
/// flushes, records and ticks, and compiles the model. Every term and generator must fit a
/// key of W words (the entry checks this).
template <class A, size_t W, class Term>
BuildResult build(const BuildRequest<Term>& request, size_t inline_positions) {
  const ResolvedConfig& cfg = *request.cfg;
  const size_t n_units = request.n_units;
  // The nodes of the build come from per-worker arenas (on a worker of a pool, where every
  // thread of the build has one); the heap outlives the sum, whose coefficients are all
  // given up before the heap's end frees the nodes whole.
  std::optional<NodeHeap> heap;
  if (current_worker_index()) heap.emplace();
  SymbolicSum<W> op(n_units, request.partitions, inline_positions);
  // The flushes weigh stored keys, so a fixed quarter turn that changes weights must not be
  // folded under a weight cutoff: it runs as a rotation, as at any nearby angle.
  op.set_stored_weights_read(cfg.weight.has_value());
  for (const auto& [term, c] : request.observable) {
    if (!op.add(A::template to_basis_string<W>(term), SymbolicCoeff::from_scalar(c))) {
      TermIndexCeilingReached{}.raise();
    }
  }
  const EmitCutoff no_emit_gate = EmitCutoff::none();
  u128 monomials = monomial_total(op);
  std::vector<FlushRecord> flushes;
  GateTicks ticks(request.progress ? request.progress->every() : 1);

  auto flush = [&](size_t layer_idx, const char* trigger) {
    FlushRecord rec{ticks.applied(), layer_idx, trigger, op.len(), 0, monomials, 0};
    monomials = apply_truncation<A>(op, cfg, n_units, monomials);
    rec.terms_after = op.len();
    rec.monomials_after = monomials;
    flushes.push_back(rec);
  };

  const SurrogateLayers<Term>& layers = *request.layers;
  for (size_t layer_idx = 0; layer_idx < layers.size(); ++layer_idx) {
    for (const SurrogateGate<Term>& gate : layers[layer_idx]) {
      rotate_gate<A>(op, gate.generator, gate.param, no_emit_gate);
      const uint64_t due = ticks.after_gate();
      const bool terms_reached = cfg.max_terms && op.len() >= *cfg.max_terms;
      if (terms_reached) {
        flush(layer_idx, kTriggerThreshold);
      } else if (cfg.max_monomials && monomial_total(op) >= *cfg.max_monomials) {
        flush(layer_idx, kTriggerMonomials);
      }
      if (due && request.progress) request.progress->tick(due, op.len(), monomials);
    }
    if (layer_idx + 1 == layers.size()) drop_routed(op);
    flush(layer_idx, kTriggerFinal);
  }
  if (const uint64_t rest = ticks.finish(); rest && request.progress) {
    request.progress->tick(rest, op.len(), monomials);
  }

  auto [tape, terms] = compile<A>(op, n_units, request.initial_state);
  return BuildResult{SurrogateModel{std::move(terms), std::move(tape), request.n_params}, std::move(flushes)};
}

}  // namespace quivex::surrogate
