// What the two Python plug-in classes (NativeTruncator, NativeNoiseModel) share: raising a
// loading error, and the argument conversion of their per-term methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/interface/pyapi.h"
#include "core/policy/native_plugin.h"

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

/// Refuses a basis kind other than 0 (Pauli) or 1 (Majorana).
void check_basis_kind(uint32_t basis_kind);

}  // namespace quivex::bind
