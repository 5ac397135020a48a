// The scan phase of one non-Clifford rotation (generator G, angle θ): every partition finds
// its rows that anticommute with G through its inverted index, keeps c cos θ in place and
// forms each row's child G·P with coefficient c sin θ (−Im phase), which it routes to the
// outbox of the partition owning the child's key, holds back (coefficient cutoff or
// truncation kernel) or drops (weight cutoff).
//
// Outboxes: an N x N matrix of vectors of Routed children, indexed [source][destination].
// The scan task of partition p empties and refills row p only; vectors keep their capacity
// from gate to gate, and their entries stay readable until that partition's next scan.
//
// With a plain coefficient cutoff (no kernel) a child of magnitude |c sin θ| below it is
// declined before the row's key is even decoded, and held back without the product's phase
// (`pending_needs_phase`): the claim step forms the phase only for the few children it
// actually releases. Generic over the coefficient type: a type without numeric rotation
// factors (a symbolic coefficient) never declines early.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/coeff.h"
#include "core/base/error.h"
#include "core/base/stopwatch.h"
#include "core/engine/cache_padding.h"
#include "core/engine/emit_cutoff.h"
#include "core/engine/term_sum.h"
#include "core/engine/worker_slots.h"
#include "core/storage/inverted_index.h"

namespace quivex {

/// The N destination vectors of one source partition, and the whole routing matrix. Each row
/// keeps its vector headers in a block of its own cache lines: a scan task writes its row's
/// headers at every emission while its neighbours write theirs.
template <class F, size_t W>
using OutboxRow = std::vector<std::vector<Routed<F, W>>, CachePaddedAllocator<std::vector<Routed<F, W>>>>;
template <class F, size_t W>
using OutboxMatrix = std::vector<OutboxRow<F, W>>;

/// An N x N matrix of empty vectors, no capacity reserved.
template <class F, size_t W>
OutboxMatrix<F, W> make_outbox_matrix(size_t n) {
  return OutboxMatrix<F, W>(n, OutboxRow<F, W>(n));
}

namespace scan_detail {

// Coefficient types that can settle a child by its magnitude before forming it.
template <class F>
concept EarlyDecline = requires(const F& c, F& m, double x) {
  { CoeffRepr<F>::sin_branch_magnitude(c, x) } -> std::convertible_to<double>;
  CoeffRepr<F>::scale_real(m, x);
};

}  // namespace scan_detail

/// The coefficient pre-test of one gate: present only with a minimum coefficient, no kernel
/// and numeric rotation factors.
struct EmitPrecheck {
  double sin;
  double cos;
  double min_coeff;

  /// None when the cutoff has a kernel or no coefficient rule, or F has no numeric factors.
  static std::optional<EmitPrecheck> for_gate(const std::optional<SinCos>& factors, const EmitCutoff& cutoff) {
    if (cutoff.term || !cutoff.min_coeff || !factors) return std::nullopt;
    return EmitPrecheck{factors->sin, factors->cos, *cutoff.min_coeff};
  }

