// ThreadPool: a fixed set of worker threads, numbered 0 .. num_threads() - 1, with
// work-stealing fork-join. Each worker owns a deque of forked jobs that idle workers steal
// from, and an inbox of broadcast shares meant for it alone; one broadcast at a time is
// instead published to all workers through a pool-wide slot. Jobs from threads outside the
// pool enter through one shared queue. Jobs live in the stack frame of the thread that waits
// for them, so forking, broadcasting and installing allocate nothing per task.
//
// Which thread runs what:
//  - Every operation runs on the pool's workers. Called from a worker of this pool it starts
//    right there; called from any other thread it is first handed to the pool as one job
//    (`install`), so inside every task `current_pool()` is this pool.
//  - A thread that waits keeps working: a worker waiting for its forked jobs, its broadcast
//    or an install on another pool runs its own broadcast shares and pending jobs and steals
//    from its pool meanwhile, so nested and concurrent use cannot deadlock. A plain thread
//    spins for a few microseconds and then blocks (the pool knows nothing of Python;
//    callers release the interpreter lock first).
//  - A pool of one thread runs parallel iteration as a plain loop on its worker.
//
// Errors: a task's exception (any type) is carried back to the thread that started the
// operation and rethrown there, after every task of the operation that had started has
// finished. Parallel iteration hands out no further work after the first failure and rethrows
// that first exception; a broadcast lets every worker finish its share and rethrows the
// exception of the lowest failing worker index.
//
// Idle workers spin for up to 150 microseconds (20 in a pool with more workers than CPUs)
// before they sleep, so back-to-back parallel phases find them awake; a sleeping worker is
// woken through a futex, which costs tens of microseconds. They never yield the CPU. On a
// CPU shared with other busy threads a worker does not spin on once it has been
// descheduled, and it runs with the scheduler's shortest time slice, so that when woken it
// takes the CPU back at once instead of waiting out another thread's slice.
//
// fork(): the child has none of the parent's worker threads. A pool made before the fork
// starts fresh workers (with a start hook made afresh) the first time the child uses it, and
// its destruction in the child joins nothing; what the parent's workers left behind is
// never touched again, whatever state or lock they held at the fork.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quivex {

class ThreadPool;

namespace pool_detail {

struct Worker;
class PoolCore;
struct Blocker;

// A unit of work that one thread hands to another; it lives in the waiting thread's frame.
struct Job {
  explicit Job(void (*run)(Job*) noexcept) : execute(run) {}
  void (*execute)(Job*) noexcept;
  Job* next = nullptr;  // link in the pool's queue of jobs from outside
};

// Completion of work done by other threads: counts down from the number of pieces, and the
// last piece signals the waiter (a worker of this or another pool, or a blocked plain
// thread). Nothing of the latch is touched after that signal, so the waiter may return
// and drop the frame holding it at once.
class Latch {
 public:
  explicit Latch(std::size_t pieces) noexcept : pending_(pieces) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() noexcept;
  bool done() const noexcept { return done_.load(std::memory_order_acquire) != 0; }

 private:
  friend class PoolCore;
  friend class quivex::ThreadPool;
  enum class Waiter : std::uint8_t { SamePool, OtherPool, Blocking };

  std::atomic<std::size_t> pending_;
  std::atomic<std::uint32_t> done_{0};
  Waiter waiter_ = Waiter::SamePool;
  Worker* owner_ = nullptr;     // the waiting worker (SamePool, OtherPool)
  Blocker* blocker_ = nullptr;  // mutex and condition of a blocked or foreign waiter
};

// Stands in for the results of a task or broadcast that returns nothing.
struct NoResult {
  NoResult() = default;
  explicit NoResult(std::size_t) {}
};

// A job that calls `fn` once and keeps its result or exception.
template <class F, class R>
struct TaskJob final : Job {
  explicit TaskJob(F& f) noexcept : Job(&run), fn(&f), latch(1) {}

  static void run(Job* job) noexcept {
    auto* self = static_cast<TaskJob*>(job);
    try {
      if constexpr (std::is_void_v<R>) {
        (*self->fn)();
      } else {
        self->value.emplace((*self->fn)());
      }
    } catch (...) {
      self->error = std::current_exception();
    }
    self->latch.count_down();  // last touch: the waiter may drop this job now
  }

  F* fn;
  Latch latch;
  std::exception_ptr error;
  [[no_unique_address]] std::conditional_t<std::is_void_v<R>, NoResult, std::optional<R>> value;
};

// Results of n tasks that finish in any order, read back in index order.
template <class R>
class OrderedResults {
  // vector<bool> packs bits, so concurrent writes to neighbours would race.
  static constexpr bool kDirect = std::is_default_constructible_v<R> &&
                                  std::is_move_assignable_v<R> && !std::is_same_v<R, bool>;

