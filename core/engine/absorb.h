// The absorb phase of one rotation: every partition p takes the children routed to it, from
// source 0 to N-1 and each source's vector in stored order, merges each into the row holding
// its key or appends it as a new row, and claims every hit row that held its own child back
// in this gate's scan. With a claim target (the gate's generator context and the rescue
// matrix, same [source][destination] shape as the outboxes) it then empties its rescue row
// and releases the held-back child of every claimed row into it; a second absorb call over
// the rescue matrix, without claim target, delivers those.
//
// Inbound entries stay until their source refills its row, but their coefficients are moved
// into the rows (for shared symbolic graphs this spares a reference taken here and dropped
// there).
// The fixed inbound order makes the new rows' order and every floating-point sum depend on
// the partition count alone, never on the dispatch form or on timing.
//
// A claimed row Q was hit by the child of row P = G·Q, which existed before the gate and
// routed its child, so Q's released child lands on row P: the rescue call appends no row.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/algebra/basis.h"
#include "core/algebra/coeff.h"
#include "core/base/error.h"
#include "core/base/stopwatch.h"
#include "core/engine/partition_scan.h"
#include "core/engine/term_sum.h"
#include "core/engine/worker_slots.h"
#include "core/storage/operator_index.h"

namespace quivex {

/// How many inbound entries ahead of the one being absorbed the home slot is prefetched, and
/// how many ahead the row data its slot points to (by then the slot is in cache); for
/// coefficients whose value lies behind a pointer, how many ahead that value of the row.
inline constexpr size_t kAbsorbPrefetch = 16;
inline constexpr size_t kAbsorbRowPrefetch = 8;
inline constexpr size_t kAbsorbValuePrefetch = 4;
/// The slot table or row-cell size from which the second stage runs.
inline constexpr size_t kAbsorbRowPrefetchBytes = size_t{4} << 20;
/// How many claimed rows ahead of the one being released its data is prefetched.
inline constexpr size_t kClaimPrefetch = 8;

/// The claim target of an absorb call: the generator context the gate's scan used, and the
/// rescue matrix whose row p partition p empties and refills.
template <class A, class F, size_t W>
struct ClaimTarget {
  const typename A::template GenContext<W>& ctx;
  OutboxMatrix<F, W>& rescue;
};

/// Merges one routed child into the partition: true when it became a new row, false when it
/// was added into an existing one (counting a hit and claiming the row if it holds a branch).
/// At the row ceiling nothing changes.
template <class F, class I, size_t W>
IndexResult<bool> absorb_routed(TermSum<F, I, W>& part, Routed<F, W>& msg) {
  if (const std::optional<size_t> r = part.store.find_with_hash(msg.key, msg.hash)) {
    QUIVEX_ENSURE(*r < part.coeffs.size(), "absorb: row found beyond the coefficients");
    ++part.hits;
    CoeffRepr<F>::add_assign(part.coeffs[*r], std::move(msg.coeff));
    part.claim(*r);
    return false;
  }
  const IndexResult<size_t> idx = part.store.push(msg.key);
  if (!idx) return TermIndexCeilingReached{};
  QUIVEX_ENSURE(part.store.insert_absent_with_hash(*idx, msg.hash).has_value(),
                "absorb: appended row refused by its slot table");
  part.push_coeff(std::move(msg.coeff));
  return true;
}

/// Releases the held-back child of every claimed row, in claim order, into the rescue row
/// (one vector per destination partition); leaves `claimed_rows` empty with its capacity.
template <class A, class F, class I, size_t W>
void drain_claims(TermSum<F, I, W>& part, const typename A::template GenContext<W>& ctx, size_t n_partitions,
                  OutboxRow<F, W>& outbox) {
  using Store = typename TermSum<F, I, W>::Store;
  std::vector<uint32_t> claimed = std::move(part.claimed_rows);
  part.claimed_rows.clear();
  const PartitionRule rule(n_partitions);
  const size_t n_claimed = claimed.size();
  uint64_t emitted = 0;
  for (size_t i = 0; i < n_claimed; ++i) {
    // The claimed rows are scattered: their held-back slot and cells are fetched ahead.
    if (i + kClaimPrefetch < n_claimed) part.prefetch_claim(claimed[i + kClaimPrefetch]);
    const uint32_t q = claimed[i];
    const std::optional<size_t> slot = part.pending_slot_of(q);
    QUIVEX_ENSURE(slot.has_value(), "a claimed row holds a branch");
    QUIVEX_ENSURE(*slot < part.pending_vals.size(), "claims: held-back slot beyond the held-back values");
    const BasisString<W> key = part.store.row(q);
    const auto [child, phase] = A::product(ctx, key);
    F value = part.pending_vals[*slot];
    // Declined early, the value still lacks the product's ±1; the rounding of ±1 is exact.
    if (part.pending_needs_phase) CoeffRepr<F>::scale_real(value, -phase.im);
    ++emitted;
    const uint64_t h = Store::hash_of(child);
    const size_t d = rule.of(h);
    QUIVEX_ENSURE(d < outbox.size(), "claims: destination beyond the rescue row");
    outbox[d].push_back(Routed<F, W>{child, h, std::move(value)});
  }
  part.emitted += emitted;
  claimed.clear();
  part.claimed_rows = std::move(claimed);
}

namespace absorb_detail {

// Walks column dst of an inbound matrix, source by source, one entry at a time.
template <class F, size_t W>
class ColumnCursor {
 public:
  ColumnCursor(const OutboxMatrix<F, W>& inbound, size_t s, size_t dst) : inbound_(inbound), s_(s), dst_(dst) {
    load();
  }
  const Routed<F, W>* next() {
    while (pos_ == end_) {
      if (src_ >= s_) return nullptr;
      ++src_;
      load();
    }
    return pos_++;
  }

