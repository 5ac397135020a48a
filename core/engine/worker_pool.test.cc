#include "core/engine/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

#include "core/base/error.h"
#include "core/engine/cpu_affinity.h"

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

TEST(BuildWorkerPool, AThreadCountTooLargeToSetUpIsARuntimeError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers abort on an allocation this large instead of failing it";
#endif
  try {
    build_worker_pool(uint64_t{1} << 40, true);
    ADD_FAILURE() << "a pool of 2^40 threads was built";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Runtime);
  }
}

}  // namespace
}  // namespace quivex
