// The native noise plug-in: `NativeNoiseHandle` is the noise kernel over a loaded plug-in's
// entry points, context and dependency bits, a plain record whose copies own nothing;
// `NativeNoiseModel` owns the plug-in (its context and open library) and tears it down,
// destroy first and dlclose second, when it goes. Runs use copies of the handle while the
// Python NativeNoiseModel object, held by the propagator, keeps the owner alive.
//
// Calls are forwarded unchanged, with the key words only when the plug-in declared that it
// reads them (otherwise a null pointer and 0) and the unit count cut to its low 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/policy/native_plugin.h"
#include "core/policy/term_kernel.h"

namespace quivex {

class NativeNoiseHandle final : public NoiseKernel {
 public:
  NativeNoiseHandle(void* ctx, Depends depends, NoiseFactorFn factor_fn,
                    NoiseFactorBatchFn factor_batch_fn) noexcept
      : ctx(ctx), declared(depends), factor_fn(factor_fn), factor_batch_fn(factor_batch_fn) {}

  Depends depends() const override { return declared; }
  double factor(const TermView& term) const override;
  /// The batch entry when exported and willing (it returns 0); otherwise every factor from
  /// the per-term entry, term by term in order.
  void factor_batch(BasisKind basis_kind, std::span<const uint64_t> words, size_t stride,
                    std::span<const uint32_t> weights, size_t n_units, LayerContext layer,
                    std::span<double> out) const override;

  /// One call of the factor entry with raw arguments, as Python's factor_term makes it.
  double factor_raw(uint32_t basis_kind, std::span<const uint64_t> words, uint64_t n_units,
                    uint32_t weight, uint32_t layer_index, uint32_t n_layers) const;

  void* ctx;
  Depends declared;  // the plug-in's dependency bits
  NoiseFactorFn factor_fn;
  NoiseFactorBatchFn factor_batch_fn;  // null: no batch entry
};

class NativeNoiseModel {
 public:
  /// Loads the plug-in at `path` (PluginError on any loading failure).
  static NativeNoiseModel load(std::string_view path, std::optional<std::string_view> config);
  static NativeNoiseModel load(std::string_view path, const ConfigSource& config);

  explicit NativeNoiseModel(LoadedPlugin&& plugin) noexcept;
  NativeNoiseModel(NativeNoiseModel&& o) noexcept;
  NativeNoiseModel& operator=(NativeNoiseModel&&) = delete;
  ~NativeNoiseModel();

  NativeNoiseHandle handle;
  PluginDestroyFn destroy_fn;  // null: no create/destroy pair
  PluginLibrary _lib;
};

}  // namespace quivex
