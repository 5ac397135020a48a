// The worker pool of a numeric propagator: `n_threads` workers (the CPUs the process may
// run on when absent or 0), each pinned, when asked, to one CPU of the process's affinity
// mask (worker i to the i-th allowed CPU below 1024, wrapping round). Pinning never fails
// the build: without a usable affinity mask the workers are simply not pinned. A forked child
// that uses a pool made before the fork pins its fresh workers by its own affinity mask.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/engine/thread_pool.h"

namespace quivex {

/// Builds the pool; a thread that cannot be started raises quivex::Error (Runtime) with the
/// system's text.
std::shared_ptr<ThreadPool> build_worker_pool(std::optional<uint64_t> n_threads, bool pin_threads);

}  // namespace quivex
