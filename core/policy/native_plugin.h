// Loading of native plug-ins, the shared libraries users write against the version-1 C
// interface of include/quivex/plugin.h. `load_plugin` opens a library with
// dlopen(path, RTLD_NOW | RTLD_LOCAL) (a path without a slash relative to the working
// directory), checks its version, dependency bits and entry points, and calls
// its create entry; the result, a `LoadedPlugin`, owns the open library and the plug-in
// context and tears both down in the required order (destroy, then dlclose) unless a
// handle class (NativeTruncatorInner, NativeNoiseModel) takes them over.
//
// Every loading error is a `PluginError`: kind OS when the library cannot be opened, Value
// for any breach of the interface. Paths are the bytes the system sees (file-system
// encoding); the message, which shows the path as given, may contain NUL characters (a path
// given with one), so it keeps the full text besides what().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/policy/term_kernel.h"
#include "quivex/plugin.h"

namespace quivex {

/// Entry point types, taken from the public header so host and plug-ins cannot disagree.
using PluginVersionFn = decltype(&quivex_truncator_abi_version);
using PluginDependsFn = decltype(&quivex_truncator_depends);
using TruncatorKeepFn = decltype(&quivex_truncator_keep);
using TruncatorKeepBatchFn = decltype(&quivex_truncator_keep_batch);
using NoiseFactorFn = decltype(&quivex_noise_factor);
using NoiseFactorBatchFn = decltype(&quivex_noise_factor_batch);
using PluginCreateFn = decltype(&quivex_truncator_create);
using PluginDestroyFn = decltype(&quivex_truncator_destroy);

enum class PluginKind { Truncator, Noise };

/// "truncator" or "noise", the kind word of the loader's messages.
const char* plugin_kind_word(PluginKind kind);

class PluginError : public Error {
 public:
  PluginError(ErrorKind kind, std::string message)
      : Error(kind, message), message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

/// The dependency bits a plug-in declared, refused when outside the known mask.
Depends depends_from_bits(uint32_t bits, PluginKind kind, std::string_view path);

/// An open library handle, closed (errors ignored) when it goes.
class PluginLibrary {
 public:
  PluginLibrary() noexcept = default;
  explicit PluginLibrary(void* handle) noexcept : handle_(handle) {}
  PluginLibrary(PluginLibrary&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
  PluginLibrary& operator=(PluginLibrary&& o) noexcept;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  ~PluginLibrary() { close(); }

  void close() noexcept;
  void* handle() const noexcept { return handle_; }

 private:
  void* handle_ = nullptr;
};

/// A plug-in that passed every loading check. Until `release` it owns the library and the
/// context; dropping it calls destroy(ctx) (when exported) and then closes the library.
struct LoadedPlugin {
  LoadedPlugin() = default;
  LoadedPlugin(LoadedPlugin&& o) noexcept;
  LoadedPlugin& operator=(LoadedPlugin&&) = delete;
  ~LoadedPlugin();

  void* ctx = nullptr;
  Depends depends;
  void* per_term = nullptr;  // quivex_truncator_keep or quivex_noise_factor, never null
  void* batch = nullptr;     // the optional batch entry
  PluginDestroyFn destroy = nullptr;
  PluginLibrary library;
};

/// The user's configuration as UTF-8 bytes (nullopt: none given). It is read only when the
/// plug-in exports create and destroy, so a source that converts a Python object is not
/// even asked otherwise.
using ConfigSource = std::function<std::optional<std::string>()>;
ConfigSource fixed_config(std::optional<std::string_view> config);

/// The loading procedure shared by both plug-in kinds.
LoadedPlugin load_plugin(PluginKind kind, std::string_view path, const ConfigSource& config);

}  // namespace quivex
