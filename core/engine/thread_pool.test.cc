/*
 * Tests ThreadPool through its public operations only. They check where tasks run (pool, worker
 * index and thread), that each index or share runs exactly once, the order of results, how
 * exceptions come back, and the shape and bit-exact reproducibility of reductions. They also check
 * that nested and concurrent use completes, that destruction drains queued work and leaves no
 * threads behind, and how pools behave across fork(). Thread counts are compared against a
 * baseline taken after `ThreadPool::global()` exists, so its lazily started workers are part of
 * the baseline rather than counted as leftovers.
 */
#include "core/engine/thread_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/sanitizers.h"
#include "core/engine/cpu_affinity.h"
#include "tests/cpp/child_process.h"

namespace quivex {
namespace {

using namespace std::chrono_literals;
using testing_support::os_thread_count;
using testing_support::threads_back_to;

// Where a task ran: its pool, its worker index and its thread.
struct Place {
  ThreadPool* pool;
  std::optional<std::size_t> index;
  std::thread::id thread;
};

// `index` is empty on a thread that is no pool's worker, and `pool` is then the default pool;
// tests compare `pool` by address only.
Place here() { return {&current_pool(), current_worker_index(), std::this_thread::get_id()}; }

class PoolSizes : public ::testing::TestWithParam<std::size_t> {};
// Size 1 exercises the single-worker shortcuts in `fork` and `parallel_for`; 3 makes halving
// uneven.
INSTANTIATE_TEST_SUITE_P(Sizes, PoolSizes, ::testing::Values(1, 2, 3, 8));

// ---------------------------------------------------------------------------------------
// Construction and the start hook

TEST(ThreadPoolConstruction, DefaultSizeIsTheCpusThisProcessMayUse) {
  // A default-constructed pool and an explicit 0 must both resolve to one worker per CPU the
  // process may use.
  ThreadPool absent;
  ThreadPool zero(0);
  EXPECT_EQ(absent.num_threads(), available_cpus());
  EXPECT_EQ(zero.num_threads(), available_cpus());
  // The temporary pool of 5 is built and destroyed within the expression, so this also covers a
  // pool that is never used.
  EXPECT_EQ(ThreadPool(5).num_threads(), 5u);
}

TEST(ThreadPoolConstruction, StartHookRunsOnceOnEachWorkerBeforeTheConstructorReturns) {
  // The four hooks run concurrently on four worker threads, so `seen` needs the mutex.
  std::mutex m;
  std::vector<std::pair<std::size_t, Place>> seen;
  ThreadPool pool(4, [&](std::size_t i) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back({i, here()});
  });
  // Indexed by worker index; `at` turns an index of 4 or more from a hook into a test failure
  // instead of an out-of-bounds write.
  std::vector<Place> hook_place(4);
  {
    std::lock_guard<std::mutex> lock(m);
    // The constructor returns only after every hook has run, so all four entries are already
    // present here.
    ASSERT_EQ(seen.size(), 4u);
    for (auto& [i, place] : seen) hook_place.at(i) = place;
  }
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hook_place[i].pool, &pool);
    EXPECT_EQ(hook_place[i].index, i);
    threads.insert(hook_place[i].thread);
  }
  // Four distinct thread ids show that each worker ran its hook on its own thread.
  EXPECT_EQ(threads.size(), 4u);
  // Worker i of the hook is worker i of every later broadcast.
  auto places = pool.broadcast([](std::size_t) { return here(); });
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(places[i].thread, hook_place[i].thread);
}

TEST(ThreadPoolConstruction, FailingStartHookIsRethrownAndStopsTheWorkers) {
  // Creating the default pool first keeps its workers inside `before`, so only this test's threads
  // are counted.
  ThreadPool::global();  // its threads are there before and after
  const std::size_t before = os_thread_count();
  auto build = [] {
    // Worker 2's hook throws; the other three may already be running and must be stopped before
    // the constructor rethrows.
    ThreadPool pool(4, [](std::size_t i) {
      if (i == 2) throw std::runtime_error("hook failed on 2");
    });
  };
  try {
    build();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "hook failed on 2");
  }
  EXPECT_TRUE(threads_back_to(before));
}

// A worker thread that cannot be started: the address space is capped so that only a few
// thread stacks fit. Runs in a fresh child process, so nothing else is affected. Sizes far
// beyond what could ever start fail the same way, at the first thread refused, instead of
// setting up every worker's record first.
class ThreadStartFailure : public ::testing::TestWithParam<std::size_t> {};
// 256 threads exceed a 40 MiB address space. Sizes of 2^22 and 2^40 must fail in the same way, at
// the first refused thread, without first allocating a record per worker.
INSTANTIATE_TEST_SUITE_P(Sizes, ThreadStartFailure,
                         ::testing::Values(std::size_t{256}, std::size_t{1} << 22,
                                           std::size_t{1} << 40));

