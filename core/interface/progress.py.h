// Progress: the optional progress bar of a run or surrogate build, a `tqdm.auto.tqdm`
// instance driven from worker threads while the interpreter lock is released. Ticks add
// the finished gates to an atomic pending count and enter Python (taking the lock) at most
// about ten times a second: the very first tick always draws, later ones only once 100 ms
// have passed since the last draw. Every Python error of drawing or closing is swallowed.
// A disabled bar is no Progress at all (an empty optional), and then nothing is imported.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/base/stopwatch.h"
#include "core/base/u128.h"
#include "core/interface/pyapi.py.h"

namespace quivex::bind {

class Progress {
 public:
  /// With the interpreter lock held. None when `enabled` is false; otherwise imports
  /// tqdm.auto and creates tqdm(total=total, desc="Propagating", unit="gate"), whose
  /// errors are raised (ErrorAlreadySet). `every` 0 counts as 1.
  static std::optional<Progress> create(bool enabled, uint64_t total, uint64_t every);

  Progress(Progress&& o) noexcept;
  Progress& operator=(Progress&&) = delete;
  /// Releases the bar and the postfix dict, taking the interpreter lock if needed.
  ~Progress();

  /// The callers' tick interval in gates, at least 1.
  uint64_t every() const noexcept { return every_; }

  /// From any thread, without the interpreter lock.
  void tick(uint64_t advance, uint64_t n_terms);
  /// As tick, with the monomial count shown in short form under "mono~".
  void tick_surrogate(uint64_t advance, uint64_t n_terms, u128 monomials);
  /// Once after the work, without the interpreter lock: shows what is pending, then closes
  /// the bar.
  void close();

 private:
  Progress(py::Ref bar, py::Ref postfix, uint64_t every);
  // Milliseconds since creation.
  uint64_t now_ms() const;
  // Steps 1-5 of a tick: the gates to show now, or 0 when this tick does not draw.
  uint64_t take_for_draw(uint64_t advance);
  void draw(uint64_t n, uint64_t n_terms, const u128* monomials);

  py::Ref bar_;
  py::Ref postfix_;
  uint64_t every_;
  Stopwatch since_created_;
  std::atomic<uint64_t> last_draw_ms_{0};
  std::atomic<uint64_t> pending_{0};
  std::atomic<bool> first_{true};
};

}  // namespace quivex::bind
