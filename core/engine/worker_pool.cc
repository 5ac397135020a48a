#include "core/engine/worker_pool.h"

#include <new>
#include <stdexcept>
#include <string>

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
    ThreadPool::StartHook hook;
    if (pin_threads) hook = pinning_hook(pinning_plan(size, allowed_cpus()));
    return std::make_shared<ThreadPool>(size, std::move(hook));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw Error(ErrorKind::Runtime,
              "cannot build a worker pool of " + std::to_string(size) + " threads: out of memory");
}

}  // namespace quivex
