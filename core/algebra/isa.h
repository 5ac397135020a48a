// Runtime choice of the instruction set for the hot kernels. The default build targets
// baseline x86-64, where std::popcount is a library call; `with_best_isa(f)` runs f through
// a copy compiled for popcnt + BMI2 + AVX2 when the processor has all three. The copy is
// flattened, so everything f calls is inlined into it and compiled for that target too;
// anything left out of line stays baseline code, which is safe on every processor. Both
// paths compute the same integers and the same floating-point operations in the same order
// (no FMA contraction), so results are identical bit for bit.
#pragma once

#include "core/algebra/cpu.h"

namespace quivex {

namespace isa_detail {

inline bool has_v3() {
  static const bool v3 = [] {
    const CpuFeatures& f = cpu_features();
    return f.popcnt && f.bmi2 && f.avx2;
  }();
  return v3;
}

template <class F>
[[gnu::target("popcnt,bmi2,avx2"), gnu::flatten]] inline decltype(auto) run_v3(F& f) {
  return f();
}

template <class F>
inline decltype(auto) run_baseline(F& f) {
  return f();
}

}  // namespace isa_detail

/// Runs `f()` on the best code path for this processor. `force_baseline` serves the tests
/// that compare the two paths.
template <class F>
decltype(auto) with_best_isa(F&& f, bool force_baseline = false) {
  if (!force_baseline && isa_detail::has_v3()) return isa_detail::run_v3(f);
  return isa_detail::run_baseline(f);
}

}  // namespace quivex