TEST_P(ThreadStartFailure, IsARuntimeErrorWithTheSystemMessage) {
  if (kAddressSanitizer || kThreadSanitizer) GTEST_SKIP() << "sanitizers reserve the address space this test caps";
  // The "threadsafe" style re-executes the test binary for the death-test child instead of forking
  // a process that already has pool threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::size_t n_threads = GetParam();
  // Exit codes tell the failures apart: 4 means the cap could not be set, 5 a wrong error kind or
  // message, 6 leftover threads, 7 an exception of another type, and 8 that no thread was refused.
  // Only 0 passes.
  auto child = [n_threads] {
    const std::size_t threads_before = os_thread_count();
    // 40u << 20 is 40 MiB, enough for only a few thread stacks.
    if (!testing_support::cap_address_space(40u << 20)) _exit(4);
    try {
      ThreadPool pool(n_threads);
    } catch (const Error& e) {
      const std::string msg = e.what();
      // The message must be exactly the system's text for EAGAIN or ENOMEM, the codes a refused
      // thread start reports here.
      const bool os_text = msg == std::generic_category().message(EAGAIN) ||
                           msg == std::generic_category().message(ENOMEM);
      if (e.kind() != ErrorKind::Runtime || !os_text) {
        std::fprintf(stderr, "wrong error: %s\n", msg.c_str());
        _exit(5);
      }
      _exit(threads_back_to(threads_before) ? 0 : 6);
    } catch (...) {
      _exit(7);
    }
    _exit(8);  // all started: the cap did not bite
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------
// Broadcast

TEST_P(PoolSizes, BroadcastRunsOncePerWorkerWithItsIndexFromEveryKindOfCaller) {
  const std::size_t n = GetParam();
  ThreadPool pool(n);
  ThreadPool other(2);
  // The same checks run from the three kinds of caller. A plain thread goes through `install`, an
  // own worker starts directly, and a worker of `other` waits while serving its own pool.
  auto check = [&](const char* caller) {
    std::vector<std::atomic<int>> runs(n);
    auto places = pool.broadcast([&](std::size_t i) {
      runs[i].fetch_add(1);
      return here();
    });
    ASSERT_EQ(places.size(), n) << caller;
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << caller << " index " << i;
      EXPECT_EQ(places[i].pool, &pool) << caller;
      EXPECT_EQ(places[i].index, i) << caller;
      threads.insert(places[i].thread);
    }
    // n distinct threads: no worker ran two shares.
    EXPECT_EQ(threads.size(), n) << caller;
  };
  check("plain thread");
  pool.install([&] { check("own worker"); });
  other.install([&] { check("worker of another pool"); });
}

TEST_P(PoolSizes, BroadcastFromAWorkerRunsTheCallersShareOnTheCaller) {
  ThreadPool pool(GetParam());
  pool.install([&] {
    const Place caller = here();
    auto threads = pool.broadcast([](std::size_t) { return std::this_thread::get_id(); });
    // The share under the caller's own index must have run on the calling thread itself, not been
    // handed to another worker.
    EXPECT_EQ(threads.at(*caller.index), caller.thread);
  });
}

TEST(ThreadPoolBroadcast, EveryShareRunsAndTheLowestFailingIndexIsRethrown) {
  ThreadPool pool(5);
  // Several rounds vary the timing. Share 3 throws first in time, and share 1 throws about 200 µs
  // later.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> finished{0};
    try {
      pool.broadcast([&](std::size_t i) {
        if (i == 3) throw Error(ErrorKind::Value, "share 3");
        if (i == 1) {
          std::this_thread::sleep_for(200us);  // fails later than share 3 in time
          throw Error(ErrorKind::Overflow, "share 1");
        }
        std::this_thread::sleep_for(100us);
        finished.fetch_add(1);
      });
      FAIL() << "no exception";
    } catch (const Error& e) {
      // The lowest failing index wins, not the earliest failure, so share 1's Overflow error comes
      // back.
      EXPECT_EQ(e.kind(), ErrorKind::Overflow);
      EXPECT_STREQ(e.what(), "share 1");
    }
    // Shares 0, 2 and 4 finish despite the failures, and all of them have finished before
    // `broadcast` returns.
    EXPECT_EQ(finished.load(), 3);
  }
}

// ---------------------------------------------------------------------------------------
// Parallel iteration

struct IterCase {
  std::size_t threads;
  std::size_t n;
};

class ParallelFor : public ::testing::TestWithParam<IterCase> {};
// The cases cover n = 0 (early return), n = 1 and one-thread pools (plain loop), n below, equal to
// and above the thread count, and a large odd n whose halves are uneven.
INSTANTIATE_TEST_SUITE_P(Cases, ParallelFor,
                         ::testing::Values(IterCase{1, 0}, IterCase{1, 1}, IterCase{1, 1000},
                                           IterCase{2, 1}, IterCase{2, 2}, IterCase{2, 3},
                                           IterCase{3, 3}, IterCase{3, 5}, IterCase{3, 1000},
                                           IterCase{8, 7}, IterCase{8, 8}, IterCase{8, 64},
                                           IterCase{8, 100003}));