 private:
  void load() {
    if (src_ < s_) {
      const auto& v = inbound_[src_][dst_];
      pos_ = v.data();
      end_ = v.data() + v.size();
    } else {
      pos_ = end_ = nullptr;
    }
  }

  const OutboxMatrix<F, W>& inbound_;
  size_t s_;
  size_t dst_;
  size_t src_ = 0;
  const Routed<F, W>* pos_ = nullptr;
  const Routed<F, W>* end_ = nullptr;
};

}  // namespace absorb_detail

/// The absorb task of partition dst: merges its inbound column, releases its claims when a
/// claim target is given, and adds its busy time. Returns the number of rows it appended; on
/// the ceiling it stops at the failing entry, releases nothing and records no time.
template <class A, class F, class I, size_t W>
IndexResult<size_t> absorb_into(size_t dst, TermSum<F, I, W>& part, OutboxMatrix<F, W>& inbound, size_t s,
                                const std::type_identity_t<typename A::template GenContext<W>>* ctx,
                                std::type_identity_t<WorkerSlots<OutboxRow<F, W>>>* rescue_rows,
                                std::atomic<uint64_t>& busy_nanos) {
  const Stopwatch busy;
  QUIVEX_ENSURE(inbound.size() >= s, "absorb: inbound matrix with fewer rows than partitions");
  for (size_t src = 0; src < s; ++src) {
    QUIVEX_ENSURE(dst < inbound[src].size(), "absorb: inbound row without a vector for this partition");
  }
  absorb_detail::ColumnCursor<F, W> ahead(inbound, s, dst);
  absorb_detail::ColumnCursor<F, W> near(inbound, s, dst);
  absorb_detail::ColumnCursor<F, W> nearer(inbound, s, dst);
  // Below a cache's worth of slots and of row cells the rows mostly hit in cache: the second
  // stage would only add a probe per child. Wide rows (about 50 B at 127 qubits) pass the
  // bound first.
  const bool row_stage = part.store.slots.size() * sizeof(Slot) > kAbsorbRowPrefetchBytes ||
                         part.store.rows.size() * sizeof(I) > kAbsorbRowPrefetchBytes;
  for (size_t k = 0; k < kAbsorbPrefetch; ++k) {
    const Routed<F, W>* e = ahead.next();
    if (e == nullptr) break;
    part.prefetch(e->hash);
    if (row_stage && k >= kAbsorbPrefetch - kAbsorbRowPrefetch) {
      if (const Routed<F, W>* m = near.next()) part.prefetch_row_data(m->hash);
    }
    if constexpr (PrefetchedValue<F>) {
      if (k >= kAbsorbPrefetch - kAbsorbValuePrefetch) {
        if (const Routed<F, W>* m = nearer.next()) part.prefetch_row_value(m->hash);
      }
    }
  }
  size_t added = 0;
  for (size_t src = 0; src < s; ++src) {
    for (Routed<F, W>& msg : inbound[src][dst]) {
      if (const Routed<F, W>* e = ahead.next()) {
        part.prefetch(e->hash);
        if constexpr (PrefetchedValue<F>) CoeffRepr<F>::prefetch_value(e->coeff);
      }
      if (row_stage) {
        if (const Routed<F, W>* m = near.next()) part.prefetch_row_data(m->hash);
      }
      if constexpr (PrefetchedValue<F>) {
        if (const Routed<F, W>* m = nearer.next()) part.prefetch_row_value(m->hash);
      }
      const IndexResult<bool> r = absorb_routed(part, msg);
      if (!r) return TermIndexCeilingReached{};
      if (*r) ++added;
    }
  }
  if (rescue_rows != nullptr) {
    OutboxRow<F, W>& row = rescue_rows->take(dst);
    for (auto& v : row) v.clear();
    drain_claims<A>(part, *ctx, s, row);
  }
  busy_nanos.fetch_add(busy.nanos(), std::memory_order_relaxed);
  return added;
}

/// The absorb phase over all partitions, one task per partition by the broadcast rule. The
/// number of rows appended over all partitions, or the ceiling error of any partition.
template <class A, class F, class I, size_t W>
IndexResult<size_t> absorb_exchange(std::vector<TermSum<F, I, W>>& partitions, OutboxMatrix<F, W>& outboxes,
                                    size_t s, std::atomic<uint64_t>& busy_nanos,
                                    std::type_identity_t<std::optional<ClaimTarget<A, F, W>>> drain_into) {
  const size_t n = partitions.size();
  QUIVEX_ENSURE(s == n, "absorb: partition count differs from the routing count");
  std::optional<WorkerSlots<OutboxRow<F, W>>> rescue_rows;
  const typename A::template GenContext<W>* ctx = nullptr;
  if (drain_into) {
    QUIVEX_ENSURE(drain_into->rescue.size() >= n, "absorb: rescue matrix with fewer rows than partitions");
    rescue_rows.emplace(drain_into->rescue);
    ctx = &drain_into->ctx;
  }
  WorkerSlots<OutboxRow<F, W>>* rows = rescue_rows ? &*rescue_rows : nullptr;
  return collect_counts(partitions, [&](size_t dst, TermSum<F, I, W>& part) {
    return absorb_into<A>(dst, part, outboxes, s, ctx, rows, busy_nanos);
  });
}

}  // namespace quivex
