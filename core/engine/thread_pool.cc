#include "core/engine/thread_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/base/error.h"
#include "core/engine/cpu_affinity.h"

namespace quivex {
namespace pool_detail {

namespace {

constexpr std::uint32_t kAwake = 0;
constexpr std::uint32_t kSleeping = 1;

// Idle workers spin, then sleep. Parallel phases of one run follow each other within
// microseconds, so a worker that has just finished a task is still spinning when the next
// phase starts; a pool that has nothing to do goes to sleep within a fraction of a ms.
// They never yield: beside a busy thread, a yield hands it the CPU for a whole time slice
// (milliseconds), and every phase of the run waits for the worker that yielded.
constexpr auto kSpinFor = std::chrono::microseconds(150);
// A pool with more workers than CPUs has workers waiting for the CPU a spinning sibling
// holds (the scheduler lets that one run on until it sleeps or the next tick): it spins
// only briefly.
constexpr auto kOversubscribedSpinFor = std::chrono::microseconds(20);
// A spinning worker whose clock jumps by this much was descheduled: something else wants
// its CPU, and spinning on would only spend the share of it the scheduler grants. It sleeps
// at once instead, and the wake-up for the next piece of work gets the CPU back.
constexpr auto kDescheduledAfter = std::chrono::microseconds(50);
// The time slice (ns) workers ask of the kernel's fair scheduler, its shortest: a woken
// worker then preempts a thread that has used its CPU for longer, instead of waiting out
// that thread's slice of milliseconds, and a worker and a busy thread sharing a CPU take
// turns in steps this short. Kernels without custom slices ignore it.
constexpr std::uint64_t kWorkerSliceNs = 100'000;
// A thread outside the pool that waits for a job spins only briefly before it blocks.
constexpr auto kCallerSpinFor = std::chrono::microseconds(10);

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit integers");

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
          nullptr, nullptr, 0);
}

// The kernel's struct sched_attr (its second version, 56 bytes), declared here because the
// system headers that define it clash with <sched.h>.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};
static_assert(sizeof(SchedAttr) == 56);

// Asks for the short worker slice, keeping the thread's policy, nice value and flags; only
// under the fair scheduler's policies (normal, batch, idle). Any failure leaves it as it was.
void ask_for_short_slice() noexcept {
  constexpr std::uint32_t kNormal = 0, kBatch = 3, kIdle = 5;
  SchedAttr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
  if (attr.sched_policy != kNormal && attr.sched_policy != kBatch && attr.sched_policy != kIdle) {
    return;
  }
  attr.size = sizeof attr;
  attr.sched_runtime = kWorkerSliceNs;
  (void)syscall(SYS_sched_setattr, 0, &attr, 0);
}

void futex_wake(std::atomic<std::uint32_t>* word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

thread_local Worker* tl_worker = nullptr;

// fork() leaves the child with none of the parent's worker threads. Every child counts this
// up before fork() returns in it, so a core whose workers were started under another count
// has no threads in this process.
std::atomic<std::uint64_t> fork_generation{0};
// Held across fork(), so that a child never inherits a core half started; also guards the
// creation of the default pool and the list of abandoned cores.
std::mutex restart_mutex;
// Cores left behind by a fork: their records may be in any state and their locks held by
// threads that no longer exist, so they are kept (and stay reachable) but never touched.
std::vector<PoolCore*>* abandoned_cores = nullptr;

void lock_for_fork() noexcept { restart_mutex.lock(); }
void unlock_in_parent() noexcept { restart_mutex.unlock(); }
void unlock_in_child() noexcept {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
  restart_mutex.unlock();
}

void watch_forks() noexcept {
  static const bool registered =
      pthread_atfork(&lock_for_fork, &unlock_in_parent, &unlock_in_child) == 0;
  (void)registered;
}

// With restart_mutex held.
void abandon_locked(PoolCore* core) {
  if (!core) return;
  if (!abandoned_cores) abandoned_cores = new std::vector<PoolCore*>();
  abandoned_cores->push_back(core);
}

void abandon(PoolCore* core) {
  std::lock_guard<std::mutex> lock(restart_mutex);
  abandon_locked(core);
}

}  // namespace

// The mutex and condition of a waiter that is not a worker of the pool doing the work.
struct Blocker {
  std::mutex mutex;
  std::condition_variable cv;
};

// Chase-Lev work-stealing deque of fixed capacity: the owner pushes and pops at the bottom,
// thieves take from the top. Slots hold pointers, so every access is a plain atomic word.
class Deque {
 public:
  static constexpr std::int64_t kCapacity = 256;  // far deeper than any fork nesting