TEST_P(ParallelFor, EveryIndexRunsExactlyOnceOnThePoolsWorkers) {
  const auto [threads, n] = GetParam();
  ThreadPool pool(threads);
  std::vector<std::atomic<int>> runs(n);
  std::atomic<int> elsewhere{0};
  pool.parallel_for(n, [&](std::size_t i) {
    runs[i].fetch_add(1, std::memory_order_relaxed);
    // Counts items that ran outside this pool's workers. None may, even though the caller is a
    // plain thread, because the loop is installed as one job.
    if (&current_pool() != &pool || !current_worker_index()) elsewhere.fetch_add(1);
  });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i;
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST_P(ParallelFor, MapReturnsResultsInIndexOrder) {
  const auto [threads, n] = GetParam();
  ThreadPool pool(threads);
  // std::string is default constructible and move assignable, so its results are stored directly
  // in `OrderedResults`.
  auto strings = pool.parallel_map(n, [](std::size_t i) { return std::to_string(i * 7); });
  // No default constructor, and a type whose vector packs bits.
  struct Wrapped {
    explicit Wrapped(std::size_t v) : value(v) {}
    std::size_t value;
  };
  auto wrapped = pool.parallel_map(n, [](std::size_t i) { return Wrapped(i + 1); });
  auto odd = pool.parallel_map(n, [](std::size_t i) { return i % 2 == 1; });
  ASSERT_EQ(strings.size(), n);
  ASSERT_EQ(wrapped.size(), n);
  ASSERT_EQ(odd.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(strings[i], std::to_string(i * 7));
    ASSERT_EQ(wrapped[i].value, i + 1);
    ASSERT_EQ(odd[i], i % 2 == 1);
  }
}

TEST(ThreadPoolChunks, ChunksCoverTheRangeWithTheirFixedBoundaries) {
  ThreadPool pool(3);
  struct Case {
    std::size_t n, chunk;
  };
  // Worked cases: n 10 with chunk 3 gives [0,3) [3,6) [6,9) [9,10). Chunk 10 or 20 gives the
  // single chunk [0,10), since the end is capped at n. Chunk 0 counts as 1 and gives five unit
  // chunks. n 0 gives none.
  for (Case c : {Case{0, 4}, Case{10, 3}, Case{10, 10}, Case{10, 20}, Case{1000, 7}, Case{5, 0}}) {
    std::mutex m;
    std::set<std::pair<std::size_t, std::size_t>> chunks;
    pool.parallel_for_chunks(c.n, c.chunk, [&](std::size_t b, std::size_t e) {
      std::lock_guard<std::mutex> lock(m);
      // A false `second` means the same chunk was handed out twice.
      EXPECT_TRUE(chunks.insert({b, e}).second);
    });
    const std::size_t step = c.chunk == 0 ? 1 : c.chunk;
    std::set<std::pair<std::size_t, std::size_t>> expected;
    // Expected chunks, built serially with the same rule.
    for (std::size_t b = 0; b < c.n; b += step) expected.insert({b, std::min(b + step, c.n)});
    EXPECT_EQ(chunks, expected) << "n " << c.n << " chunk " << c.chunk;
  }
}

// ---------------------------------------------------------------------------------------
// Reduction

// Shows the combination tree: leaves are indices, every combination is parenthesised.
std::string reduce_shape(ThreadPool& pool, std::size_t n, std::size_t grain) {
  // The identity is the empty string, and `combine` passes the other side through when one side is
  // empty, so the identity a fold starts from never shows. For n 3 and grain 1, [0,3) is cut at 1
  // into "0" and [1,3); that piece is cut at 2 into "(1+2)", giving "(0+(1+2))".
  return pool.parallel_reduce(
      n, std::string(), [](std::size_t i) { return std::to_string(i); },
      [](std::string a, std::string b) {
        if (a.empty()) return b;
        if (b.empty()) return a;
        return "(" + a + "+" + b + ")";
      },
      grain);
}

TEST_P(PoolSizes, ReductionFollowsTheHalvingTree) {
  ThreadPool pool(GetParam());
  struct Case {
    std::size_t n, grain;
    const char* shape;
  };
  // n 7, grain 3: [0,7) is cut at 3, and [0,3) folds to ((0+1)+2). [3,7) is longer than 3, so it
  // is cut at 5 into (3+4) and (5+6). n 4, grain 4 is a single fold. n 5, grain 2 gives the same
  // shape as grain 1.
  for (Case c : {Case{0, 1, ""}, Case{1, 1, "0"}, Case{2, 1, "(0+1)"}, Case{3, 1, "(0+(1+2))"},
                 Case{4, 1, "((0+1)+(2+3))"}, Case{5, 1, "((0+1)+(2+(3+4)))"},
                 Case{5, 2, "((0+1)+(2+(3+4)))"}, Case{7, 3, "(((0+1)+2)+((3+4)+(5+6)))"},
                 Case{4, 4, "(((0+1)+2)+3)"}}) {
    // Repeated runs must give the same string: the tree may not depend on which worker steals
    // what.
    for (int round = 0; round < 10; ++round) {
      EXPECT_EQ(reduce_shape(pool, c.n, c.grain), c.shape) << "n " << c.n << " grain " << c.grain;
    }
  }
  // The automatic grain still reaches single items when there are few of them.
  EXPECT_EQ(reduce_shape(pool, 3, 0), "(0+(1+2))");
}

// Serial reference of the same tree.
double tree_sum(const std::vector<double>& v, std::size_t b, std::size_t e, std::size_t grain) {
  // Same cut rule as `reduce_range`. -0.0 is the identity because adding it to any value,
  // including +0.0 and -0.0, returns that value unchanged.
  if (e - b <= grain) {
    double acc = -0.0;
    for (std::size_t i = b; i < e; ++i) acc += v[i];
    return acc;
  }
  const std::size_t mid = b + (e - b) / 2;
  const double left = tree_sum(v, b, mid, grain);
  const double right = tree_sum(v, mid, e, grain);
  return left + right;
}

TEST(ThreadPoolReduce, FloatingPointSumsAreBitIdenticalAcrossRunsAndPoolSizes) {
  // A fixed seed keeps the data the same on every run. Exponents from -40 to 40 make rounding
  // depend on the order of additions.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  std::vector<double> values(200001);
  for (double& v : values) v = std::ldexp(mantissa(rng), exponent(rng));
  auto add = [](double a, double b) { return a + b; };
  auto item = [&](std::size_t i) { return values[i]; };

  const double reference = tree_sum(values, 0, values.size(), 97);
  double naive = -0.0;
  for (double v : values) naive += v;
  // Guard: if the tree and the left-to-right sum agreed, the test could not detect a changed
  // order.
  ASSERT_NE(reference, naive) << "the data should make the order visible";

  for (std::size_t threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    // The automatic grain depends on the pool size (4 · threads pieces; for one thread,
    // ceil(200001/4) = 50001). So its result is only compared with later runs on the same pool,
    // not with the reference.
    const double automatic = pool.parallel_reduce(values.size(), -0.0, item, add);
    for (int round = 0; round < 20; ++round) {
      const double fixed = pool.parallel_reduce(values.size(), -0.0, item, add, 97);
      // A fixed grain of 97 makes the tree independent of the pool, so it must equal the serial
      // reference. memcmp compares bits, so it tells -0.0 from +0.0.
      ASSERT_EQ(std::memcmp(&fixed, &reference, sizeof fixed), 0) << threads << " threads";
      const double again = pool.parallel_reduce(values.size(), -0.0, item, add);
      ASSERT_EQ(std::memcmp(&again, &automatic, sizeof again), 0) << threads << " threads";
    }
  }
  ThreadPool pool(2);
  // n 0 yields one empty piece, which returns the identity unchanged.
  const double empty = pool.parallel_reduce(0, -0.0, item, add);
  // Checks the sign bit because -0.0 == 0.0 compares true.
  EXPECT_TRUE(empty == 0.0 && std::signbit(empty));
}

// ---------------------------------------------------------------------------------------
// install and join

TEST(ThreadPoolInstall, RunsOnAWorkerAndCarriesResultsAndErrorsBack) {
  ThreadPool pool(3);
  const auto caller = std::this_thread::get_id();
  const Place place = pool.install([] { return here(); });
  EXPECT_EQ(place.pool, &pool);
  EXPECT_TRUE(place.index.has_value());
  // From a plain thread, `install` runs the job on a worker, never on the caller.
  EXPECT_NE(place.thread, caller);

  // A move-only result must come back by value, moved out of the task.
  auto moved = pool.install([] { return std::make_unique<int>(17); });
  EXPECT_EQ(*moved, 17);

  // From one of its own workers, install runs inline.
  pool.install([&] {
    const auto outer = std::this_thread::get_id();
    // `own_worker()` is set here, so the inner `install` runs on the same thread, inline.
    EXPECT_EQ(pool.install([] { return std::this_thread::get_id(); }), outer);
  });

  try {
    pool.install([]() -> int { throw Error(ErrorKind::OS, "disk on fire"); });
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OS);
    EXPECT_STREQ(e.what(), "disk on fire");
  }
  // Exceptions of any type, not just std::exception, are carried back.
  EXPECT_THROW(pool.install([] { throw 42; }), int);
  EXPECT_EQ(pool.install([] { return 5; }), 5);  // the pool is still fine
}

