/*
 * These tests pin down how work is split over partitions. WorkerSlots hands each item out at most
 * once, and bad indices throw InternalFailure. Broadcast mode is chosen only when there are at
 * least two partitions and their count equals the current pool's thread count. When it applies,
 * partition i runs on worker i; otherwise the partitions are iterated. collect_counts sums each
 * partition's count or reports the ceiling. A single partition always runs on the calling thread.
 */
#include "core/engine/worker_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"
#include "tests/cpp/pools.h"

namespace quivex {
namespace {

using testing_support::pool_of;

TEST(WorkerSlots, TakeIsCheckedForRangeAndForASecondTake) {
  for (const size_t n : {size_t{3}, size_t{300}}) {  // inline marks and heap marks
    std::vector<int> items(n, 7);
    WorkerSlots<int> slots(items);
    EXPECT_EQ(slots.len, n);
    EXPECT_EQ(slots.ptr, items.data());
    // take returns a reference into the vector itself. A second take of the same index and an
    // index equal to the length both throw, and earlier indices stay available after those
    // failures.
    EXPECT_EQ(&slots.take(n - 1), &items[n - 1]);
    EXPECT_THROW(slots.take(n - 1), InternalFailure);
    EXPECT_THROW(slots.take(n), InternalFailure);
    EXPECT_EQ(&slots.take(0), &items[0]);
  }
}

TEST(BroadcastApplies, OnlyForTwoOrMorePartitionsMatchingTheCurrentPool) {
  struct Case {
    size_t pool;
    size_t n;
    bool broadcast;
  };
  // Broadcast holds only when pool >= 2 and n == pool, so {2, 1}, {3, 4} and {4, 0} all fall back
  // to iteration.
  for (const Case c : {Case{1, 1, false}, Case{1, 2, false}, Case{2, 2, true}, Case{2, 1, false}, Case{3, 3, true},
                       Case{3, 4, false}, Case{4, 4, true}, Case{4, 0, false}}) {
    SCOPED_TRACE(testing::Message() << "pool " << c.pool << " n " << c.n);
    // broadcast_applies reads the pool installed around the call, which is why each case runs
    // inside install.
    EXPECT_EQ(pool_of(c.pool).install([&] { return broadcast_applies(c.n); }), c.broadcast);
  }
  // Outside any pool the process-wide default pool decides.
  EXPECT_EQ(broadcast_applies(ThreadPool::global().num_threads()), ThreadPool::global().num_threads() >= 2);
}

// Which worker ran each partition, for both modes.
TEST(EachPartition, BroadcastGivesWorkerIPartitionIAndIterationRunsEachOnce) {
  for (const size_t pool : {size_t{1}, size_t{2}, size_t{3}, size_t{4}}) {
    for (const size_t n : {size_t{1}, size_t{3}, size_t{4}}) {
      SCOPED_TRACE(testing::Message() << "pool " << pool << " n " << n);
      std::vector<int> items(n, 0);
      std::vector<std::optional<size_t>> worker(n);
      pool_of(pool).install([&] {
        // Each item starts at 0 and is incremented once, so a value other than 1 means a partition
        // ran twice or never.
        each_partition(items, [&](size_t i, int& item) {
          ++item;
          worker[i] = current_worker_index();
        });
      });
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(items[i], 1);
        // Worker indices are checked only when broadcast applies, since iteration promises no
        // particular thread.
        if (n >= 2 && n == pool) {
          EXPECT_EQ(worker[i], i);
        }
      }
    }
  }
}

TEST(EachPartition, ASinglePartitionRunsOnTheCallingThread) {
  std::vector<int> one(1);
  std::optional<std::thread::id> ran_on;
  each_partition(one, [&](size_t, int&) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  ran_on.reset();
  each_partition_iterated(one, [&](size_t, int&) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  ran_on.reset();
  // With one partition, collect_counts passes the step's count through unchanged, here 3.
  const IndexResult<size_t> n = collect_counts(one, [&](size_t, int&) -> IndexResult<size_t> {
    ran_on = std::this_thread::get_id();
    return size_t{3};
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(*n, 3u);
}

TEST(CollectCounts, SumsOrReportsTheCeilingInBothModes) {
  for (const size_t pool : {size_t{1}, size_t{3}}) {
    std::vector<int> items(3, 0);
    const auto ok = pool_of(pool).install([&] {
      // Partition i counts 10 * i + 1, so the three counts are 1, 11 and 21, which sum to 33.
      return collect_counts(items, [](size_t i, int&) -> IndexResult<size_t> { return 10 * i + 1; });
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 1u + 11u + 21u);

    // Broadcast (pool 3): every partition still runs its step. One thread, iteration: the
    // partitions after the failing one never start.
    std::vector<int> ran(3, 0);
    const auto failed = pool_of(pool).install([&] {
      return collect_counts(items, [&](size_t i, int&) -> IndexResult<size_t> {
        ran[i] = 1;
        // TermIndexCeilingReached in place of a count makes the whole result empty, whichever
        // partition reports it.
        if (i == 1) return TermIndexCeilingReached{};
        return size_t{1};
      });
    });
    EXPECT_FALSE(failed);
    // With pool 1 the partitions are iterated, and partition 2 never starts after partition 1
    // fails. With pool 3 all three have already run.
    EXPECT_EQ(ran, (pool == 3 ? std::vector<int>{1, 1, 1} : std::vector<int>{1, 1, 0}));
  }
}

TEST(EachPartition, InternalFailureOfOneTaskReachesTheCallerAfterTheOthersFinish) {
  std::vector<int> items(3, 0);
  EXPECT_THROW(pool_of(3).install([&] {
    each_partition(items, [](size_t i, int& item) {
      item = 1;
      // Only partition 0 throws, yet all three items end at 1, so the exception reaches install
      // only after every task has finished.
      QUIVEX_ENSURE(i != 0, "test failure in partition 0");
    });
  }),
               InternalFailure);
  EXPECT_EQ(items, (std::vector<int>{1, 1, 1}));
}

}  // namespace
}  // namespace quivex
