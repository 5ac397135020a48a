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

// Raises a loading error as OSError or ValueError, with its full message (which may hold
// NUL characters).
[[noreturn]] void raise_plugin_error(const PluginError& e);

// The constructor arguments (path, config=None) of both classes, as UTF-8.
struct PluginArgs {
  std::string path;
  // Converts the `config` argument (a str or None) only when the loader asks for it.
  ConfigSource config;
};
PluginArgs plugin_args(const char* cls, PyObject* args, PyObject* kwargs);

// Refuses a basis kind other than 0 (Pauli) or 1 (Majorana).
void check_basis_kind(uint32_t basis_kind);

}  // namespace quivex::bind