 public:
  explicit OrderedResults(std::size_t n) : slots_(n) {}
  void set(std::size_t i, R&& value) {
    if constexpr (kDirect) {
      slots_[i] = std::move(value);
    } else {
      slots_[i].emplace(std::move(value));
    }
  }
  std::vector<R> take() {
    if constexpr (kDirect) {
      return std::move(slots_);
    } else {
      std::vector<R> out;
      out.reserve(slots_.size());
      for (auto& slot : slots_) out.push_back(std::move(*slot));
      return out;
    }
  }

 private:
  std::vector<std::conditional_t<kDirect, R, std::optional<R>>> slots_;
};

// The shared state of one broadcast: every worker runs `run_share` with its own index.
struct BroadcastBase {
  BroadcastBase(void (*share)(BroadcastBase*, std::size_t) noexcept, std::size_t n) noexcept
      : run_share(share), latch(n) {}
  void record_failure(std::size_t index, std::exception_ptr error) noexcept;
  void rethrow_failure();  // the failure of the lowest failing index, if any

  void (*run_share)(BroadcastBase*, std::size_t) noexcept;
  Latch latch;
  std::mutex failure_mutex;
  std::size_t failed_index = std::numeric_limits<std::size_t>::max();
  std::exception_ptr failure;
};

template <class F, class R>
struct BroadcastJob final : BroadcastBase {
  BroadcastJob(F& f, std::size_t n) : BroadcastBase(&share, n), fn(&f), results(n) {}

  static void share(BroadcastBase* base, std::size_t index) noexcept {
    auto* self = static_cast<BroadcastJob*>(base);
    try {
      if constexpr (std::is_void_v<R>) {
        (*self->fn)(index);
      } else {
        self->results.set(index, (*self->fn)(index));
      }
    } catch (...) {
      self->record_failure(index, std::current_exception());
    }
    self->latch.count_down();  // last touch
  }

  F* fn;
  [[no_unique_address]] std::conditional_t<std::is_void_v<R>, NoResult, OrderedResults<R>> results;
};

// The failure state of one parallel iteration: the first exception, and a flag that makes
// pieces not yet started return at once.
class Stop {
 public:
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }
  void fail(std::exception_ptr error) noexcept;
  void rethrow_if_failed();

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::exception_ptr first_;
};

Worker* current_worker() noexcept;

template <class F>
using ShareResult = std::invoke_result_t<F&, std::size_t>;
template <class F>
using BroadcastResult =
    std::conditional_t<std::is_void_v<ShareResult<F>>, void, std::vector<ShareResult<F>>>;

}  // namespace pool_detail

/// Its operations may be called from any thread, concurrently and nested; it must outlive
/// every operation started on it.
class ThreadPool {
 public:
  /// Runs on each worker thread as it starts, with the worker's index.
  using StartHook = std::function<void(std::size_t worker_index)>;
  /// Makes the start hook of a set of workers, on the thread that starts them: once at
  /// construction, and again in a forked child that uses a pool made before the fork.
  using HookMaker = std::function<StartHook()>;

  /// Starts `n_threads` workers (0: one per CPU the process may run on) and returns once
  /// every worker has run `hook`. Each worker's record is made as its thread starts, so an
  /// absurd size costs no more than the threads the system lets start. A worker thread that
  /// cannot be started gives a quivex::Error of kind Runtime carrying the operating
  /// system's message; an exception from the hook is rethrown. Either way the workers
  /// already started are stopped again.
  explicit ThreadPool(std::size_t n_threads = 0, StartHook hook = {});
  /// The same, with the hook from `make_hook` (an empty result: no hook).
  ThreadPool(std::size_t n_threads, HookMaker make_hook);
  /// Finishes every job already handed to the pool, then stops and joins the workers.
  /// Must not be called from one of the pool's own workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t num_threads() const noexcept { return num_threads_; }

  /// The process-wide default pool (one worker per available CPU, no start hook), created on
  /// first use and never destroyed.
  static ThreadPool& global();

  /// Runs job() on a worker of this pool and returns its result (by value). From a worker of
  /// this pool it runs inline; from a worker of another pool that worker keeps working for
  /// its own pool while it waits; any other thread blocks.
  template <class F>
  auto install(F&& job) -> std::invoke_result_t<F&>;

  /// f(i) runs exactly once on every worker i, the calling worker under its own index.
  /// Returns when all have finished: nothing for a void f, otherwise the results in index
  /// order. Every share runs even when another fails.
  template <class F>
  auto broadcast(F&& f) -> pool_detail::BroadcastResult<F>;

  /// Runs a() and b(), possibly in parallel, and returns when both are done. b() is skipped
  /// when a() throws before another worker has taken b.
  template <class A, class B>
  void join(A&& a, B&& b);

