/*
 * Builds a shared worker pool sized by the requested thread count, installing a CPU-pinning start
 * hook only when pinning is asked for.
 */
#include "core/engine/run_config.h"

#include "core/engine/cpu_affinity.h"

namespace quivex {

std::shared_ptr<ThreadPool> build_worker_pool(std::optional<uint64_t> n_threads,
                                              bool pin_threads) {
  // A missing count or a count of 0 falls back to available_cpus().
  const size_t size = n_threads && *n_threads != 0 ? static_cast<size_t>(*n_threads)
                                                   : available_cpus();
  ThreadPool::StartHook hook;
  if (pin_threads) hook = pinning_hook(pinning_plan(size, allowed_cpus()));
  return std::make_shared<ThreadPool>(size, std::move(hook));
}

}  // namespace quivex
