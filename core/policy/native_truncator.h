// NativeTruncator: the truncation kernel backed by a loaded truncation plug-in. It is a
// shared handle to one `NativeTruncatorInner` (the plug-in's context, dependency bits,
// entry points and open library): copies share the plug-in through an atomic reference
// count, and the last copy to go, on whichever thread, calls the plug-in's destroy entry
// and then closes the library. Calls are forwarded unchanged, with the key words only when
// the plug-in declared that it reads them (otherwise a null pointer and 0), and the unit
// count cut to its low 32 bits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/policy/native_plugin.h"
#include "core/policy/term_kernel.h"

namespace quivex {

struct NativeTruncatorInner {
  explicit NativeTruncatorInner(LoadedPlugin&& plugin) noexcept;
  ~NativeTruncatorInner();
  NativeTruncatorInner(const NativeTruncatorInner&) = delete;
  NativeTruncatorInner& operator=(const NativeTruncatorInner&) = delete;

  void* ctx;
  Depends depends;
  TruncatorKeepFn keep_fn;
  TruncatorKeepBatchFn keep_batch_fn;  // null: no batch entry
  PluginDestroyFn destroy_fn;          // null: no create/destroy pair
  PluginLibrary _lib;
};

class NativeTruncator final : public TruncationKernel {
 public:
  /// Loads the plug-in at `path` (PluginError on any loading failure).
  static NativeTruncator load(std::string_view path, std::optional<std::string_view> config);
  static NativeTruncator load(std::string_view path, const ConfigSource& config);

  explicit NativeTruncator(std::shared_ptr<NativeTruncatorInner> inner) noexcept
      : inner_(std::move(inner)) {}

  Depends depends() const override { return inner_->depends; }
  bool keep(const TermView& term, double coeff_magnitude) const override;
  bool keep_batch(BasisKind basis_kind, std::span<const uint64_t> words, size_t stride,
                  std::span<const uint32_t> weights, size_t n_units,
                  std::span<const double> coeff_magnitudes, LayerContext layer,
                  std::span<uint8_t> out) const override;

  /// One call of the keep entry with raw arguments, as Python's keep_term makes it.
  bool keep_raw(uint32_t basis_kind, std::span<const uint64_t> words, uint64_t n_units,
                uint32_t weight, double coeff_magnitude, uint32_t layer_index,
                uint32_t n_layers) const;

  const std::shared_ptr<NativeTruncatorInner>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<NativeTruncatorInner> inner_;
};

}  // namespace quivex
