/*
 * Forwards the truncation kernel's calls to a loaded truncation plug-in's C entry points. `load`
 * runs the shared loading procedure, then moves the context, entry points, destroy entry and open
 * library out of the `LoadedPlugin` into one `NativeTruncatorInner` behind a `shared_ptr`; from
 * then on the inner object, not the `LoadedPlugin`, does the teardown. `keep` and `keep_raw` go to
 * the per-term entry. `keep_batch` goes to the optional batch entry and reports false when there
 * is none or when it returns nonzero.
 */
#include "core/policy/native_truncator.h"

namespace quivex {

// `destroy` is taken with `exchange` and the library is moved, so the moved-from `LoadedPlugin`
// finds nothing left to tear down and destroy cannot run twice. The entry points are cast back
// from `void*` to their typed signatures.
NativeTruncatorInner::NativeTruncatorInner(LoadedPlugin&& plugin) noexcept
    : ctx(plugin.ctx),
      depends(plugin.depends),
      keep_fn(reinterpret_cast<TruncatorKeepFn>(plugin.per_term)),
      keep_batch_fn(reinterpret_cast<TruncatorKeepBatchFn>(plugin.batch)),
      destroy_fn(std::exchange(plugin.destroy, nullptr)),
      _lib(std::move(plugin.library)) {}

NativeTruncatorInner::~NativeTruncatorInner() {
  // `destroy_fn` is null when the plug-in exported no create/destroy pair; nothing is then called
  // on `ctx` at the end.
  if (destroy_fn) destroy_fn(ctx);
  // `_lib` closes after this body: destroy always runs while the library is loaded.
}

NativeTruncator NativeTruncator::load(std::string_view path,
                                      std::optional<std::string_view> config) {
  // The configuration is wrapped in a fixed source; the loader reads it only if the plug-in
  // exports create and destroy.
  return load(path, fixed_config(config));
}

NativeTruncator NativeTruncator::load(std::string_view path, const ConfigSource& config) {
  // Any loading failure throws `PluginError` here, before anything is allocated.
  LoadedPlugin plugin = load_plugin(PluginKind::Truncator, path, config);
  // Should the allocation fail, `plugin` still owns everything and tears it down.
  return NativeTruncator(std::make_shared<NativeTruncatorInner>(std::move(plugin)));
}

bool NativeTruncator::keep_raw(uint32_t basis_kind, std::span<const uint64_t> words,
                               uint64_t n_units, uint32_t weight, double coeff_magnitude,
                               uint32_t layer_index, uint32_t n_layers) const {
  const NativeTruncatorInner& p = *inner_;
  // When the key-words bit is clear, the entry gets a null pointer and 0 even if `words` is
  // non-empty.
  const bool with_words = (p.depends.bits() & Depends::kKeyWords) != 0;
  // `n_units` keeps only its low 32 bits, so 2^32 + 5 arrives as 5. Any nonzero return means keep,
  // so 7 gives true.
  return p.keep_fn(p.ctx, basis_kind, with_words ? words.data() : nullptr,
                   with_words ? words.size() : 0, static_cast<uint32_t>(n_units), weight,
                   coeff_magnitude, layer_index, n_layers) != 0;
}

bool NativeTruncator::keep(const TermView& term, double coeff_magnitude) const {
  // The enum is sent as its number (Majorana arrives as 1). `layer.index` and `layer.total` become
  // `layer_index` and `n_layers`.
  return keep_raw(static_cast<uint32_t>(term.basis_kind), term.words, term.n_units, term.weight,
                  coeff_magnitude, term.layer.index, term.layer.total);
}

bool NativeTruncator::keep_batch(BasisKind basis_kind, std::span<const uint64_t> words,
                                 size_t stride, std::span<const uint32_t> weights, size_t n_units,
                                 std::span<const double> coeff_magnitudes, LayerContext layer,
                                 std::span<uint8_t> out) const {
  const NativeTruncatorInner& p = *inner_;
  // Without a batch entry, `out` is left untouched.
  if (!p.keep_batch_fn) return false;
  const size_t count = weights.size();
  const bool with_words = (p.depends.bits() & Depends::kKeyWords) != 0;
  // The term count comes from `weights`. Magnitudes and outputs may be longer than it, and the
  // extra entries are ignored.
  QUIVEX_ENSURE(coeff_magnitudes.size() >= count && out.size() >= count,
                "truncation batch with fewer magnitudes or outputs than weights");
  // Words are checked only when they will be passed: 3 terms of stride 2 need at least 6.
  QUIVEX_ENSURE(!with_words || words.size() >= count * stride,
                "truncation batch with fewer key words than terms");
  // Only a return of 0 counts as handled; nonzero gives false, with `out` holding whatever the
  // entry wrote. `n_units` is cut to 32 bits here as well.
  return p.keep_batch_fn(p.ctx, static_cast<uint32_t>(basis_kind),
                         with_words ? words.data() : nullptr, with_words ? stride : 0,
                         static_cast<uint32_t>(n_units), weights.data(), coeff_magnitudes.data(),
                         layer.index, layer.total, out.data(), count) == 0;
}

}  // namespace quivex
