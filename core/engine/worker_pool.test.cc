#include "core/engine/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/error.h"
#include "core/base/sanitizers.h"
#include "core/engine/cpu_affinity.h"
#include "tests/cpp/child_process.h"

namespace quivex {
namespace {

std::vector<int> thread_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  EXPECT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  }
  return cpus;
}

// Each worker's own affinity mask, by worker index.
std::vector<std::vector<int>> worker_cpus(ThreadPool& pool) {
  return pool.broadcast([](size_t) { return thread_cpus(); });
}

// Restricts the calling thread (and so the pools it builds) to `cpus` for one scope.
class AffinityScope {
 public:
  explicit AffinityScope(const std::vector<int>& cpus) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (int c : cpus) CPU_SET(c, &mask);
    ok_ = sched_setaffinity(0, sizeof mask, &mask) == 0;
  }
  ~AffinityScope() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(BuildWorkerPool, AbsentOrZeroThreadsGiveOnePerAvailableCpu) {
  EXPECT_EQ(build_worker_pool(std::nullopt, false)->num_threads(), available_cpus());
  EXPECT_EQ(build_worker_pool(0, false)->num_threads(), available_cpus());
  EXPECT_EQ(build_worker_pool(3, false)->num_threads(), 3u);
}

// Worker i is pinned to the i-th allowed CPU, wrapping round when there are more workers.
TEST(BuildWorkerPool, PinsWorkersToTheAllowedCpusInTurn) {
  const std::vector<int> all = thread_cpus();
  if (all.size() < 2) GTEST_SKIP() << "needs at least two CPUs";
  std::vector<int> allowed;  // every other CPU, so the ids are not simply 0, 1, 2, ...
  for (size_t i = 1; i < all.size(); i += 2) allowed.push_back(all[i]);
  AffinityScope scope(allowed);
  ASSERT_TRUE(scope.ok());

  const size_t n = allowed.size() + 2;
  auto pool = build_worker_pool(n, true);
  const auto got = worker_cpus(*pool);
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i], std::vector<int>{allowed[i % allowed.size()]}) << "worker " << i;
  }
}

TEST(BuildWorkerPool, WithoutPinningWorkersKeepTheProcessAffinity) {
  const std::vector<int> all = thread_cpus();
  auto pool = build_worker_pool(2, false);
  for (const auto& cpus : worker_cpus(*pool)) EXPECT_EQ(cpus, all);
}

// Fails at the first thread the system refuses (here: no room for its stack), with the
// system's text, having set up nothing per worker beyond the threads started; the pinning
// plan does not grow with the pool either.
TEST(BuildWorkerPoolDeathTest, AThreadCountTooLargeToStartIsTheSystemsRuntimeError) {
  if (kAddressSanitizer || kThreadSanitizer) GTEST_SKIP() << "sanitizers reserve the address space this test caps";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    if (!testing_support::cap_address_space(size_t{200} << 20)) _exit(4);
    const long rss_before = testing_support::status_kib("VmHWM");
    for (bool pin : {true, false}) {
      try {
        build_worker_pool(uint64_t{1} << 40, pin);
        _exit(5);
      } catch (const Error& e) {
        const std::string msg = e.what();
        if (e.kind() != ErrorKind::Runtime || (msg != std::generic_category().message(EAGAIN) &&
                                               msg != std::generic_category().message(ENOMEM))) {
          std::fprintf(stderr, "wrong error: %s\n", msg.c_str());
          _exit(6);
        }
      }
    }
    const long grown_kib = testing_support::status_kib("VmHWM") - rss_before;
    if (grown_kib > 16 * 1024) {
      std::fprintf(stderr, "peak resident memory grew by %ld KiB\n", grown_kib);
      _exit(7);
    }
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A forked child reads its pinning plan afresh when it first uses a pool made before the
// fork: here the child has narrowed its CPU set to two CPUs.
TEST(BuildWorkerPool, AForkedChildPinsByItsOwnCpuSet) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer stops a child that starts threads";
  const std::vector<int> all = thread_cpus();
  if (all.size() < 3) GTEST_SKIP() << "needs at least three CPUs";
  auto pool = build_worker_pool(5, true);
  const std::vector<int> narrowed{all[all.size() - 2], all[all.size() - 1]};
  EXPECT_TRUE(testing_support::in_forked_child([&] {
    AffinityScope scope(narrowed);
    if (!scope.ok()) return false;
    const auto got = worker_cpus(*pool);
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != std::vector<int>{narrowed[i % 2]}) {
        std::fprintf(stderr, "worker %zu not on CPU %d\n", i, narrowed[i % 2]);
        return false;
      }
    }
    return got.size() == 5;
  }));
  // The parent's workers keep the plan they started with.
  const auto got = worker_cpus(*pool);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::vector<int>{all[i % all.size()]});
}

}  // namespace
}  // namespace quivex
