#include "core/engine/worker_pool.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/engine/cpu_affinity.h"

namespace quivex {

std::shared_ptr<ThreadPool> build_worker_pool(std::optional<uint64_t> n_threads,
                                              bool pin_threads) {
  const size_t size = n_threads && *n_threads != 0 ? static_cast<size_t>(*n_threads)
                                                   : available_cpus();
  // A thread count too large to set up surfaces as the pool's own error, not as a memory
  // or internal failure.
  try {
    if (!pin_threads) return std::make_shared<ThreadPool>(size);
    // The plan is read on the thread that starts the workers: at construction, and again in
    // a forked child, whose CPU set may differ. The allowed CPUs are distinct ids below
    // 1024, so a plan as long as that list (or the pool, if smaller) gives, wrapped round by
    // the hook, the CPU of every worker without holding one entry per worker.
    return std::make_shared<ThreadPool>(size, ThreadPool::HookMaker([size] {
      const std::vector<int> cpus = allowed_cpus();
      return pinning_hook(pinning_plan(std::min(size, cpus.size()), cpus));
    }));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw Error(ErrorKind::Runtime,
              "cannot build a worker pool of " + std::to_string(size) + " threads: out of memory");
}

}  // namespace quivex
