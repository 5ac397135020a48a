#include "core/engine/cpu_affinity.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/engine/thread_pool.h"

namespace quivex {
namespace {

// The affinity of the calling thread, read independently of the code under test.
std::vector<int> own_affinity() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  }
  return cpus;
}

bool set_own_affinity(const std::vector<int>& cpus) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int c : cpus) CPU_SET(c, &mask);
  return sched_setaffinity(0, sizeof(mask), &mask) == 0;
}

struct PlanCase {
  std::vector<int> allowed;
  std::size_t n_threads;
  std::vector<int> plan;
};

class PinningPlan : public ::testing::TestWithParam<PlanCase> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, PinningPlan,
    ::testing::Values(PlanCase{{2, 3, 6, 7}, 6, {2, 3, 6, 7, 2, 3}},  // workers wrap round
                      PlanCase{{2, 3, 6, 7}, 2, {2, 3}},
                      PlanCase{{7, 3, 3, 2}, 4, {2, 3, 7, 2}},  // ascending, each CPU once
                      PlanCase{{-1, 1024, 5000, 5}, 3, {5, 5, 5}},  // ids outside the mask dropped
                      PlanCase{{0, 1023}, 3, {0, 1023, 0}},
                      PlanCase{{1024, 4096}, 2, {}},  // nothing usable: no pinning
                      PlanCase{{}, 4, {}}, PlanCase{{1, 2}, 0, {}}));

TEST_P(PinningPlan, GivesEachWorkerItsCpu) {
  EXPECT_EQ(pinning_plan(GetParam().n_threads, GetParam().allowed), GetParam().plan);
}

TEST(CpuAffinity, ReadsTheCallingThreadsMask) {
  const std::vector<int> mine = own_affinity();
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(allowed_cpus(), mine);
  EXPECT_EQ(available_cpus(), mine.size());

  // A thread restricted to a subset sees only that subset.
  std::vector<int> subset(mine.begin(), mine.begin() + std::min<std::size_t>(2, mine.size()));
  std::thread([&] {
    ASSERT_TRUE(set_own_affinity(subset));
    EXPECT_EQ(allowed_cpus(), subset);
    EXPECT_EQ(available_cpus(), subset.size());
    EXPECT_EQ(ThreadPool().num_threads(), subset.size());
  }).join();
}

TEST(CpuAffinity, PinningHookBindsEachWorkerToItsPlannedCpu) {
  const std::vector<int> allowed = allowed_cpus();
  ASSERT_FALSE(allowed.empty());
  const std::size_t n = allowed.size() + 1;  // one worker more than CPUs: wraps round
  const std::vector<int> plan = pinning_plan(n, allowed);
  ThreadPool pool(n, pinning_hook(plan));
  const auto masks = pool.broadcast([](std::size_t) { return own_affinity(); });
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(masks[i], std::vector<int>{plan[i]}) << "worker " << i;
  }
  EXPECT_EQ(masks[n - 1], std::vector<int>{allowed[0]});
  EXPECT_EQ(own_affinity(), allowed) << "pinning workers must not change the caller";
}

TEST(CpuAffinity, UnusablePlansLeaveWorkersUnpinned) {
  EXPECT_FALSE(static_cast<bool>(pinning_hook({})));
  const std::vector<int> allowed = allowed_cpus();
  // A CPU that is not ours: the kernel refuses it and the worker keeps its mask.
  int foreign = -1;
  for (int c = 1023; c >= 0 && foreign < 0; --c) {
    if (std::find(allowed.begin(), allowed.end(), c) == allowed.end()) foreign = c;
  }
  ASSERT_GE(foreign, 0);
  ThreadPool pool(2, pinning_hook({foreign}));
  const auto masks = pool.broadcast([](std::size_t) { return own_affinity(); });
  for (const auto& m : masks) EXPECT_EQ(m, allowed);
}

}  // namespace
}  // namespace quivex
