// What the processor offers beyond baseline x86-64, read once per process. Bit-parallel
// kernels pick a hardware path only when it is present; every path gives the same bits.
#pragma once

namespace quivex {

struct CpuFeatures {
  bool popcnt = false;
  bool bmi2 = false;
  bool avx2 = false;
};

const CpuFeatures& cpu_features();

}  // namespace quivex