  Deque() : slots_(new std::atomic<Job*>[kCapacity]) {
    for (std::int64_t i = 0; i < kCapacity; ++i) {
      slots_[i].store(nullptr, std::memory_order_relaxed);
    }
  }

  bool push(Job* job) noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    if (b - t >= kCapacity) return false;
    slots_[b & kMask].store(job, std::memory_order_relaxed);
    // Sequentially consistent: the job must be visible before the pusher looks for sleepers.
    bottom_.store(b + 1, std::memory_order_seq_cst);
    return true;
  }

  Job* pop() noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_release);
      return nullptr;
    }
    Job* job = slots_[b & kMask].load(std::memory_order_relaxed);
    if (t == b) {  // the last job: race the thieves for it
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
        job = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_release);
    }
    return job;
  }

  Job* steal() noexcept {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return nullptr;
    Job* job = slots_[t & kMask].load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
      return nullptr;
    }
    return job;
  }

  bool looks_empty() const noexcept {
    return top_.load(std::memory_order_seq_cst) >= bottom_.load(std::memory_order_seq_cst);
  }

 private:
  static constexpr std::int64_t kMask = kCapacity - 1;
  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  std::unique_ptr<std::atomic<Job*>[]> slots_;
};

// Broadcast shares waiting for one worker, in arrival order.
class Inbox {
 public:
  Inbox() : ring_(16) {}

