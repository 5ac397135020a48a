/*
 * Reads the calling thread's CPU affinity and turns a list of CPU ids into a pin assignment for
 * each worker, which a pool start hook then applies. available_cpus queries with dynamically sized
 * masks that grow until the kernel accepts them. allowed_cpus and pin_calling_thread both work on
 * the fixed 1024-CPU cpu_set_t. pinning_plan sorts and deduplicates the usable ids and hands them
 * out round robin. pinning_hook captures that plan by value, and each call binds the calling
 * thread to the plan entry for its index.
 */
#include "core/engine/cpu_affinity.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace quivex {

namespace {

// glibc's cpu_set_t is the 1024-CPU mask the pinning plan is defined on.
static_assert(sizeof(cpu_set_t) == 128, "cpu_set_t must be a 1024-CPU mask");
constexpr int kMaskCpus = 1024;

void pin_calling_thread(int cpu) {
  // CPU_SET on a fixed cpu_set_t cannot hold ids outside 0..1023, so such an id leaves the thread
  // unpinned.
  if (cpu < 0 || cpu >= kMaskCpus) return;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  CPU_SET(cpu, &mask);
  (void)sched_setaffinity(0, sizeof(mask), &mask);
}

}  // namespace

std::size_t available_cpus() {
  // The kernel refuses a mask narrower than its own CPU count, so widen until it fits.
  for (std::size_t n_cpus = kMaskCpus; n_cpus <= (std::size_t{1} << 20); n_cpus *= 2) {
    // The width doubles each round, 1024, 2048 and so on up to 2^20 CPUs; an allocation failure
    // falls back to hardware_concurrency.
    cpu_set_t* set = CPU_ALLOC(n_cpus);
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(n_cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      // A zero count is reported as 1 so a pool sized from it always has a worker.
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    const int err = errno;
    CPU_FREE(set);
    // Any error other than EINVAL means the width is not the problem, so widening further cannot
    // help.
    if (err != EINVAL) break;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

std::vector<int> allowed_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return cpus;
  for (int cpu = 0; cpu < kMaskCpus; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> pinning_plan(std::size_t n_threads, const std::vector<int>& allowed) {
  std::vector<int> usable;
  for (int cpu : allowed) {
    if (cpu >= 0 && cpu < kMaskCpus) usable.push_back(cpu);
  }
  std::sort(usable.begin(), usable.end());
  usable.erase(std::unique(usable.begin(), usable.end()), usable.end());
  std::vector<int> plan;
  if (usable.empty()) return plan;
  plan.reserve(n_threads);
  // For example usable {2, 3, 6, 7} with 6 threads gives 2, 3, 6, 7, 2, 3.
  for (std::size_t i = 0; i < n_threads; ++i) plan.push_back(usable[i % usable.size()]);
  return plan;
}

std::function<void(std::size_t)> pinning_hook(std::vector<int> plan) {
  if (plan.empty()) return {};
  return [plan = std::move(plan)](std::size_t worker_index) {
    // The modulo keeps an index past the plan's end in range by wrapping it.
    pin_calling_thread(plan[worker_index % plan.size()]);
  };
}

}  // namespace quivex