TEST(ThreadPoolInstall, AWorkerWaitingOnAnotherPoolKeepsServingItsOwnPool) {
  // outer has one worker; the job it installs on inner needs outer again, which only works
  // if outer's worker helps its own pool while it waits.
  ThreadPool outer(1);
  ThreadPool inner(2);
  for (int round = 0; round < 100; ++round) {
    const int got = outer.install([&] {
      return inner.install([&] {
        EXPECT_EQ(&current_pool(), &inner);
        return outer.install([&] {
          EXPECT_EQ(&current_pool(), &outer);
          // Sum of 0..9 is 45. On outer's single worker, `fork` runs both sides inline.
          return outer.parallel_reduce(
              10, 0, [](std::size_t i) { return static_cast<int>(i); },
              [](int a, int b) { return a + b; });
        });
      });
    });
    ASSERT_EQ(got, 45);
  }
}

TEST(ThreadPoolJoin, RunsBothSidesAndRethrowsAfterBothFinished) {
  ThreadPool pool(4);
  std::atomic<int> a_runs{0}, b_runs{0};
  pool.join([&] { a_runs++; }, [&] { b_runs++; });
  EXPECT_EQ(a_runs.load(), 1);
  EXPECT_EQ(b_runs.load(), 1);

  for (int round = 0; round < 50; ++round) {
    // Starts true, so a b that was never run passes. A b that was stolen sets it false until it
    // finishes.
    std::atomic<bool> b_done{true};  // stays true when b is skipped
    try {
      pool.join(
          [&] {
            // The delay gives another worker time to steal b. If it did, `take_back_or_wait` waits
            // for b before a's error is rethrown; if b was taken back, `fork` skips it.
            std::this_thread::sleep_for(50us);  // give b time to be stolen
            throw std::logic_error("left");
          },
          [&] {
            b_done = false;
            std::this_thread::sleep_for(200us);
            b_done = true;
          });
      FAIL() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "left");
    }
    // Either way, b may never still be running when the exception reaches the caller.
    EXPECT_TRUE(b_done.load()) << "b was still running when the error came back";
  }
}

