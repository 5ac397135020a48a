// What the two Python plug-in classes (NativeTruncator, NativeNoiseModel) share: raising a
// loading error, the constructor, the argument conversion of their per-term methods, the
// `abi_version` property and the repr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/interface/pyapi.py.h"
#include "core/policy/native_plugin.h"
#include "core/policy/term_kernel.h"

namespace quivex::bind {

/// Raises a loading error as OSError or ValueError, with its full message (which may hold
/// NUL characters).
[[noreturn]] void raise_plugin_error(const PluginError& e);

/// The constructor arguments (path, config=None) of both classes: the path as the bytes the
/// system sees (file-system encoding), the configuration as UTF-8.
struct PluginArgs {
  std::string path;
  /// Converts the `config` argument (a str or None) only when the loader asks for it.
  ConfigSource config;
};
PluginArgs plugin_args(const char* cls, PyObject* args, PyObject* kwargs);

/// The constructor of both plug-in classes: loads the library named by the arguments into a
/// new instance of `type`, whose value T has `T::load(path, config)`.
template <class T>
py::Ref construct_plugin(const char* cls, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PluginArgs a = plugin_args(cls, args, kwargs);
  std::optional<T> loaded;
  try {
    loaded.emplace(T::load(a.path, a.config));
  } catch (const PluginError& e) {
    raise_plugin_error(e);
  }
  // A failed allocation drops `loaded`, the only owner: destroy, then unload.
  return py::alloc_instance<T>(type, std::move(*loaded));
}

/// The arguments of both per-term methods (`factor_term`, `keep_term`), as converted.
struct TermCallArgs {
  uint32_t basis_kind = 0;
  std::vector<uint64_t> words;
  uint64_t n_units = 0;
  uint32_t weight = 0;
  double coeff_magnitude = 0;  // keep_term only
  uint32_t layer_index = 0;
  uint32_t n_layers = 0;
};

/// Converts the bound arguments in signature order (`coeff_magnitude` null for the method
/// without one; `layer_index` and `n_layers` null for 0), then refuses a basis kind other
/// than 0 (Pauli) or 1 (Majorana).
TermCallArgs term_call_args(PyObject* basis_kind, PyObject* words, PyObject* n_units,
                            PyObject* weight, PyObject* coeff_magnitude, PyObject* layer_index,
                            PyObject* n_layers);

/// The `abi_version` property of both classes, and its doc.
py::Ref plugin_abi_version(PyObject* self);
inline constexpr const char* kAbiVersionDoc = "The ABI version the loaded plugin declared.";

/// "{cls}(<native plugin, depends={bits}>)".
py::Ref plugin_repr(const char* cls, Depends depends);

}  // namespace quivex::bind