  void put(BroadcastBase* job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == ring_.size()) grow();
    ring_[(head_ + count_) & (ring_.size() - 1)] = job;
    ++count_;
    pending_.fetch_add(1, std::memory_order_seq_cst);
  }

  BroadcastBase* take() noexcept {
    if (pending_.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return nullptr;
    BroadcastBase* job = ring_[head_];
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    pending_.fetch_sub(1, std::memory_order_relaxed);
    return job;
  }

  bool has_pending() const noexcept { return pending_.load(std::memory_order_seq_cst) != 0; }

 private:
  void grow() {
    std::vector<BroadcastBase*> bigger(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    ring_.swap(bigger);
    head_ = 0;
  }

  std::mutex mutex_;
  std::vector<BroadcastBase*> ring_;  // power-of-two size
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::uint32_t> pending_{0};
};

// Jobs handed to the pool from outside, first in first out; linked through Job::next.
class Injector {
 public:
  void push(Job* job) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    job->next = nullptr;
    if (tail_) {
      tail_->next = job;
    } else {
      head_ = job;
    }
    tail_ = job;
    size_.fetch_add(1, std::memory_order_seq_cst);
  }

  Job* pop() noexcept {
    if (size_.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    Job* job = head_;
    if (!job) return nullptr;
    head_ = job->next;
    if (!head_) tail_ = nullptr;
    size_.fetch_sub(1, std::memory_order_relaxed);
    return job;
  }

  bool has_pending() const noexcept { return size_.load(std::memory_order_seq_cst) != 0; }

 private:
  std::mutex mutex_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  std::atomic<std::size_t> size_{0};
};

struct alignas(64) Worker {
  Worker(PoolCore* c, std::size_t i)
      : core(c), index(i), seed(static_cast<std::uint32_t>(i) * 2654435761u + 1) {}

  std::uint32_t next_random() noexcept {  // xorshift32, for the choice of steal victims
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  }

  PoolCore* const core;
  const std::size_t index;
  Deque deque;
  Inbox inbox;
  std::uint64_t seen_broadcast = 0;  // the last pool-wide broadcast whose share it has taken
  alignas(64) std::atomic<std::uint32_t> sleep_state{kAwake};
  std::uint32_t seed;
  std::thread thread;
};

class PoolCore {
 public:
  PoolCore(ThreadPool* p, std::size_t n, ThreadPool::StartHook h)
      : pool(p),
        n_threads(n),
        spin_for(n > available_cpus() ? kOversubscribedSpinFor : kSpinFor),
        hook(std::move(h)) {}

  ~PoolCore() { stop(); }

  // Each worker's record is made just before its thread starts, so a thread count the system
  // cannot start fails at the first thread refused, having cost only the threads before it.
  // The workers wait until all are there: before that, `workers` still grows.
  void start() {
    try {
      for (std::size_t i = 0; i < n_threads; ++i) {
        workers.push_back(std::make_unique<Worker>(this, i));
        Worker* w = workers.back().get();
        w->thread = std::thread([this, w] { worker_main(*w); });
      }
    } catch (const std::system_error& e) {
      stop();
      throw Error(ErrorKind::Runtime, e.code().message());
    } catch (...) {
      stop();
      throw;
    }
    {
      std::unique_lock<std::mutex> lock(start_mutex);
      start_cv.wait(lock, [&] { return started == n_threads; });
    }
    if (hook_error) {
      stop();
      std::rethrow_exception(hook_error);
    }
    release_workers();
  }

  // Finishes the jobs already handed in, then lets every worker exit and joins it.
  void stop() noexcept {
    shutdown.store(true, std::memory_order_seq_cst);
    release_workers();
    wake_all();
    for (auto& w : workers) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

  void worker_main(Worker& w) noexcept {
    tl_worker = &w;
    ask_for_short_slice();
    if (hook) {
      try {
        hook(w.index);
      } catch (...) {
        std::lock_guard<std::mutex> lock(start_mutex);
        if (!hook_error) hook_error = std::current_exception();
      }
    }
    {
      std::unique_lock<std::mutex> lock(start_mutex);
      if (++started == n_threads) start_cv.notify_all();
      start_cv.wait(lock, [&] { return released; });
    }
    main_loop(w);
    tl_worker = nullptr;
  }

  void main_loop(Worker& w) noexcept {
    Idle idle;
    for (;;) {
      if (run_one(w)) {
        idle.spinning = false;
        continue;
      }
      if (may_exit(w)) return;
      idle_step(w, idle, [&] { return may_exit(w); });
    }
  }

  // Works (and, when there is nothing to do, idles) until the latch is done.
  void wait_until(Worker& w, const Latch& latch) noexcept {
    Idle idle;
    while (!latch.done()) {
      if (run_one(w)) {
        idle.spinning = false;
        continue;
      }
      idle_step(w, idle, [&] { return latch.done_.load(std::memory_order_seq_cst) != 0; });
    }
  }

  // Runs one piece of work: the worker's own broadcast shares first (someone waits for
  // exactly this worker), then its own deque, then stolen jobs, then jobs from outside.
  bool run_one(Worker& w) noexcept {
    const std::uint64_t published = broadcast_seq.load(std::memory_order_acquire);
    if (published != w.seen_broadcast) {
      // Broadcast `published` cannot end before this share has run, so its job is the one
      // in the slot.
      w.seen_broadcast = published;
      BroadcastBase* b = broadcast_job.load(std::memory_order_relaxed);
      b->run_share(b, w.index);
      return true;
    }
    if (BroadcastBase* b = w.inbox.take()) {
      b->run_share(b, w.index);
      return true;
    }
    if (Job* job = w.deque.pop()) {
      job->execute(job);
      return true;
    }
    if (Job* job = steal(w)) {
      job->execute(job);
      return true;
    }
    if (Job* job = injector.pop()) {
      job->execute(job);  // the job's waiter may return from here on
      if (active_roots.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
          shutdown.load(std::memory_order_seq_cst)) {
        wake_all();
      }
      return true;
    }
    return false;
  }

  Job* steal(Worker& w) noexcept {
    const std::size_t n = workers.size();
    if (n < 2) return nullptr;
    const std::size_t start = w.next_random() % n;
    for (std::size_t k = 0; k < n; ++k) {
      Worker* victim = workers[(start + k) % n].get();
      if (victim == &w) continue;
      if (Job* job = victim->deque.steal()) return job;
    }
    return nullptr;
  }

  void inject(Job* job) noexcept {
    active_roots.fetch_add(1, std::memory_order_seq_cst);
    injector.push(job);
    wake_one();
  }

  void broadcast_from(Worker& self, BroadcastBase& job) noexcept {
    job.latch.waiter_ = Latch::Waiter::SamePool;
    job.latch.owner_ = &self;
    bool busy = false;
    if (broadcast_busy.compare_exchange_strong(busy, true, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
      // One store publishes the job to every worker at once; the slot is free again only
      // when every share has run.
      broadcast_job.store(&job, std::memory_order_relaxed);
      const std::uint64_t seq = broadcast_seq.load(std::memory_order_relaxed) + 1;
      self.seen_broadcast = seq;
      // Sequentially consistent: published before the sleepers are looked for.
      broadcast_seq.store(seq, std::memory_order_seq_cst);
      for (auto& w : workers) {
        if (w.get() != &self) wake(w.get());
      }
      job.run_share(&job, self.index);
      wait_until(self, job.latch);
      broadcast_busy.store(false, std::memory_order_release);
      return;
    }
    // The slot is taken (broadcasts nested in a share, or from several workers at once):
    // through each worker's inbox.
    for (auto& w : workers) {
      if (w.get() == &self) continue;
      w->inbox.put(&job);
      wake(w.get());
    }
    job.run_share(&job, self.index);
    wait_until(self, job.latch);
  }

  // Anything this worker could do: checked, after it has announced that it will sleep, by
  // every worker about to sleep; every producer publishes before it looks for sleepers.
  bool has_work(const Worker& w) const noexcept {
    if (broadcast_seq.load(std::memory_order_seq_cst) != w.seen_broadcast) return true;
    if (w.inbox.has_pending() || injector.has_pending()) return true;
    for (const auto& v : workers) {
      if (!v->deque.looks_empty()) return true;
    }
    return false;
  }

  bool may_exit(const Worker& w) const noexcept {
    return shutdown.load(std::memory_order_seq_cst) &&
           active_roots.load(std::memory_order_seq_cst) == 0 && !w.inbox.has_pending();
  }

  static void wake(Worker* w) noexcept {
    if (w->sleep_state.load(std::memory_order_seq_cst) == kSleeping &&
        w->sleep_state.exchange(kAwake, std::memory_order_seq_cst) == kSleeping) {
      futex_wake(&w->sleep_state);
    }
  }

  void wake_one() noexcept {
    if (n_sleeping.load(std::memory_order_seq_cst) == 0) return;
    const std::size_t n = workers.size();
    const std::size_t start = wake_cursor.fetch_add(1, std::memory_order_relaxed) % n;
    for (std::size_t k = 0; k < n; ++k) {
      Worker* w = workers[(start + k) % n].get();
      if (w->sleep_state.load(std::memory_order_seq_cst) == kSleeping &&
          w->sleep_state.exchange(kAwake, std::memory_order_seq_cst) == kSleeping) {
        futex_wake(&w->sleep_state);
        return;
      }
    }
  }

  void wake_all() noexcept {
    for (auto& w : workers) wake(w.get());
  }

  ThreadPool* const pool;
  const std::size_t n_threads;
  const std::chrono::microseconds spin_for;  // how long an idle worker spins before it sleeps
  std::vector<std::unique_ptr<Worker>> workers;
  Injector injector;
  std::atomic<std::uint32_t> n_sleeping{0};
  std::atomic<std::size_t> wake_cursor{0};
  std::atomic<bool> shutdown{false};
  std::atomic<std::size_t> active_roots{0};  // jobs from outside not yet finished
  // The pool-wide broadcast slot: the job of broadcast number broadcast_seq while
  // broadcast_busy holds. A locked put into every worker's inbox costs a cache-line round
  // trip per worker, which at eight workers delays the last share by a few microseconds,
  // the length of a small gate's phase.
  alignas(64) std::atomic<std::uint64_t> broadcast_seq{0};
  std::atomic<BroadcastBase*> broadcast_job{nullptr};
  alignas(64) std::atomic<bool> broadcast_busy{false};

 private:
  struct Idle {
    bool spinning = false;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point last;  // the previous step
  };

  template <class Ready>
  void idle_step(Worker& w, Idle& idle, Ready ready) noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (!idle.spinning) {
      idle.spinning = true;
      idle.since = now;
      idle.last = now;
    }
    const bool descheduled = now - idle.last > kDescheduledAfter;
    idle.last = now;
    if (now - idle.since < spin_for && !descheduled) {
      for (int k = 0; k < 16; ++k) cpu_relax();
    } else {
      sleep(w, ready);
      idle.spinning = false;
    }
  }

  // Announces the sleep, checks once more for work and for the waiter's own condition, and
  // sleeps until a producer flips the state back. Every producer publishes its work first
  // and then looks at the state, so one of the two sides always sees the other.
  template <class Ready>
  void sleep(Worker& w, Ready ready) noexcept {
    n_sleeping.fetch_add(1, std::memory_order_seq_cst);
    w.sleep_state.store(kSleeping, std::memory_order_seq_cst);
    if (has_work(w) || ready()) {
      w.sleep_state.store(kAwake, std::memory_order_seq_cst);
    } else {
      while (w.sleep_state.load(std::memory_order_seq_cst) == kSleeping) {
        futex_wait(&w.sleep_state, kSleeping);
      }
    }
    n_sleeping.fetch_sub(1, std::memory_order_seq_cst);
  }

  void release_workers() noexcept {
    std::lock_guard<std::mutex> lock(start_mutex);
    released = true;
    start_cv.notify_all();
  }

  ThreadPool::StartHook hook;
  std::mutex start_mutex;
  std::condition_variable start_cv;
  std::size_t started = 0;  // workers that have run the hook
  bool released = false;    // every worker is there (or the start failed): go on
  std::exception_ptr hook_error;
};

void Latch::count_down() noexcept {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Read everything needed before the waiter can see `done_`: it may drop the latch then.
  Worker* const owner = owner_;
  Blocker* const blocker = blocker_;
  switch (waiter_) {
    case Waiter::SamePool:
      // The owner is a worker of the pool this thread works for, so it outlives this call.
      done_.store(1, std::memory_order_seq_cst);
      PoolCore::wake(owner);
      return;
    case Waiter::OtherPool: {
      // The owner's pool could end as soon as the owner returns; the owner takes the mutex
      // before it returns, so the wake-up below completes first.
      std::lock_guard<std::mutex> lock(blocker->mutex);
      done_.store(1, std::memory_order_seq_cst);
      PoolCore::wake(owner);
      return;
    }
    case Waiter::Blocking: {
      std::lock_guard<std::mutex> lock(blocker->mutex);
      done_.store(1, std::memory_order_seq_cst);
      blocker->cv.notify_all();
      return;
    }
  }
}

void BroadcastBase::record_failure(std::size_t index, std::exception_ptr error) noexcept {
  std::lock_guard<std::mutex> lock(failure_mutex);
  if (index < failed_index) {
    failed_index = index;
    failure = std::move(error);
  }
}

void BroadcastBase::rethrow_failure() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(failure_mutex);
    error = failure;
  }
  if (error) std::rethrow_exception(error);
}