// ---------------------------------------------------------------------------------------
// Nesting and concurrency

TEST_P(PoolSizes, NestedParallelWorkInsideWorkersCompletes) {
  const std::size_t n = GetParam();
  ThreadPool pool(n);
  // Broadcast inside broadcast: every (outer, inner) pair once.
  std::vector<std::atomic<int>> pairs(n * n);
  // Each outer share starts a nested broadcast from its worker. All n × n pairs must run exactly
  // once without deadlock.
  pool.broadcast([&](std::size_t outer) {
    pool.broadcast([&](std::size_t inner) { pairs[outer * n + inner].fetch_add(1); });
  });
  for (auto& p : pairs) EXPECT_EQ(p.load(), 1);

  // Broadcasts and loops inside loop items, loops inside broadcast shares.
  std::atomic<long> sum{0};
  pool.parallel_for(16, [&](std::size_t i) {
    // Each of the 16 items adds i·100 + w once per worker w, and then 0 + … + 49 = 1225 from the
    // nested loop.
    pool.broadcast([&](std::size_t w) { sum.fetch_add(static_cast<long>(i * 100 + w)); });
    pool.parallel_for(50, [&](std::size_t j) { sum.fetch_add(static_cast<long>(j)); });
  });
  long expected = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    for (std::size_t w = 0; w < n; ++w) expected += static_cast<long>(i * 100 + w);
    expected += 50 * 49 / 2;
  }
  EXPECT_EQ(sum.load(), expected);
}

// What one run does on its pool: the phases a propagation run goes through, many times.
long one_run(ThreadPool& pool, int seed) {
  // One gate is a broadcast, a reduction and a map. `per_worker[i]` is written only by share i,
  // and gates follow one another, so the plain longs are never written concurrently.
  const std::size_t n = pool.num_threads();
  std::vector<long> per_worker(n, 0);
  long total = 0;
  for (int gate = 0; gate < 20; ++gate) {
    pool.broadcast([&](std::size_t i) { per_worker[i] += seed + gate; });
    total += pool.parallel_reduce(
        64, 0L, [&](std::size_t i) { return static_cast<long>(i) * seed; },
        [](long a, long b) { return a + b; });
    auto mapped = pool.parallel_map(5, [&](std::size_t i) { return static_cast<long>(i) + gate; });
    for (long v : mapped) total += v;
  }
  for (long v : per_worker) total += v;
  return total;
}

long one_run_expected(std::size_t n, int seed) {
  long total = 0;
  for (int gate = 0; gate < 20; ++gate) {
    // Per gate: the reduction gives 2016·seed, the map gives 10 + 5·gate, and the broadcast adds
    // n·(seed + gate) across the workers.
    total += 64L * 63 / 2 * seed;
    for (long i = 0; i < 5; ++i) total += i + gate;
    total += static_cast<long>(n) * (seed + gate);
  }
  return total;
}

TEST(ThreadPoolConcurrency, RunsInstalledFromSeveralThreadsAtOnceAllComplete) {
  for (std::size_t threads : {1, 2, 3}) {
    ThreadPool pool(threads);
    for (int round = 0; round < 100; ++round) {
      // Four callers on pools of 1 to 3 workers make jobs from several callers interleave on the
      // same workers.
      constexpr int kCallers = 4;
      std::vector<long> got(kCallers, -1);
      std::vector<std::thread> callers;
      for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
          // Each caller's run is one installed job, so all of its nested operations start from a
          // worker. Each `got` slot has one writer and is read only after the join.
          got[c] = pool.install([&] { return one_run(pool, c + 1); });
        });
      }
      for (auto& t : callers) t.join();
      for (int c = 0; c < kCallers; ++c) {
        ASSERT_EQ(got[c], one_run_expected(threads, c + 1)) << threads << " threads, caller " << c;
      }
    }
  }
}

TEST(ThreadPoolConcurrency, BroadcastsFromPlainThreadsAtOnceAllComplete) {
  ThreadPool pool(3);
  std::vector<std::atomic<int>> runs(3);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      // 4 threads × 200 broadcasts give every worker index 800 runs. Each plain-thread broadcast
      // enters as an installed job, so many are in flight at once.
      for (int k = 0; k < 200; ++k) pool.broadcast([&](std::size_t i) { runs[i].fetch_add(1); });
    });
  }
  for (auto& t : callers) t.join();
  for (auto& r : runs) EXPECT_EQ(r.load(), 800);
}

TEST(ThreadPoolConcurrency, WorkAfterTheWorkersHaveGoneToSleepStillRuns) {
  ThreadPool pool(4);
  // The pauses lie on both sides of the spin window of idle workers. Work therefore finds them
  // spinning or asleep, and a sleeping worker has to be woken.
  for (auto pause : {0us, 20us, 100us, 400us, 2000us}) {
    for (int k = 0; k < 5; ++k) {
      std::this_thread::sleep_for(pause);
      std::vector<std::atomic<int>> runs(4);
      pool.broadcast([&](std::size_t i) { runs[i]++; });
      for (auto& r : runs) ASSERT_EQ(r.load(), 1);
      std::this_thread::sleep_for(pause);
      std::atomic<int> items{0};
      pool.parallel_for(100, [&](std::size_t) { items++; });
      ASSERT_EQ(items.load(), 100);
    }
  }
}

