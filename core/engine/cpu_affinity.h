// CPU affinity of worker threads: how many CPUs the process may run on, and pinning each
// worker of a pool to one CPU. CPU sets for pinning are read and written as fixed 1024-CPU
// masks (128 bytes), so CPU ids of 1024 and above are never used for pinning.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace quivex {

/// Number of CPUs the calling thread may run on (its affinity mask, of any width), at least
/// 1. This is the default size of a worker pool; it is not the machine's core count.
std::size_t available_cpus();

/// The CPU ids below 1024 in the calling thread's affinity mask, ascending; empty when the
/// query fails or no id below 1024 is set.
std::vector<int> allowed_cpus();

/// The CPU of each of `n_threads` workers: worker i gets the i-th allowed CPU, wrapping round
/// to the first when there are more workers than CPUs. Ids outside 0..1023 are ignored and
/// duplicates count once; the result is empty (no pinning) when no usable id remains.
std::vector<int> pinning_plan(std::size_t n_threads, const std::vector<int>& allowed_cpus);

/// A pool start hook that binds worker i to CPU plan[i mod plan length]; a failure of the
/// operating system leaves that worker unpinned. An empty plan gives an empty hook.
std::function<void(std::size_t worker_index)> pinning_hook(std::vector<int> plan);

}  // namespace quivex
