// PartitionedTermSum<F, I, W>: the working observable of a run, split into N >= 1 hash
// partitions (TermSum) so that every parallel phase can give each partition to exactly one
// task. A key lives in partition partition_of(key, N), once; rows of a partition keep their
// insertion order. Beside the partitions: the two N x N routing matrices of the gate
// exchange, [source][destination] (`outboxes` for the scan's children, `rescue_outboxes` for
// the children released by claims; vectors are emptied by the phase that refills them and
// never freed), the deferred Clifford frame (the true observable is the frame's readout
// applied to the stored terms) with the switch that allows deferring, the run-long wall
// times of the exchange phases in seconds and the summed task times in nanoseconds.
//
// A rotation (`apply_rotation`) does nothing on an empty sum, emits without rules below the
// term floor, folds a quarter turn into the frame, scales the anticommuting rows when its
// sine vanishes, and otherwise runs the exchange. A fold is refused when it would change a
// stored term's weight while something of the run reads weights: the run's weight cutoff or
// truncation kernel, or a reader outside the gates (`stored_weights_read`, set by the run: a
// noise model that damps by weight, a build's flush that drops by weight), since those would
// then judge the stored, not the true, term. The run's rules decide, not the relaxed cutoff
// below the term floor: a fold made there would outlive the floor.
//
// Passes over all partitions follow the dispatch rule of worker_slots.h; no lock guards the
// partitions, the two busy counters are the only values tasks share for writing. The record
// does not depend on the algebra; operations that do take it as a template parameter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "core/algebra/basis_string.h"
#include "core/algebra/clifford_tableau.h"
#include "core/algebra/coeff.h"
#include "core/algebra/isa.h"
#include "core/base/error.h"
#include "core/base/stopwatch.h"
#include "core/base/u128.h"
#include "core/engine/absorb.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/partition_scan.h"
#include "core/engine/partitioned_term_sum_kernels.h"
#include "core/engine/run_records.h"
#include "core/engine/term_sum.h"
#include "core/engine/thread_pool.h"
#include "core/engine/worker_slots.h"
#include "core/policy/term_kernel.h"
#include "core/storage/operator_index.h"

namespace quivex {

// One exported term: the key read out through the frame, its sign (exactly ±1.0) and the
// stored coefficient.
template <class F, size_t W>
struct FrameTerm {
  BasisString<W> key;
  double sign;
  const F& coeff;
};

/// Below this |cos θ| a rotation is a quarter turn, below this |sin θ| a phase (both strict).
inline constexpr double kAngleEps = 1e-9;
/// The inline width the widening stops at (the key store's own cap).
inline constexpr size_t kMaxInlineWidth = 32;

template <class F, class I, size_t W>
struct PartitionedTermSum {
  using Part = TermSum<F, I, W>;
  using Key = BasisString<W>;
  using Param = typename CoeffRepr<F>::Param;

  std::vector<Part> partitions;
  OutboxMatrix<F, W> outboxes;
  OutboxMatrix<F, W> rescue_outboxes;
  CliffordTableau<W> frame;
  bool defer_cliffords = true;
  bool stored_weights_read = false;
  double scan_seconds = 0.0;
  double absorb_seconds = 0.0;
  std::atomic<uint64_t> scan_busy_nanos{0};
  std::atomic<uint64_t> absorb_busy_nanos{0};
  double claims_seconds = 0.0;
  /// The run's unit count, as in every partition: qubits (Pauli) or sites (Majorana, two
  /// modes each).
  size_t n_units;

