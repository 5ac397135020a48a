/*
 * Probes the processor once for popcnt, BMI2 and AVX2 in a function-local static and returns the
 * cached flags.
 */
#include "core/algebra/cpu.h"

namespace quivex {

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
    __builtin_cpu_init();
    f.popcnt = __builtin_cpu_supports("popcnt");
    f.bmi2 = __builtin_cpu_supports("bmi2");
    f.avx2 = __builtin_cpu_supports("avx2");
    return f;
  }();
  return features;
}

}  // namespace quivex
