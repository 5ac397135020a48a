/*
 * Computes per-term noise factors by calling a loaded plug-in's C entry points, and ties the
 * plug-in's lifetime to NativeNoiseModel. factor and factor_raw each make one per-term call.
 * factor_batch first tries the optional batch entry and falls back to per-term calls when that
 * entry is absent or returns nonzero. The model takes its context, entry points and destroy
 * function over from a LoadedPlugin.
 */
#include "core/policy/native_noise.h"

namespace quivex {

double NativeNoiseHandle::factor_raw(uint32_t basis_kind, std::span<const uint64_t> words,
                                     uint64_t n_units, uint32_t weight, uint32_t layer_index,
                                     uint32_t n_layers) const {
  const bool with_words = (declared.bits() & Depends::kKeyWords) != 0;
  // The narrowing cast keeps only the low 32 bits of n_units, so 2^32 + 1 units reach the plug-in
  // as 1.
  return factor_fn(ctx, basis_kind, with_words ? words.data() : nullptr,
                   with_words ? words.size() : 0, static_cast<uint32_t>(n_units), weight,
                   layer_index, n_layers);
}

double NativeNoiseHandle::factor(const TermView& term) const {
  return factor_raw(static_cast<uint32_t>(term.basis_kind), term.words, term.n_units, term.weight,
                    term.layer.index, term.layer.total);
}

void NativeNoiseHandle::factor_batch(BasisKind basis_kind, std::span<const uint64_t> words,
                                     size_t stride, std::span<const uint32_t> weights,
                                     size_t n_units, LayerContext layer,
                                     std::span<double> out) const {
  const size_t count = weights.size();
  const bool with_words = (declared.bits() & Depends::kKeyWords) != 0;
  // Both checks run before any plug-in call, so a short buffer throws without reaching the
  // plug-in. The word check applies only when words are passed; for example, 3 weights at stride 2
  // need 6 words.
  QUIVEX_ENSURE(out.size() >= count, "noise batch with fewer outputs than weights");
  QUIVEX_ENSURE(!with_words || words.size() >= count * stride,
                "noise batch with fewer key words than terms");
  const uint32_t kind = static_cast<uint32_t>(basis_kind);
  const uint32_t units = static_cast<uint32_t>(n_units);
  // A nonzero return declines the whole batch. Anything the batch entry already wrote to out is
  // then overwritten by the loop below.
  if (factor_batch_fn &&
      factor_batch_fn(ctx, kind, with_words ? words.data() : nullptr, with_words ? stride : 0,
                      units, weights.data(), layer.index, layer.total, out.data(), count) == 0) {
    return;
  }
  // Term i reads its key at offset i * stride, so with stride 2 the key of term 1 starts at
  // words[2].
  for (size_t i = 0; i < count; ++i) {
    out[i] = factor_fn(ctx, kind, with_words ? words.data() + i * stride : nullptr,
                       with_words ? stride : 0, units, weights[i], layer.index, layer.total);
  }
}

NativeNoiseModel NativeNoiseModel::load(std::string_view path,
                                        std::optional<std::string_view> config) {
  return load(path, fixed_config(config));
}

NativeNoiseModel NativeNoiseModel::load(std::string_view path, const ConfigSource& config) {
  return NativeNoiseModel(load_plugin(PluginKind::Noise, path, config));
}

// Exchanging destroy out of plugin stops the LoadedPlugin's destructor from destroying the context
// that this model now owns; the library handle moves over too.
NativeNoiseModel::NativeNoiseModel(LoadedPlugin&& plugin) noexcept
    : handle(plugin.ctx, plugin.depends, reinterpret_cast<NoiseFactorFn>(plugin.per_term),
             reinterpret_cast<NoiseFactorBatchFn>(plugin.batch)),
      destroy_fn(std::exchange(plugin.destroy, nullptr)),
      _lib(std::move(plugin.library)) {}

// Only the source's destroy_fn is cleared, so the moved-from model still holds a copy of the
// handle but destroys nothing.
NativeNoiseModel::NativeNoiseModel(NativeNoiseModel&& o) noexcept
    : handle(o.handle), destroy_fn(std::exchange(o.destroy_fn, nullptr)), _lib(std::move(o._lib)) {}

NativeNoiseModel::~NativeNoiseModel() {
  if (destroy_fn) destroy_fn(handle.ctx);
  // `_lib` closes after this body: destroy always runs while the library is loaded.
}

}  // namespace quivex