  PartitionedTermSum(size_t n_units_, size_t n_partitions, size_t width)
      : outboxes(make_outbox_matrix<F, W>(std::max<size_t>(n_partitions, 1))),
        rescue_outboxes(make_outbox_matrix<F, W>(std::max<size_t>(n_partitions, 1))),
        frame(CliffordTableau<W>::identity_frame(n_units_)),
        n_units(n_units_) {
    const size_t n = std::max<size_t>(n_partitions, 1);
    partitions.reserve(n);
    for (size_t p = 0; p < n; ++p) partitions.push_back(Part::with_inline_positions(n_units_, width));
  }
  PartitionedTermSum(const PartitionedTermSum&) = delete;
  PartitionedTermSum& operator=(const PartitionedTermSum&) = delete;

  // max(n_partitions, 1) empty partitions keeping `width` positions inline (1 for 0, at
  // most 32), empty N x N routing matrices, the identity frame, deferral on.
  static PartitionedTermSum with_inline_positions(size_t n_units_, size_t n_partitions, size_t width) {
    return PartitionedTermSum(n_units_, n_partitions, width);
  }

  size_t n_partitions() const { return partitions.size(); }

  // ---- insertion and queries -------------------------------------------------------

  // Adds the term to the partition owning its key; at that partition's row ceiling nothing
  // changes and coeff is dropped.
  IndexResult<void> add(const Key& key, F coeff) {
    // One hash serves both the partition and the slot.
    const uint64_t h = key.hash_value();
    return partitions[partition_from_hash(h, partitions.size())].add_with_hash(key, h, std::move(coeff));
  }

  size_t len() const {
    size_t n = 0;
    for (const Part& p : partitions) n += p.store.len;
    return n;
  }
  bool is_empty() const {
    for (const Part& p : partitions) {
      if (!p.is_empty()) return false;
    }
    return true;
  }
  size_t overflow_rows() const {
    size_t n = 0;
    for (const Part& p : partitions) n += p.store.overflow.size();
    return n;
  }
  // (emitted, hits) and (visited, declined), summed over the partitions.
  std::pair<uint64_t, uint64_t> exchange_counts() const {
    uint64_t emitted = 0, hits = 0;
    for (const Part& p : partitions) {
      emitted += p.emitted;
      hits += p.hits;
    }
    return {emitted, hits};
  }
  std::pair<uint64_t, uint64_t> scan_counts() const {
    uint64_t visited = 0, declined = 0;
    for (const Part& p : partitions) {
      visited += p.visited;
      declined += p.declined;
    }
    return {visited, declined};
  }
  size_t key_bytes() const {
    size_t n = 0;
    for (const Part& p : partitions) n += p.key_bytes();
    return n;
  }
  // (scan, absorb) wall seconds; the claims phases' total is the field claims_seconds.
  std::pair<double, double> phase_seconds() const { return {scan_seconds, absorb_seconds}; }
  // (scan, absorb) summed task seconds: the nanosecond counters times 1e-9.
  std::pair<double, double> phase_busy_seconds() const {
    return {static_cast<double>(scan_busy_nanos.load()) * 1e-9, static_cast<double>(absorb_busy_nanos.load()) * 1e-9};
  }

  void set_defer_cliffords(bool on) { defer_cliffords = on; }
  void set_stored_weights_read(bool on) { stored_weights_read = on; }

  /// The statistics of the run so far; inline_positions is reported as given (the width the
  /// run asked for at construction, whatever the widening did since).
  PhaseStats phase_stats(size_t inline_positions) const {
    PhaseStats st;
    std::tie(st.scan_seconds, st.absorb_seconds) = phase_seconds();
    std::tie(st.scan_busy_seconds, st.absorb_busy_seconds) = phase_busy_seconds();
    std::tie(st.emitted, st.exchange_hits) = exchange_counts();
    std::tie(st.visited, st.declined) = scan_counts();
    st.partitions = partitions.size();
    st.claims_seconds = claims_seconds;
    st.terms = len();
    st.inline_positions = inline_positions;
    st.overflow_rows = overflow_rows();
    return st;
  }