TEST(ThreadPoolSizeOne, EverythingRunsOnTheOneWorker) {
  ThreadPool pool(1);
  const Place worker = pool.install([] { return here(); });
  EXPECT_EQ(worker.index, 0u);
  // Even a one-worker pool runs installed jobs on its worker, not on the calling thread.
  EXPECT_NE(worker.thread, std::this_thread::get_id());
  std::set<std::thread::id> threads;
  std::mutex m;
  auto note = [&] {
    std::lock_guard<std::mutex> lock(m);
    threads.insert(std::this_thread::get_id());
  };
  pool.parallel_for(100, [&](std::size_t) { note(); });
  pool.broadcast([&](std::size_t i) {
    EXPECT_EQ(i, 0u);
    note();
  });
  // `join` takes `note` by reference to an lvalue; with one worker, `fork` runs a then b.
  pool.join(note, note);
  // Inside `install`, the chunks (4 for 10 by 3) are looped directly on the worker.
  pool.install([&] { pool.parallel_for_chunks(10, 3, [&](std::size_t, std::size_t) { note(); }); });
  // Every operation, from the plain thread or the worker, ran on that one worker's thread.
  EXPECT_EQ(threads, std::set<std::thread::id>{worker.thread});
}

// ---------------------------------------------------------------------------------------
// Errors in parallel iteration

TEST_P(PoolSizes, FirstFailureStopsHandOutAndComesBackAfterRunningTasksEnd) {
  const std::size_t threads = GetParam();
  ThreadPool pool(threads);
  constexpr std::size_t n = 20000;
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> running{0};
    std::atomic<std::size_t> started{0};
    std::atomic<bool> thrown{false};
    try {
      // Item 0 is the first item its worker reaches. Every other item waits for the
      // failure and lingers past it. Unwinding is slow under the sanitizers, so a worker
      // may finish an item and take one more before the pool sees the failure, but the
      // hand-out must stop long before the 20000 items are gone.
      pool.parallel_for(n, [&](std::size_t i) {
        running++;
        started++;
        if (i == 0) {
          thrown = true;
          running--;
          throw Error(ErrorKind::Value, "item 0");
        }
        while (!thrown) std::this_thread::yield();
        std::this_thread::sleep_for(5ms);
        running--;
      });
      FAIL() << "no exception";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "item 0");
      // The exception comes back only after every started item has returned, so `running` is back
      // at 0.
      EXPECT_EQ(running.load(), 0) << "a task was still running";
    }
    // At most about two items per worker have started, far fewer than 20000.
    const std::size_t after = started.load();
    EXPECT_LE(after, 2 * threads);
    std::this_thread::sleep_for(2ms);
    // No item may start after the rethrow.
    EXPECT_EQ(started.load(), after) << "work was handed out after the error came back";
  }
  // Reductions and maps report the failure of an item the same way.
  auto item_777_fails = [](std::size_t i) {
    if (i == 777) throw std::out_of_range("777");
    return 1;
  };
  auto add = [](int a, int b) { return a + b; };
  // With grain 1 each leaf folds to 1 and each half sums to 500. Only the root combine, 500 + 500,
  // exceeds 500 and throws. That happens after `fork`, inside the `reduce_range` try block.
  auto add_up_to_500 = [](int a, int b) {
    if (a + b > 500) throw std::overflow_error("sum");
    return a + b;
  };
  EXPECT_THROW(pool.parallel_reduce(1000, 0, item_777_fails, add), std::out_of_range);
  EXPECT_THROW(pool.parallel_reduce(1000, 0, [](std::size_t) { return 1; }, add_up_to_500, 1),
               std::overflow_error);
  auto item_99_fails = [](std::size_t i) {
    if (i == 99) throw 7;
    return 0;
  };
  // A thrown int from a map item comes back through `parallel_map` as well.
  EXPECT_THROW(pool.parallel_map(100, item_99_fails), int);
  EXPECT_EQ(pool.parallel_map(3, [](std::size_t i) { return i; }).size(), 3u);  // still usable
}

// ---------------------------------------------------------------------------------------
// Destruction

TEST(ThreadPoolDestruction, WorkStillQueuedIsFinishedBeforeTheWorkersStop) {
  ThreadPool::global();
  const std::size_t before = os_thread_count();
  auto pool = std::make_unique<ThreadPool>(2);
  std::atomic<bool> gate_open{false};
  // Handshake flags keep the stages in order: the held job is running before the broadcast starts,
  // and a share has run before the pool is destroyed.
  std::atomic<bool> blocker_running{false};
  std::atomic<bool> shares_queued{false};
  std::vector<std::atomic<int>> share_runs(2);

  // One worker is held by a job that waits for the gate...
  std::thread holder([&] {
    pool->install([&] {
      // This job occupies one of the two workers until the gate opens.
      blocker_running = true;
      while (!gate_open) std::this_thread::sleep_for(100us);
    });
  });
  while (!blocker_running) std::this_thread::sleep_for(100us);
  // ...so the other one's broadcast leaves a share queued for it.
  std::thread caster([&] {
    pool->install([&] {
      // The installed job runs on the other worker. Its own share runs at once, while the share
      // for the held worker waits in that worker's inbox.
      pool->broadcast([&](std::size_t i) {
        share_runs[i]++;
        shares_queued = true;
      });
    });
  });
  while (!shares_queued) std::this_thread::sleep_for(100us);
  // Opens the gate 20 ms later, while the main thread is already inside the destructor.
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    gate_open = true;
  });
  // The destructor must wait for the held job and then for the queued share before it stops the
  // workers.
  pool.reset();  // must wait for the held job and the queued share, then stop
  EXPECT_EQ(share_runs[0].load(), 1);
  EXPECT_EQ(share_runs[1].load(), 1);
  holder.join();
  caster.join();
  opener.join();
  EXPECT_TRUE(threads_back_to(before));
}

