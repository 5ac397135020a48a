/* quivex native plug-in interface, version 1.
 *
 * A plug-in is a shared library that quivex opens with dlopen(path, RTLD_NOW | RTLD_LOCAL)
 * when a NativeTruncator(path, config) or NativeNoiseModel(path, config) is built: every
 * symbol it uses must resolve at load, and a path without a slash names a file in the
 * working directory (the system's library path is never searched). A truncation
 * plug-in decides per term whether the term survives; a noise plug-in returns the factor
 * by which a term's coefficient is multiplied. Export the functions below with C linkage
 * (they are declared extern "C" here, so include this header from the source that
 * defines them).
 *
 * Term encoding handed to the entry points:
 *   basis_kind  0 = Pauli, 1 = Majorana.
 *   words       the term's key, n_words (or stride) 64-bit words, word 0 first. Pauli qubit
 *               k uses bit 2k for its X and bit 2k+1 for its Z component; Majorana mode j
 *               uses bit j (site k owns modes 2k and 2k+1). Passed only when the plug-in
 *               declares QUIVEX_DEPENDS_KEY; otherwise words is NULL and n_words/stride 0.
 *   n_units     register size: qubits (Pauli) or sites (Majorana).
 *   weight      Pauli: non-identity qubits; Majorana: weight under Jordan-Wigner.
 *   layer_index zero-based circuit layer in processing order, n_layers the layer count;
 *               both 0 where no layer applies (e.g. when factors are tabulated by weight).
 *
 * Every entry may be called from several threads at once, all with the same context
 * pointer and without any lock held by quivex: make them thread-safe.
 */
#ifndef QUIVEX_PLUGIN_H
#define QUIVEX_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#define QUIVEX_PLUGIN_ABI_VERSION 1u

/* Keeps the entries exported when the plug-in is built with -fvisibility=hidden. */
#if defined(__GNUC__) || defined(__clang__)
#define QUIVEX_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define QUIVEX_PLUGIN_EXPORT
#endif

/* Dependency bits returned by the ..._depends entries. */
#define QUIVEX_DEPENDS_KEY 1u   /* reads the term's key words */
#define QUIVEX_DEPENDS_LAYER 2u /* result changes from layer to layer */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Truncation plug-ins -------------------------------------------------------------- */

/* Required. Must return QUIVEX_PLUGIN_ABI_VERSION (1); any other value is refused. */
QUIVEX_PLUGIN_EXPORT uint32_t quivex_truncator_abi_version(void);

/* Optional (absent = 0). The QUIVEX_DEPENDS_* bits the plug-in reads; a bit outside 0x3 is
 * refused at load time. 0: the decision depends on weight and magnitude alone. */
QUIVEX_PLUGIN_EXPORT uint32_t quivex_truncator_depends(void);

/* Required. Nonzero keeps the term, 0 drops it. */
QUIVEX_PLUGIN_EXPORT int32_t quivex_truncator_keep(void* ctx, uint32_t basis_kind,
    const uint64_t* words, size_t n_words, uint32_t n_units, uint32_t weight,
    double coeff_magnitude, uint32_t layer_index, uint32_t n_layers);

/* Optional. Decides count terms at once: term i has the stride words starting at word
 * i * stride (NULL and 0 without QUIVEX_DEPENDS_KEY), weights[i] and coeff_magnitudes[i].
 * Return 0 after writing out[i] (nonzero keeps term i) for every i; any other return
 * declines the batch and quivex calls quivex_truncator_keep per term instead. */
QUIVEX_PLUGIN_EXPORT int32_t quivex_truncator_keep_batch(void* ctx, uint32_t basis_kind,
    const uint64_t* words, size_t stride, uint32_t n_units, const uint32_t* weights,
    const double* coeff_magnitudes, uint32_t layer_index, uint32_t n_layers, uint8_t* out,
    size_t count);

/* Optional, exported together with quivex_truncator_destroy or not at all. Called once at
 * load with the user's configuration string (NUL-terminated UTF-8, meant as JSON, passed
 * through unparsed) or NULL when none was given; the string is freed right after the call,
 * so copy it if needed. The result is the ctx of every later call (NULL is allowed). */
QUIVEX_PLUGIN_EXPORT void* quivex_truncator_create(const char* config);

/* Called exactly once with the context from create, when the last user of the plug-in is
 * gone and before the library is closed. */
QUIVEX_PLUGIN_EXPORT void quivex_truncator_destroy(void* ctx);

/* ---- Noise plug-ins ------------------------------------------------------------------- */

/* Required. Must return QUIVEX_PLUGIN_ABI_VERSION (1). */
QUIVEX_PLUGIN_EXPORT uint32_t quivex_noise_abi_version(void);

/* Optional (absent = 0). Without QUIVEX_DEPENDS_KEY or QUIVEX_DEPENDS_LAYER the factor is
 * a function of the weight alone and is asked once per weight per run. */
QUIVEX_PLUGIN_EXPORT uint32_t quivex_noise_depends(void);

/* Required. The factor by which the term's coefficient is multiplied, used unchanged. */
QUIVEX_PLUGIN_EXPORT double quivex_noise_factor(void* ctx, uint32_t basis_kind,
    const uint64_t* words, size_t n_words, uint32_t n_units, uint32_t weight,
    uint32_t layer_index, uint32_t n_layers);

/* Optional. Writes out[i], the factor of term i, for count terms laid out as in
 * quivex_truncator_keep_batch, and returns 0; any other return makes quivex compute every
 * factor with quivex_noise_factor. */
QUIVEX_PLUGIN_EXPORT int32_t quivex_noise_factor_batch(void* ctx, uint32_t basis_kind,
    const uint64_t* words, size_t stride, uint32_t n_units, const uint32_t* weights,
    uint32_t layer_index, uint32_t n_layers, double* out, size_t count);

/* Optional, together with quivex_noise_destroy or not at all; as quivex_truncator_create. */
QUIVEX_PLUGIN_EXPORT void* quivex_noise_create(const char* config);

/* Called exactly once with the context from create when the NativeNoiseModel goes, before
 * the library is closed. */
QUIVEX_PLUGIN_EXPORT void quivex_noise_destroy(void* ctx);

#ifdef __cplusplus
}
#endif

#endif /* QUIVEX_PLUGIN_H */