  /// Doubles the inline width of every partition (at most 32) when at least `threshold` of
  /// all rows overflow it, partitions one after another on the calling thread. Returns the
  /// new width, or nothing when no partition was rebuilt or a rebuild failed (the partitions
  /// before the failing one keep the new width).
  std::optional<size_t> repack_if_overflowing(double threshold) {
    const size_t live = len();
    if (live == 0) return std::nullopt;
    if (static_cast<double>(overflow_rows()) / static_cast<double>(live) < threshold) return std::nullopt;
    const size_t current = partitions.front().inline_width();
    const size_t width = std::min<size_t>(2 * current, kMaxInlineWidth);
    if (width <= current) return std::nullopt;
    for (Part& part : partitions) {
      if (!part.repack(width)) return std::nullopt;
    }
    return width;
  }

  // ---- one rotation ------------------------------------------------------------------

  /// Applies the rotation exp(-i θ G / 2) about the true generator `gen` (see the header
  /// comment for the paths). Returns the rows the gate added, or the ceiling error, after
  /// which the container takes no further rotation.
  template <class A>
  IndexResult<size_t> apply_rotation(const Key& gen, const Param& param, const EmitCutoff& cutoff) {
    const std::optional<typename A::template GenContext<W>> ctx = apply_without_exchange<A>(gen, param, cutoff);
    if (!ctx) return size_t{0};
    return apply_exchange<A>(*ctx, param, *cutoff.at_size(len()));
  }

  /// The paths of a rotation that need no exchange: nothing on an empty sum, a fold into
  /// the frame, the scaling of a phase. When none of them applies nothing changes, and the
  /// result is the generator's signed context in the frame's coordinates, for the exchange.
  template <class A>
  std::optional<typename A::template GenContext<W>> apply_without_exchange(const Key& gen, const Param& param,
                                                                           const EmitCutoff& cutoff) {
    if (is_empty()) return std::nullopt;
    // The frame's work runs on the best instruction set like the phases' (on the baseline
    // path its popcounts are library calls).
    if (defer_cliffords) {
      const bool weights_read = cutoff.max_weight || cutoff.term || stored_weights_read;
      const bool folded = with_best_isa(
          [&] { return frame.template fold_rotation<A, F>(n_units, gen, param, kAngleEps, weights_read); });
      if (folded) return std::nullopt;
    }
    const auto [stored_gen, sign] = with_best_isa([&] { return frame.template conjugate_generator<A>(gen); });
    auto ctx = A::make_signed_gen_context(stored_gen, sign);
    if (const std::optional<double> factor = CoeffRepr<F>::phase_only_scale(param, kAngleEps)) {
      scale_anticommuting<A>(ctx, *factor);
      return std::nullopt;
    }
    return ctx;
  }

  // ---- the gate exchange -------------------------------------------------------------

  // The two phases, on the parts of a container whose matrices the caller has moved out.
  template <class A>
  static void scan_phase(std::vector<Part>& parts, OutboxMatrix<F, W>& boxes,
                         const typename A::template GenContext<W>& ctx, const Param& param, const EmitCutoff& cutoff,
                         size_t s, std::atomic<uint64_t>& busy_nanos) {
    quivex::scan_phase<A>(parts, boxes, ctx, param, cutoff, s, busy_nanos);
  }
  template <class A>
  static IndexResult<size_t> absorb_exchange(std::vector<Part>& parts, OutboxMatrix<F, W>& inbound, size_t s,
                                             std::atomic<uint64_t>& busy_nanos,
                                             std::optional<ClaimTarget<A, F, W>> drain_into) {
    return quivex::absorb_exchange<A>(parts, inbound, s, busy_nanos, drain_into);
  }