void Stop::fail(std::exception_ptr error) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!first_) first_ = std::move(error);
  stopped_.store(true, std::memory_order_relaxed);
}

void Stop::rethrow_if_failed() {
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = first_;
  }
  if (error) std::rethrow_exception(error);
}

Worker* current_worker() noexcept { return tl_worker; }

}  // namespace pool_detail

using pool_detail::Worker;

ThreadPool::ThreadPool(std::size_t n_threads, StartHook hook)
    : ThreadPool(n_threads, HookMaker([hook = std::move(hook)] { return hook; })) {}

ThreadPool::ThreadPool(std::size_t n_threads, HookMaker make_hook)
    : num_threads_(n_threads != 0 ? n_threads : available_cpus()),
      make_hook_(std::move(make_hook)) {
  pool_detail::watch_forks();
  generation_.store(pool_detail::fork_generation.load(std::memory_order_acquire),
                    std::memory_order_relaxed);
  start_core();
}

void ThreadPool::start_core() {
  auto core = std::make_unique<pool_detail::PoolCore>(this, num_threads_,
                                                      make_hook_ ? make_hook_() : StartHook{});
  core->start();
  core_ = std::move(core);
}

ThreadPool::~ThreadPool() {
  if (own_worker()) {
    // Joining itself would hang or throw from a destructor; neither is recoverable.
    std::fputs("quivex: a worker pool was destroyed from one of its own workers\n", stderr);
    std::abort();
  }
  if (generation_.load(std::memory_order_acquire) !=
      pool_detail::fork_generation.load(std::memory_order_acquire)) {
    // Made before a fork and never used since: its workers are the parent's.
    pool_detail::abandon(core_.release());
    return;
  }
  core_->stop();
}

