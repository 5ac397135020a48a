// What the processor offers beyond baseline x86-64, read once per process. Bit-parallel
// kernels pick a hardware path only when it is present; every path gives the same bits.
#pragma once

namespace quivex {

/// The extensions the hardware paths depend on; false means the baseline path is taken.
struct CpuFeatures {
  bool popcnt = false;
  bool bmi2 = false;
  bool avx2 = false;
};

/// Probed on the first call (thread-safe) and cached for the life of the process.
const CpuFeatures& cpu_features();

}  // namespace quivex