  // One non-Clifford rotation by the scan, absorb and (when a claim released a child)
  // claims phases, with ctx the signed generator context in the frame's coordinates and
  // cutoff the one in force for this gate. Returns the number of rows the gate added. On
  // the ceiling error the gate is left partly applied and both routing matrices are
  // released, so the container takes no further exchange: callers abandon it.
  template <class A>
  IndexResult<size_t> apply_exchange(const typename A::template GenContext<W>& ctx, const Param& param,
                                     const EmitCutoff& cutoff) {
    const size_t n = partitions.size();
    OutboxMatrix<F, W> boxes = std::move(outboxes);
    outboxes.clear();
    OutboxMatrix<F, W> rescues = std::move(rescue_outboxes);
    rescue_outboxes.clear();
    const Stopwatch scan_time;
    scan_phase<A>(partitions, boxes, ctx, param, cutoff, n, scan_busy_nanos);
    scan_seconds += scan_time.seconds();

    const Stopwatch absorb_time;
    const IndexResult<size_t> added =
        absorb_exchange<A>(partitions, boxes, n, absorb_busy_nanos, ClaimTarget<A, F, W>{ctx, rescues});
    if (!added) return TermIndexCeilingReached{};
    absorb_seconds += absorb_time.seconds();

    if (any_entry(rescues)) {
      const Stopwatch claims_time;
      const IndexResult<size_t> claimed = absorb_exchange<A>(partitions, rescues, n, absorb_busy_nanos, std::nullopt);
      if (!claimed) return TermIndexCeilingReached{};
      claims_seconds += claims_time.seconds();
    }
    rescue_outboxes = std::move(rescues);
    outboxes = std::move(boxes);
    return *added;
  }

  // ---- passes over all partitions ------------------------------------------------------

  // The truncation pass: drops the rows the cutoff no longer admits (the kernel alone
  // decides when there is one). Touches nothing when the cutoff has no rule; the term floor
  // plays no part. Returns the number of rows removed.
  template <class A>
  IndexResult<size_t> reclaim(const EmitCutoff& cutoff) {
    if (!cutoff.max_weight && !cutoff.min_coeff && !cutoff.term) return size_t{0};
    const size_t units = n_units;
    if (cutoff.term) {
      const TruncationKernel& kernel = *cutoff.term;
      return collect_counts(partitions, [&](size_t, Part& part) {
        return part.template reclaim_by_kernel<A>(kernel, cutoff.layer);
      });
    }
    return collect_counts(partitions, [&](size_t, Part& part) {
      return part.reclaim([&](const Key& key, const F& c) { return cutoff.admits_initial<A>(key, c, units); });
    });
  }

  // Rebuilds every partition with the rows for which keep(key, coeff) holds; keep is shared
  // by all partition tasks.
  template <class Keep>
  IndexResult<size_t> retain(const Keep& keep) {
    return collect_counts(partitions, [&](size_t, Part& part) {
      return part.reclaim([&](const Key& key, const F& c) { return keep(key, c); });
    });
  }

  // f(partition) for every partition as ordinary parallel tasks; the values in partition
  // order.
  template <class Fn>
  auto map_partitions(const Fn& f) {
    return current_pool().parallel_map(partitions.size(), [&](size_t i) { return f(partitions[i]); });
  }

  // f(span of a partition's coefficients) once per partition.
  template <class Fn>
  void with_coeffs_mut(const Fn& f) {
    each_partition(partitions, [&](size_t, Part& part) { part.with_coeffs_mut(f); });
  }

  // Σ f(coeff) over every row as an unsigned 128-bit integer, saturating at 2^128 - 1.
  template <class Fn>
  u128 sum_coeffs(const Fn& f) const {
    return current_pool().parallel_reduce(
        partitions.size(), u128{0}, [&](size_t i) -> u128 { return partitions[i].sum_coeffs(f); },
        [](u128 a, u128 b) -> u128 { return saturating_add(a, b); }, 1);
  }

  // coeffs *= factor(weight) in every partition; factor is shared by all tasks.
  template <class A, class Factor>
  void scale_by_weight(const Factor& factor) {
    each_partition(partitions, [&](size_t, Part& part) { part.template scale_by_weight<A>(factor); });
  }