ThreadPool& ThreadPool::global() {
  // Made under the lock that fork() takes, so that a child sees it either whole or not yet.
  static std::atomic<ThreadPool*> instance{nullptr};
  ThreadPool* pool = instance.load(std::memory_order_acquire);
  if (!pool) {
    // Registered before the lock is taken: registering takes the C library's fork lock,
    // which a concurrent fork() holds while its handlers wait for this lock.
    pool_detail::watch_forks();
    std::lock_guard<std::mutex> lock(pool_detail::restart_mutex);
    pool = instance.load(std::memory_order_relaxed);
    if (!pool) {
      pool = new ThreadPool();  // never destroyed: lives until exit
      instance.store(pool, std::memory_order_release);
    }
  }
  return *pool;
}

pool_detail::PoolCore& ThreadPool::live_core() {
  if (generation_.load(std::memory_order_acquire) ==
      pool_detail::fork_generation.load(std::memory_order_acquire)) {
    return *core_;
  }
  return restart_after_fork();
}

pool_detail::PoolCore& ThreadPool::restart_after_fork() {
  std::lock_guard<std::mutex> lock(pool_detail::restart_mutex);
  const std::uint64_t now = pool_detail::fork_generation.load(std::memory_order_relaxed);
  if (generation_.load(std::memory_order_relaxed) != now) {
    pool_detail::abandon_locked(core_.release());
    // The hook is made afresh here: a pinning plan is read from this thread's CPU set now.
    start_core();
    generation_.store(now, std::memory_order_release);
  }
  return *core_;
}