TEST(ThreadPoolDestruction, PoolsComeAndGoWithoutLeavingThreads) {
  ThreadPool::global();
  const std::size_t before = os_thread_count();
  for (int round = 0; round < 30; ++round) {
    // Sizes cycle from 1 to 4. A third of the pools are destroyed unused, a third after their
    // workers have slept, and a third at once. The used ones face a failing loop and then a
    // broadcast.
    ThreadPool pool(1 + round % 4);
    if (round % 3 == 0) continue;  // destroyed without ever being used
    if (round % 3 == 1) std::this_thread::sleep_for(1ms);  // workers asleep by now
    EXPECT_THROW(pool.parallel_for(10, [](std::size_t i) { if (i == 5) throw 1; }), int);
    pool.broadcast([](std::size_t) {});
  }
  EXPECT_TRUE(threads_back_to(before));
}

// ---------------------------------------------------------------------------------------
// The current pool

TEST(ThreadPoolCurrent, PlainThreadsSeeTheDefaultPoolAndWorkersTheirOwn) {
  // A plain thread sees the default pool, whose size is the usable CPU count, and has no worker
  // index.
  EXPECT_EQ(&current_pool(), &ThreadPool::global());
  EXPECT_EQ(current_num_threads(), ThreadPool::global().num_threads());
  EXPECT_EQ(ThreadPool::global().num_threads(), available_cpus());
  EXPECT_FALSE(current_worker_index().has_value());

  ThreadPool pool(3);
  const auto inside = pool.broadcast([](std::size_t) {
    return std::make_tuple(&current_pool(), current_num_threads(), current_worker_index());
  });
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<0>(inside[i]), &pool);
    EXPECT_EQ(std::get<1>(inside[i]), 3u);
    EXPECT_EQ(std::get<2>(inside[i]), i);
  }
  // A thread started from a worker is no worker itself.
  pool.install([] {
    // A thread started from a worker is no worker: it sees the default pool and has no index.
    std::thread([] {
      EXPECT_EQ(&current_pool(), &ThreadPool::global());
      EXPECT_FALSE(current_worker_index().has_value());
    }).join();
  });
  // Work on the default pool sees the default pool.
  EXPECT_EQ(ThreadPool::global().install([] { return &current_pool(); }), &ThreadPool::global());
}


// ---------------------------------------------------------------------------------------
// fork(): the child has the parent's pools but none of their threads

// One statement, so that it stays whole inside an unbraced if/else.
#define SKIP_FORK_UNDER_TSAN()                                                        \
  do {                                                                                \
    if (kThreadSanitizer)                                                             \
      GTEST_SKIP() << "ThreadSanitizer stops a child that starts threads";            \
  } while (false)

// A sum whose last bits depend on the order of the additions.
double tree_sum(ThreadPool& pool) {
  // 10 000 terms with the automatic grain, a sum whose last bits depend on the tree. Parent and
  // child use the same pool size and thus the same grain, so their sums must match bit for bit.
  return pool.parallel_reduce(
      10'000, 0.0, [](std::size_t i) { return 1.0 / (1.0 + static_cast<double>(i) * 0.37); },
      [](double a, double b) { return a + b; });
}

// Uses `pool` in every way and compares with the parent's figures; reports on stderr.
bool pool_serves(ThreadPool& pool, double expected_sum) {
  // Checks that broadcast placement is right and that the pool has exactly `num_threads()`
  // distinct threads. It also checks that the loop, join and reduction give the parent's results.
  const auto places = pool.broadcast([](std::size_t) { return here(); });
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (places[i].pool != &pool || places[i].index != i) {
      std::fprintf(stderr, "broadcast share %zu ran in the wrong place\n", i);
      return false;
    }
    threads.insert(places[i].thread);
  }
  std::atomic<std::size_t> items{0};
  pool.parallel_for(1000, [&](std::size_t) { items.fetch_add(1, std::memory_order_relaxed); });
  int a = 0, b = 0;
  pool.join([&] { a = 1; }, [&] { b = 2; });
  const double sum = tree_sum(pool);
  const bool ok = threads.size() == pool.num_threads() && items == 1000 && a + b == 3 &&
                  std::memcmp(&sum, &expected_sum, sizeof sum) == 0;
  if (!ok) std::fprintf(stderr, "pool of %zu gave %.17g, not %.17g\n", pool.num_threads(), sum,
                        expected_sum);
  return ok;
}

TEST(PoolAcrossForkSkip, TheSkipIsOneStatementInsideAnIfElse) {
  // The macro's do/while(false) makes it one statement, so the `else` still binds to the `if`.
  bool took_else = false;
  if (false)
    SKIP_FORK_UNDER_TSAN();
  else
    took_else = true;
  EXPECT_TRUE(took_else);
}