  /// f(i) for every i in [0, n), in any order and on any worker; the range is split in halves,
  /// further where idle workers steal pieces.
  template <class F>
  void parallel_for(std::size_t n, F&& f);

  /// f(begin, end) for the consecutive chunks [k·chunk, min((k+1)·chunk, n)) of [0, n), in
  /// parallel like parallel_for over the chunk indices; a chunk of 0 counts as 1.
  template <class F>
  void parallel_for_chunks(std::size_t n, std::size_t chunk, F&& f);

  /// The values f(0) .. f(n-1) in index order, computed in parallel.
  template <class F>
  auto parallel_map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>>;

  /// combine over map(0) .. map(n-1) on a fixed tree: [b, e) longer than `grain` is cut at
  /// b + (e-b)/2 and gives combine(left, right); a piece of at most `grain` items folds
  /// acc = combine(acc, map(i)) in index order from `identity`. The tree depends only on n
  /// and grain, never on timing, so floating-point results are reproducible bit for bit.
  /// grain 0 picks one from n and the pool's size (about four pieces per worker), which
  /// still gives single items whenever n is at most four times the thread count.
  template <class T, class M, class C>
  T parallel_reduce(std::size_t n, T identity, M&& map, C&& combine, std::size_t grain = 0);

 private:
  friend class pool_detail::PoolCore;

  pool_detail::Worker* own_worker() const noexcept;
  // The core whose workers serve this process; in a forked child, a fresh one the first time.
  pool_detail::PoolCore& live_core();
  pool_detail::PoolCore& restart_after_fork();
  // Makes the start hook and starts a core of num_threads_ workers with it as core_.
  void start_core();
  // Pushes a forked job on the worker's deque, its latch set to wake that worker; false
  // when the deque is full.
  bool push_local(pool_detail::Worker* w, pool_detail::Job* job,
                  pool_detail::Latch& latch) noexcept;
  // Gets a pushed job back from the worker's deque (true: the caller runs it inline) or, if
  // it was stolen, works until its latch is done (false).
  bool take_back_or_wait(pool_detail::Worker* w, pool_detail::Job* job,
                         pool_detail::Latch& latch) noexcept;
  // Queues a job from a thread outside this pool and waits for it.
  void run_from_outside(pool_detail::Job& job, pool_detail::Latch& latch);
  // Hands the shares to the other workers, runs the caller's own and waits for the rest.
  void run_broadcast(pool_detail::Worker* self, pool_detail::BroadcastBase& job) noexcept;

  template <class A, class B>
  void fork(pool_detail::Worker* w, A& a, B& b);
  template <class F>
  void for_range(pool_detail::Worker* w, F& f, pool_detail::Stop& stop, std::size_t begin,
                 std::size_t end, std::size_t splits, bool migrated);
  template <class T, class M, class C>
  T reduce_range(pool_detail::Worker* w, const T& identity, M& map, C& combine,
                 pool_detail::Stop& stop, std::size_t begin, std::size_t end, std::size_t grain);

  std::size_t num_threads_ = 0;
  HookMaker make_hook_;
  // The fork generation (see thread_pool.cc) in which core_'s workers were started.
  std::atomic<std::uint64_t> generation_{0};
  std::unique_ptr<pool_detail::PoolCore> core_;
};

/// The pool of the calling worker, else the process-wide default pool.
ThreadPool& current_pool();
/// current_pool().num_threads().
std::size_t current_num_threads();
/// The calling thread's index in its own pool; none on a thread that is no pool's worker.
std::optional<std::size_t> current_worker_index();

// ---------------------------------------------------------------------------------------
// Implementation of the templates

template <class F>
auto ThreadPool::install(F&& job) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "install returns values; return a pointer instead");
  if (own_worker()) return job();
  pool_detail::TaskJob<std::remove_reference_t<F>, R> task(job);
  run_from_outside(task, task.latch);
  if (task.error) std::rethrow_exception(task.error);
  if constexpr (!std::is_void_v<R>) return std::move(*task.value);
}

template <class F>
auto ThreadPool::broadcast(F&& f) -> pool_detail::BroadcastResult<F> {
  using R = std::invoke_result_t<F&, std::size_t>;
  pool_detail::Worker* self = own_worker();
  if (!self) return install([&] { return broadcast(f); });
  pool_detail::BroadcastJob<std::remove_reference_t<F>, R> job(f, num_threads_);
  run_broadcast(self, job);
  job.rethrow_failure();
  if constexpr (!std::is_void_v<R>) return job.results.take();
}

