// Worker pools for the C++ tests, one per thread count, created on first use and kept for the
// whole test binary: creating threads per test would dominate the time.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "core/engine/thread_pool.h"

namespace quivex::testing_support {

/// The pool of exactly `n` workers.
inline ThreadPool& pool_of(size_t n) {
  static std::mutex guard;
  static std::map<size_t, std::unique_ptr<ThreadPool>> pools;
  const std::lock_guard<std::mutex> lock(guard);
  std::unique_ptr<ThreadPool>& pool = pools[n];
  if (!pool) pool = std::make_unique<ThreadPool>(n);
  return *pool;
}

}  // namespace quivex::testing_support