class PoolAcrossFork : public ::testing::TestWithParam<std::size_t> {};
INSTANTIATE_TEST_SUITE_P(Sizes, PoolAcrossFork, ::testing::Values(1, 2, 8));

TEST_P(PoolAcrossFork, StartsFreshWorkersInTheChildAndGivesTheParentsResults) {
  SKIP_FORK_UNDER_TSAN();
  const std::size_t n = GetParam();
  auto pool = std::make_unique<ThreadPool>(n);
  const double expected = tree_sum(*pool);
  // Computed in the parent, where both pools already have their workers.
  const double expected_global = tree_sum(ThreadPool::global());
  std::this_thread::sleep_for(2ms);  // some workers asleep, some perhaps not
  EXPECT_TRUE(testing_support::in_forked_child([&] {
    // Only the forking thread exists in the child: no worker of either pool came along.
    if (os_thread_count() != 1) return false;
    // Used twice: the second use finds the workers the first one started.
    if (!pool_serves(*pool, expected) || !pool_serves(*pool, expected)) return false;
    // Only this pool's fresh workers have started. The default pool starts its own only at its
    // first use in the child, just below.
    if (os_thread_count() != 1 + n) return false;
    if (!pool_serves(ThreadPool::global(), expected_global)) return false;
    // Joins only the workers started in the child; the parent's workers are never touched.
    pool.reset();  // joins the child's workers only
    return threads_back_to(1 + ThreadPool::global().num_threads());
  }));
  // The parent's pool is untouched by the child.
  EXPECT_TRUE(pool_serves(*pool, expected));
}

TEST_P(PoolAcrossFork, IsReleasedInTheChildWithoutEverBeingUsedThere) {
  SKIP_FORK_UNDER_TSAN();
  auto pool = std::make_unique<ThreadPool>(GetParam());
  pool->broadcast([](std::size_t) {});
  EXPECT_TRUE(testing_support::in_forked_child([&] {
    // A pool made before the fork and never used in the child starts no workers there, so the
    // child stays at one thread.
    pool.reset();  // nothing to join: the parent's workers are not in this process
    return os_thread_count() == 1;
  }));
  EXPECT_TRUE(testing_support::in_forked_child([] {
    // A pool made inside the child starts and stops like any other.
    ThreadPool fresh(3);  // a pool made in the child starts and stops as anywhere else
    return fresh.broadcast([](std::size_t i) { return i; }).size() == 3;
  }));
}

TEST(PoolAcrossForkHook, TheHookIsMadeAfreshForTheChildsWorkers) {
  SKIP_FORK_UNDER_TSAN();
  std::atomic<int> made{0};
  std::atomic<int> ran{0};
  ThreadPool pool(3, ThreadPool::HookMaker([&] {
    made.fetch_add(1);
    return ThreadPool::StartHook([&](std::size_t) { ran.fetch_add(1); });
  }));
  // The maker ran once at construction, and its hook ran once on each of the 3 workers.
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(testing_support::in_forked_child([&] {
    // The maker is not called at the fork, only at the child's first use of the pool.
    if (made.load() != 1) return false;  // nothing made before the child uses the pool
    pool.broadcast([](std::size_t) {});
    // That first use makes a second hook, which runs on 3 fresh workers: made 2, ran 6.
    return made.load() == 2 && ran.load() == 6;
  }));
  // The child's counts live in its own memory; the parent still sees one maker call.
  EXPECT_EQ(made.load(), 1);
}

// The fork lands at any moment of the parent's work: with jobs queued, workers stealing,
// broadcasts half done and pool locks held by threads the child will not have.
TEST(PoolAcrossForkBusy, AForkInTheMiddleOfParallelWorkLeavesTheChildAWorkingPool) {
  SKIP_FORK_UNDER_TSAN();
  // This compiler's AddressSanitizer does not hold its allocator's locks across fork(): a
  // child forked while a busy thread allocates can wait forever for a lock nobody holds.
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while other threads allocate";
  ThreadPool pool(4);
  const double expected = tree_sum(pool);
  const double expected_global = tree_sum(ThreadPool::global());
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int t = 0; t < 3; ++t) {
    // Two threads load `pool` and one loads the default pool. Each installs a broadcast with a
    // nested loop, then runs a reduction, so forks find jobs queued, steals and broadcasts in
    // flight.
    load.emplace_back([&, t] {
      while (!stop.load()) {
        ThreadPool& target = t == 2 ? ThreadPool::global() : pool;
        target.install([&] {
          target.broadcast([&](std::size_t) {
            target.parallel_for(64, [](std::size_t) {});
          });
        });
        tree_sum(target);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    // Growing delays between forks, from 300 µs upward in 150 µs steps, spread the forks over
    // different moments of the load.
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 150 * round));
    EXPECT_TRUE(testing_support::in_forked_child([&] {
      // Each child must get fully working pools, with the parent's bit-exact sums, from both the
      // busy pool and the default pool.
      return pool_serves(pool, expected) && pool_serves(ThreadPool::global(), expected_global);
    })) << "round " << round;
  }
  stop = true;
  for (auto& t : load) t.join();
}

}  // namespace
}  // namespace quivex