template <class A, class B>
void ThreadPool::fork(pool_detail::Worker* w, A& a, B& b) {
  if (num_threads_ == 1) {
    a();
    b();
    return;
  }
  pool_detail::TaskJob<B, void> job_b(b);
  if (!push_local(w, &job_b, job_b.latch)) {  // deque full: no parallelism left to gain here
    a();
    b();
    return;
  }
  std::exception_ptr error_a;
  try {
    a();
  } catch (...) {
    error_a = std::current_exception();
  }
  if (take_back_or_wait(w, &job_b, job_b.latch)) {
    if (!error_a) b();
  } else if (job_b.error && !error_a) {
    std::rethrow_exception(job_b.error);
  }
  if (error_a) std::rethrow_exception(error_a);
}

template <class A, class B>
void ThreadPool::join(A&& a, B&& b) {
  pool_detail::Worker* w = own_worker();
  if (!w) return install([&] { join(a, b); });
  fork(w, a, b);
}

template <class F>
void ThreadPool::for_range(pool_detail::Worker* w, F& f, pool_detail::Stop& stop,
                           std::size_t begin, std::size_t end, std::size_t splits,
                           bool migrated) {
  if (stop.stopped()) return;
  // Split in halves while the split budget lasts; a piece that was stolen renews it, so
  // work spreads to wherever idle workers are.
  bool split = false;
  if (end - begin >= 2) {
    if (migrated) {
      splits = std::max(num_threads_, splits / 2);
      split = true;
    } else if (splits > 0) {
      splits /= 2;
      split = true;
    }
  }
  if (split) {
    const std::size_t mid = begin + (end - begin) / 2;
    auto left = [&] { for_range(w, f, stop, begin, mid, splits, false); };
    auto right = [&, w] {
      pool_detail::Worker* here = pool_detail::current_worker();
      for_range(here, f, stop, mid, end, splits, here != w);
    };
    fork(w, left, right);
    return;
  }
  try {
    for (std::size_t i = begin; i < end && !stop.stopped(); ++i) f(i);
  } catch (...) {
    stop.fail(std::current_exception());
  }
}

template <class F>
void ThreadPool::parallel_for(std::size_t n, F&& f) {
  if (n == 0) return;
  pool_detail::Worker* w = own_worker();
  if (!w) return install([&] { parallel_for(n, f); });
  if (n == 1 || num_threads_ == 1) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  pool_detail::Stop stop;
  for_range(w, f, stop, 0, n, num_threads_, false);
  stop.rethrow_if_failed();
}

template <class F>
void ThreadPool::parallel_for_chunks(std::size_t n, std::size_t chunk, F&& f) {
  if (chunk == 0) chunk = 1;
  const std::size_t n_chunks = n / chunk + (n % chunk != 0);
  parallel_for(n_chunks, [&](std::size_t k) {
    const std::size_t begin = k * chunk;
    f(begin, begin + std::min(chunk, n - begin));
  });
}

template <class F>
auto ThreadPool::parallel_map(std::size_t n, F&& f)
    -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  pool_detail::OrderedResults<R> out(n);
  parallel_for(n, [&](std::size_t i) { out.set(i, f(i)); });
  return out.take();
}

template <class T, class M, class C>
T ThreadPool::reduce_range(pool_detail::Worker* w, const T& identity, M& map, C& combine,
                           pool_detail::Stop& stop, std::size_t begin, std::size_t end,
                           std::size_t grain) {
  if (stop.stopped()) return identity;
  try {
    if (end - begin <= grain) {
      T acc = identity;
      for (std::size_t i = begin; i < end; ++i) acc = combine(std::move(acc), map(i));
      return acc;
    }
    const std::size_t mid = begin + (end - begin) / 2;
    std::optional<T> left, right;
    auto do_left = [&] {
      left.emplace(reduce_range(w, identity, map, combine, stop, begin, mid, grain));
    };
    auto do_right = [&] {
      right.emplace(reduce_range(pool_detail::current_worker(), identity, map, combine, stop,
                                 mid, end, grain));
    };
    fork(w, do_left, do_right);
    if (stop.stopped()) return identity;
    return combine(std::move(*left), std::move(*right));
  } catch (...) {
    stop.fail(std::current_exception());
    return identity;
  }
}

template <class T, class M, class C>
T ThreadPool::parallel_reduce(std::size_t n, T identity, M&& map, C&& combine,
                              std::size_t grain) {
  pool_detail::Worker* w = own_worker();
  if (!w) return install([&] { return parallel_reduce(n, identity, map, combine, grain); });
  if (grain == 0) {
    const std::size_t pieces = 4 * num_threads_;
    grain = std::max<std::size_t>(1, n / pieces + (n % pieces != 0));
  }
  pool_detail::Stop stop;
  T result = reduce_range(w, identity, map, combine, stop, 0, n, grain);
  stop.rethrow_if_failed();
  return result;
}

}  // namespace quivex
