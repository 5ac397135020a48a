// How a pass over all partitions of the working observable is spread over the worker pool.
// Broadcast mode: one task per pool thread, thread i working on partition i (and on row i of
// any per-partition array the pass needs), so a partition stays with one thread across
// passes. Iteration mode: ordinary parallel iteration over the partitions. The broadcast is
// used exactly when `broadcast_applies(N)`: N >= 2 partitions and N equal to the thread
// count of the pool the caller runs in (the process-wide default pool outside any pool).
//
// WorkerSlots<T> lends an array to the tasks of one pass: the task of partition i takes
// element i through `take(i)` without a lock. Every take is checked: an index past the end
// or a second take of one element is a broken invariant, not a data race.
//
// The helpers below carry the two result shapes of such passes: no value (`each_partition`)
// and a count or the row-ceiling error (`collect_counts`, first error in partition order in
// broadcast mode, first error to arrive in iteration mode, where partitions not yet started
// are skipped).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/error.h"
#include "core/algebra/isa.h"
#include "core/engine/thread_pool.h"
#include "core/storage/operator_index.h"

namespace quivex {

/// True when a pass over n partitions runs one task per worker of the current pool.
inline bool broadcast_applies(size_t n_partitions) {
  return n_partitions >= 2 && n_partitions == current_num_threads();
}

/// Lends `len` elements from `ptr` to the tasks of one pass; the array must outlive it and
/// not be resized during the pass.
template <class T>
class WorkerSlots {
 public:
  T* ptr;
  size_t len;

  explicit WorkerSlots(std::vector<T>& items) : WorkerSlots(items.data(), items.size()) {}
  WorkerSlots(T* first, size_t n) : ptr(first), len(n) {
    if (n > kInlineSlots) {
      heap_ = std::make_unique<std::atomic<uint64_t>[]>(words());
      for (size_t i = 0; i < words(); ++i) heap_[i].store(0, std::memory_order_relaxed);
    }
  }
  WorkerSlots(const WorkerSlots&) = delete;
  WorkerSlots& operator=(const WorkerSlots&) = delete;

  /// Exclusive use of element i for the rest of the pass.
  T& take(size_t i) {
    QUIVEX_ENSURE(i < len, "worker slots: index past the end of the lent array");
    const uint64_t bit = uint64_t{1} << (i % 64);
    const uint64_t before = taken_word(i / 64).fetch_or(bit, std::memory_order_relaxed);
    QUIVEX_ENSURE((before & bit) == 0, "worker slots: element taken twice in one pass");
    return ptr[i];
  }

 private:
  // Pools rarely have more than 256 threads; larger arrays keep their marks on the heap.
  static constexpr size_t kInlineSlots = 256;

  size_t words() const { return (len + 63) / 64; }
  std::atomic<uint64_t>& taken_word(size_t w) { return heap_ ? heap_[w] : inline_[w]; }

  std::array<std::atomic<uint64_t>, kInlineSlots / 64> inline_{};
  std::unique_ptr<std::atomic<uint64_t>[]> heap_;
};

/// step(i, items[i]) once for every i, by the broadcast rule; returns when all are done.
template <class T, class Step>
void each_partition(std::vector<T>& items, Step&& step) {
  const size_t n = items.size();
  if (n == 1) {  // a single partition is processed on the calling thread
    with_best_isa([&] { step(0, items[0]); });
    return;
  }
  ThreadPool& pool = current_pool();
  if (broadcast_applies(n)) {
    WorkerSlots<T> slots(items);
    pool.broadcast([&](size_t i) { with_best_isa([&] { step(i, slots.take(i)); }); });
    return;
  }
  pool.parallel_for(n, [&](size_t i) { with_best_isa([&] { step(i, items[i]); }); });
}

/// The same in iteration mode only, whatever the partition count.
template <class T, class Step>
void each_partition_iterated(std::vector<T>& items, Step&& step) {
  if (items.size() == 1) {
    with_best_isa([&] { step(0, items[0]); });
    return;
  }
  current_pool().parallel_for(items.size(),
                             [&](size_t i) { with_best_isa([&] { step(i, items[i]); }); });
}

/// step(i, items[i]) -> IndexResult<size_t> on every partition by the broadcast rule; the sum
/// of the counts, or the ceiling error when any step failed.
template <class T, class Step>
IndexResult<size_t> collect_counts(std::vector<T>& items, Step&& step) {
  const size_t n = items.size();
  if (n == 1) return with_best_isa([&] { return step(0, items[0]); });  // on the calling thread
  ThreadPool& pool = current_pool();
  if (broadcast_applies(n)) {
    WorkerSlots<T> slots(items);
    // Every share runs to its end; the list is read in partition order.
    const std::vector<IndexResult<size_t>> results =
        pool.broadcast([&](size_t i) -> IndexResult<size_t> {
          return with_best_isa([&] { return step(i, slots.take(i)); });
        });
    size_t total = 0;
    for (const IndexResult<size_t>& r : results) {
      if (!r) return TermIndexCeilingReached{};
      total += *r;
    }
    return total;
  }
  std::atomic<bool> failed{false};
  std::vector<size_t> counts(n, 0);
  pool.parallel_for(n, [&](size_t i) {
    // A partition whose step has not started when another failed is left untouched.
    if (failed.load(std::memory_order_relaxed)) return;
    const IndexResult<size_t> r = with_best_isa([&] { return step(i, items[i]); });
    if (!r) {
      failed.store(true, std::memory_order_relaxed);
      return;
    }
    counts[i] = *r;
  });
  if (failed.load(std::memory_order_relaxed)) return TermIndexCeilingReached{};
  size_t total = 0;
  for (const size_t c : counts) total += c;
  return total;
}

}  // namespace quivex