  // coeffs *= the noise kernel's factor per key, every partition with the same kernel.
  template <class A>
  void scale_by_key(const NoiseKernel& kernel, LayerContext layer) {
    each_partition(partitions, [&](size_t, Part& part) { part.template scale_by_key<A>(kernel, layer); });
  }

  // coeffs *= f(key, weight), f returning std::variant<double, E>, on the calling thread,
  // partitions in order; the first error stops the pass and is returned.
  template <class A, class Fn>
  auto try_scale_by_key(Fn&& f) {
    using R = decltype(partitions.front().template try_scale_by_key<A>(f));
    for (Part& part : partitions) {
      R err = part.template try_scale_by_key<A>(f);
      if (err) return err;
    }
    return R();
  }

  // The phase-only rotation: every anticommuting coefficient times factor; ordinary
  // parallel tasks, never the broadcast (no partition-to-worker affinity is needed).
  template <class A>
  void scale_anticommuting(const typename A::template GenContext<W>& ctx, double factor) {
    each_partition_iterated(partitions,
                            [&](size_t, Part& part) { quivex::scale_anticommuting<A>(part, ctx, factor); });
  }

  // ⟨fock| observable |fock⟩ with the frame applied when it is not the identity. Partition
  // values are combined by the halving tree p0 + (p1 + p2) ..., fixed for a partition count.
  template <class A>
  double expectation(std::span<const uint64_t> fock) const {
    const size_t n = partitions.size();
    auto plus = [](double a, double b) { return a + b; };
    if (frame.identity) {
      return current_pool().parallel_reduce(
          n, -0.0, [&](size_t i) { return with_best_isa([&] { return partition_expectation<A>(partitions[i], fock); }); }, plus, 1);
    }
    const size_t units = n_units;
    return current_pool().parallel_reduce(
        n, -0.0, [&](size_t i) {
          return with_best_isa([&] { return partition_expectation_in_frame<A>(partitions[i], frame, units, fock); });
        },
        plus, 1);
  }

  // Rows whose coefficient magnitude is strictly below threshold.
  uint64_t terms_below(double threshold) const {
    return current_pool().parallel_reduce(
        partitions.size(), uint64_t{0}, [&](size_t i) { return with_best_isa([&] { return partition_terms_below(partitions[i], threshold); }); },
        [](uint64_t a, uint64_t b) { return a + b; }, 1);
  }

  // ---- term export -----------------------------------------------------------------

  // Every stored row once, partition 0 first and rows in storage order, its key read out
  // through the frame. Valid while the container is not changed.
  template <class A>
  class Terms {
   public:
    explicit Terms(const PartitionedTermSum& sum) : sum_(&sum) {}

    std::optional<FrameTerm<F, W>> next() {
      for (;;) {
        if (rows_) {
          if (auto row = rows_->next()) {
            const auto [key, sign] = sum_->frame.template conjugate<A>(row->key);
            return FrameTerm<F, W>{key, sign, row->coeff};
          }
          rows_.reset();
        }
        if (next_part_ >= sum_->partitions.size()) return std::nullopt;
        const Part& part = sum_->partitions[next_part_++];
        if (!part.is_empty()) rows_.emplace(part);
      }
    }
    // Rows still to come in the partition being read (0 before the first one is entered).
    size_t lower_bound() const { return rows_ ? rows_->remaining() : 0; }

   private:
    const PartitionedTermSum* sum_;
    size_t next_part_ = 0;
    std::optional<TermRows<F, I, W>> rows_;
  };

  template <class A>
  Terms<A> iter() const {
    return Terms<A>(*this);
  }

 private:
  static bool any_entry(const OutboxMatrix<F, W>& m) {
    for (const auto& row : m) {
      for (const auto& v : row) {
        if (!v.empty()) return true;
      }
    }
    return false;
  }
};

}  // namespace quivex