  /// |c sin θ| < min_coeff in F's arithmetic; a NaN on either side does not decline.
  template <class F>
  bool declines(const F& c) const {
    return CoeffRepr<F>::sin_branch_magnitude(c, sin) < min_coeff;
  }
};

/// How many anticommuting rows ahead of the one being handled the scan prefetches its cells,
/// coefficient and held-back slot, and, for a coefficient whose value lies behind a pointer,
/// that value (its slot arrived in the meantime).
inline constexpr size_t kScanPrefetch = 16;
inline constexpr size_t kScanValuePrefetch = 8;

namespace scan_detail {

// What one partition's scan keeps in locals: the stable data pointers (stores through the
// outboxes could otherwise alias them, and every use would reload them), the partition rule
// and the counters, added to the partition once at the end.
template <class F>
struct ScanState {
  F* coeffs;
  size_t n_coeffs;
  PartitionRule rule;
  uint64_t visited = 0;
  uint64_t declined = 0;
  uint64_t emitted = 0;
};

}  // namespace scan_detail

/// Handles one anticommuting row r of the partition (see the header comment).
template <class A, class F, class I, size_t W>
void emit_from_row(TermSum<F, I, W>& part, scan_detail::ScanState<F>& st, size_t r,
                   const typename A::template GenContext<W>& ctx, const typename CoeffRepr<F>::Param& param,
                   const EmitCutoff& cutoff, OutboxRow<F, W>& outbox, const std::optional<EmitPrecheck>& precheck,
                   const std::optional<SinCos>& factors) {
  using Store = typename TermSum<F, I, W>::Store;
  QUIVEX_ENSURE(r < st.n_coeffs, "scan: anticommuting row beyond the coefficients");
  ++st.visited;
  F& c = st.coeffs[r];
  if constexpr (scan_detail::EarlyDecline<F>) {
    if (precheck && precheck->declines(c)) {
      ++st.declined;
      F held = c;
      CoeffRepr<F>::scale_real(held, precheck->sin);
      part.hold_back(r, std::move(held));
      CoeffRepr<F>::scale_real(c, precheck->cos);
      return;
    }
  }
  const BasisString<W> key = part.store.row(r);
  const auto [child, phase] = A::product(ctx, key);
  // The parent is rescaled before any test, so every visited row ends with c cos θ.
  F v = CoeffRepr<F>::apply_rotation_with(c, param, factors, phase);
  if (!cutoff.admits_key<A>(child, part.n_units)) return;
  if (!cutoff.admits_child<A>(child, v, part.n_units)) {
    part.hold_back(r, std::move(v));
    ++st.declined;
    return;
  }
  ++st.emitted;
  const uint64_t h = Store::hash_of(child);
  const size_t d = st.rule.of(h);
  QUIVEX_ENSURE(d < outbox.size(), "scan: destination beyond the outbox row");
  outbox[d].push_back(Routed<F, W>{child, h, std::move(v)});
}

/// The scan of one partition for one gate. Leaves the held-back children of this gate in the
/// partition (ascending rows) and appends the emitted ones to `outbox`, each destination
/// vector in ascending order of the parent rows.
template <class A, class F, class I, size_t W>
void scan_into(TermSum<F, I, W>& part, const typename A::template GenContext<W>& ctx,
               const typename CoeffRepr<F>::Param& param, const EmitCutoff& cutoff, size_t s,
               OutboxRow<F, W>& outbox) {
  part.reset_pending();
  const std::optional<SinCos> factors = CoeffRepr<F>::rotation_factors(param);
  const std::optional<EmitPrecheck> precheck = EmitPrecheck::for_gate(factors, cutoff);
  part.pending_needs_phase = precheck.has_value();
  part.inverted.sync_to(part.store);

  std::vector<uint64_t> bitmap = std::move(part.scan_bitmap);
  part.inverted.combine(A::fold_generator(ctx).positions(), bitmap);
  if (A::uses_row_parity(ctx)) part.inverted.apply_row_parity(bitmap);
  std::vector<uint32_t> rows = std::move(part.scan_rows);
  rows.clear();
  for_each_set_bit(bitmap, [&](size_t r) { rows.push_back(static_cast<uint32_t>(r)); });

  scan_detail::ScanState<F> st{part.coeffs.data(), part.coeffs.size(), PartitionRule(s)};
  const I* cells = part.store.rows.data();
  const size_t n_cells = part.store.rows.size();
  const size_t stride = part.store.stride;
  const uint32_t* pending = part.pending_slot.data();
  const size_t n_pending = part.pending_slot.size();
  const uint32_t* todo = rows.data();
  const size_t n = rows.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kScanPrefetch < n) {
      const size_t ahead = todo[i + kScanPrefetch];
      if (ahead < st.n_coeffs) __builtin_prefetch(st.coeffs + ahead, 1, 3);
      if ((ahead + 1) * stride <= n_cells) __builtin_prefetch(cells + ahead * stride, 0, 3);
      if (ahead < n_pending) __builtin_prefetch(pending + ahead, 1, 3);
    }
    if constexpr (PrefetchedValue<F>) {
      if (i + kScanValuePrefetch < n) {
        const size_t near = todo[i + kScanValuePrefetch];
        if (near < st.n_coeffs) CoeffRepr<F>::prefetch_value(st.coeffs[near]);
      }
    }
    emit_from_row<A>(part, st, todo[i], ctx, param, cutoff, outbox, precheck, factors);
  }
  part.visited += st.visited;
  part.declined += st.declined;
  part.emitted += st.emitted;

  part.scan_bitmap = std::move(bitmap);
  part.scan_rows = std::move(rows);
}

/// Runs the scan of every partition p into outbox row p, one task per partition by the
/// broadcast rule, each task timed into busy_nanos (including the emptying of its row).
template <class A, class F, class I, size_t W>
void scan_phase(std::vector<TermSum<F, I, W>>& partitions, OutboxMatrix<F, W>& outboxes,
                const typename A::template GenContext<W>& ctx, const typename CoeffRepr<F>::Param& param,
                const EmitCutoff& cutoff, size_t s, std::atomic<uint64_t>& busy_nanos) {
  const size_t n = partitions.size();
  QUIVEX_ENSURE(outboxes.size() == n && s == n, "scan: outbox matrix does not match the partitions");
  auto body = [&](TermSum<F, I, W>& part, OutboxRow<F, W>& row) {
    const Stopwatch busy;
    QUIVEX_ENSURE(row.size() == s, "scan: outbox row without a vector per partition");
    for (auto& v : row) v.clear();
    scan_into<A>(part, ctx, param, cutoff, s, row);
    busy_nanos.fetch_add(busy.nanos(), std::memory_order_relaxed);
  };
  if (n == 1) {  // a single partition is scanned on the calling thread
    with_best_isa([&] { body(partitions[0], outboxes[0]); });
    return;
  }
  if (broadcast_applies(n)) {
    WorkerSlots<TermSum<F, I, W>> ps(partitions);
    WorkerSlots<OutboxRow<F, W>> obs(outboxes);
    current_pool().broadcast([&](size_t i) { with_best_isa([&] { body(ps.take(i), obs.take(i)); }); });
    return;
  }
  current_pool().parallel_for(n, [&](size_t k) { with_best_isa([&] { body(partitions[k], outboxes[k]); }); });
}

}  // namespace quivex
