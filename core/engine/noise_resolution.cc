/*
 * Fills the per-weight factor tables that the table forms use, max_weight + 1 entries each, by
 * asking a native kernel once per weight or by reading a uniform model's damping_factor.
 */
#include "core/engine/noise_resolution.h"

namespace quivex {

void retabulate(const NoiseKernel& kernel, BasisKind basis_kind, size_t max_weight,
                LayerContext layer, std::vector<double>& out) {
  out.clear();
  out.reserve(max_weight + 1);
  for (size_t w = 0; w <= max_weight; ++w) {
    const TermView view{basis_kind, {}, max_weight, static_cast<uint32_t>(w), layer};
    out.push_back(kernel.factor(view));
  }
}

std::vector<double> uniform_weight_table(const UniformNoiseModel& model, size_t max_weight) {
  std::vector<double> table;
  table.reserve(max_weight + 1);
  for (size_t w = 0; w <= max_weight; ++w) table.push_back(model.damping_factor(w));
  return table;
}

}  // namespace quivex
