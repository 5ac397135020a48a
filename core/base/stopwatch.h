// Stopwatch: monotonic wall time since it was started (std::chrono::steady_clock), read in
// nanoseconds, whole milliseconds, or as seconds and milliseconds in floating point formed
// from whole seconds plus the nanoseconds beyond them.
#pragma once

#include <chrono>
#include <cstdint>

namespace quivex {

class Stopwatch {
 public:
  /// Started now.
  Stopwatch() noexcept : start_(std::chrono::steady_clock::now()) {}

  uint64_t nanos() const noexcept {
    const auto d = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  uint64_t whole_millis() const noexcept { return nanos() / 1'000'000u; }
  double seconds() const noexcept {
    const uint64_t ns = nanos();
    return static_cast<double>(ns / 1'000'000'000u) + static_cast<double>(ns % 1'000'000'000u) / 1e9;
  }
  double millis() const noexcept { return seconds() * 1000.0; }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quivex
