/* A native truncation plug-in for quivex: keeps the terms of weight at most MAX_WEIGHT whose
 * coefficient magnitude is at least MIN_MAGNITUDE, deciding from weight and magnitude alone.
 *
 * Build against the header installed with the package:
 *   cc -shared -fPIC -O2 -fvisibility=hidden \
 *     -I "$(python3 -c 'import os, quivex; print(os.path.join(os.path.dirname(quivex.__file__), "include"))')" \
 *     -o libweight_cutoff.so weight_cutoff_plugin.c
 * Use:
 *   from quivex import NativeTruncator
 *   truncation = NativeTruncator("./libweight_cutoff.so")
 */
#include <quivex/plugin.h>

#define MAX_WEIGHT 6
#define MIN_MAGNITUDE 1e-8

uint32_t quivex_truncator_abi_version(void) { return QUIVEX_PLUGIN_ABI_VERSION; }

int32_t quivex_truncator_keep(void* ctx, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                              uint32_t n_units, uint32_t weight, double coeff_magnitude,
                              uint32_t layer_index, uint32_t n_layers) {
  (void)ctx, (void)basis_kind, (void)words, (void)n_words, (void)n_units, (void)layer_index, (void)n_layers;
  return weight <= MAX_WEIGHT && coeff_magnitude >= MIN_MAGNITUDE;
}