Worker* ThreadPool::own_worker() const noexcept {
  // Through the worker's own record: core_ is replaced when a forked child restarts the pool.
  Worker* w = pool_detail::tl_worker;
  return (w && w->core->pool == this) ? w : nullptr;
}

bool ThreadPool::push_local(Worker* w, pool_detail::Job* job, pool_detail::Latch& latch) noexcept {
  latch.waiter_ = pool_detail::Latch::Waiter::SamePool;
  latch.owner_ = w;
  if (!w->deque.push(job)) return false;
  w->core->wake_one();
  return true;
}

bool ThreadPool::take_back_or_wait(Worker* w, pool_detail::Job* job,
                                   pool_detail::Latch& latch) noexcept {
  for (;;) {
    if (latch.done()) return false;  // this worker ran it already while waiting nested
    pool_detail::Job* top = w->deque.pop();
    if (top == job) return true;
    if (!top) break;
    top->execute(top);
  }
  w->core->wait_until(*w, latch);
  return false;
}

void ThreadPool::run_from_outside(pool_detail::Job& job, pool_detail::Latch& latch) {
  Worker* self = pool_detail::tl_worker;
  pool_detail::Blocker blocker;
  latch.blocker_ = &blocker;
  latch.owner_ = self;
  using Waiter = pool_detail::Latch::Waiter;
  latch.waiter_ = self ? Waiter::OtherPool : Waiter::Blocking;
  live_core().inject(&job);
  if (self) {
    self->core->wait_until(*self, latch);
    std::lock_guard<std::mutex> lock(blocker.mutex);  // the setter is done with us
    return;
  }
  // A short job is over before a blocked thread could even be woken, so spin a little
  // first; only a little, since the caller's spinning competes with the workers for CPUs.
  // Either way the mutex is taken once more: the setter holds it until it is done.
  const auto start = std::chrono::steady_clock::now();
  do {
    if (latch.done()) {
      std::lock_guard<std::mutex> lock(blocker.mutex);
      return;
    }
    for (int k = 0; k < 16; ++k) pool_detail::cpu_relax();
  } while (std::chrono::steady_clock::now() - start < pool_detail::kCallerSpinFor);
  std::unique_lock<std::mutex> lock(blocker.mutex);
  blocker.cv.wait(lock, [&] { return latch.done(); });
}

void ThreadPool::run_broadcast(Worker* self, pool_detail::BroadcastBase& job) noexcept {
  self->core->broadcast_from(*self, job);
}

ThreadPool& current_pool() {
  Worker* w = pool_detail::tl_worker;
  return w ? *w->core->pool : ThreadPool::global();
}

std::size_t current_num_threads() { return current_pool().num_threads(); }

std::optional<std::size_t> current_worker_index() {
  Worker* w = pool_detail::tl_worker;
  if (!w) return std::nullopt;
  return w->index;
}

}  // namespace quivex
