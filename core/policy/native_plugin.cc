#include "core/policy/native_plugin.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace quivex {
namespace {

std::string prefix_of(PluginKind kind) {
  return std::string("quivex_") + plugin_kind_word(kind) + "_";
}

std::string quoted_path(PluginKind kind, std::string_view path) {
  std::string s = plugin_kind_word(kind);
  s += " plugin '";
  s += path;
  s += "'";
  return s;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

// A symbol, or null with the loader's reason in `why`. A symbol that resolves to address
// null counts as missing too: calling it would jump to address 0.
void* find_symbol(void* lib, const std::string& name, std::string* why) {
  dlerror();
  void* sym = dlsym(lib, name.c_str());
  if (sym) return sym;
  const char* err = dlerror();
  if (why) *why = err ? err : name + " resolves to a null address";
  return nullptr;
}

void* require_symbol(void* lib, PluginKind kind, std::string_view path, const std::string& name) {
  std::string why;
  void* sym = find_symbol(lib, name, &why);
  if (!sym) {
    throw PluginError(ErrorKind::Value,
                      quoted_path(kind, path) + " does not export " + name + ": " + why);
  }
  return sym;
}

// The path as the C string handed to dlopen, or the reason it cannot be one: a trailing
// NUL ends the string, any other NUL makes it unusable.
std::optional<std::string> c_path(std::string_view path, std::string* why) {
  if (!path.empty() && path.back() == '\0') {
    std::string_view body = path.substr(0, path.size() - 1);
    if (body.find('\0') != std::string_view::npos) {
      *why = "could not create a C string from bytes with trailing null";
      return std::nullopt;
    }
    return std::string(body);
  }
  if (path.find('\0') != std::string_view::npos) {
    *why = "could not create a C string from bytes";
    return std::nullopt;
  }
  return std::string(path);
}

// Every symbol is bound at load, so a library with an unresolved function is refused here
// instead of ending the process at its first call on a worker; its symbols stay local. A
// path without a slash names a file in the working directory, never one on the system's
// library path (and the empty path, which would be the host program, fails to open).
PluginLibrary open_library(PluginKind kind, std::string_view path) {
  std::string why;
  std::optional<std::string> c = c_path(path, &why);
  if (c) {
    if (c->find('/') == std::string::npos) c->insert(0, "./");
    dlerror();
    if (void* handle = dlopen(c->c_str(), RTLD_NOW | RTLD_LOCAL)) return PluginLibrary(handle);
    const char* err = dlerror();
    why = err ? err : "dlopen failed, but system did not report the error";
  }
  throw PluginError(ErrorKind::OS, std::string("failed to load ") + quoted_path(kind, path) +
                                       ": " + why);
}

}  // namespace

const char* plugin_kind_word(PluginKind kind) {
  return kind == PluginKind::Truncator ? "truncator" : "noise";
}

Depends depends_from_bits(uint32_t bits, PluginKind kind, std::string_view path) {
  if (std::optional<Depends> d = Depends::from_bits(bits)) return *d;
  throw PluginError(ErrorKind::Value,
                    quoted_path(kind, path) + " declares unknown dependency bits " + hex(bits) +
                        " (this build understands " + hex(Depends::kKnownMask) +
                        "); it was likely built against a newer quivex");
}

PluginLibrary& PluginLibrary::operator=(PluginLibrary&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

void PluginLibrary::close() noexcept {
  if (handle_) (void)dlclose(std::exchange(handle_, nullptr));
}

LoadedPlugin::LoadedPlugin(LoadedPlugin&& o) noexcept
    : ctx(o.ctx),
      depends(o.depends),
      per_term(o.per_term),
      batch(o.batch),
      destroy(std::exchange(o.destroy, nullptr)),
      library(std::move(o.library)) {}

LoadedPlugin::~LoadedPlugin() {
  if (destroy) destroy(ctx);
  // `library` closes after this body, so the plug-in is destroyed while still loaded.
}

ConfigSource fixed_config(std::optional<std::string_view> config) {
  std::optional<std::string> copy;
  if (config) copy.emplace(*config);
  return [copy] { return copy; };
}

LoadedPlugin load_plugin(PluginKind kind, std::string_view path, const ConfigSource& config_source) {
  const std::string prefix = prefix_of(kind);
  LoadedPlugin out;
  out.library = open_library(kind, path);
  void* lib = out.library.handle();

  const std::string version_name = prefix + "abi_version";
  auto version = reinterpret_cast<PluginVersionFn>(require_symbol(lib, kind, path, version_name));
  const uint32_t abi = version();
  if (abi != QUIVEX_PLUGIN_ABI_VERSION) {
    throw PluginError(ErrorKind::Value, quoted_path(kind, path) + " targets ABI version " +
                                            std::to_string(abi) + ", expected " +
                                            std::to_string(QUIVEX_PLUGIN_ABI_VERSION));
  }

  if (void* sym = find_symbol(lib, prefix + "depends", nullptr)) {
    out.depends = depends_from_bits(reinterpret_cast<PluginDependsFn>(sym)(), kind, path);
  }

  const std::string per_term_name = prefix + (kind == PluginKind::Truncator ? "keep" : "factor");
  out.per_term = require_symbol(lib, kind, path, per_term_name);
  out.batch = find_symbol(lib, per_term_name + "_batch", nullptr);

  const std::string create_name = prefix + "create";
  const std::string destroy_name = prefix + "destroy";
  void* create = find_symbol(lib, create_name, nullptr);
  void* destroy = find_symbol(lib, destroy_name, nullptr);
  if ((create == nullptr) != (destroy == nullptr)) {
    throw PluginError(ErrorKind::Value, quoted_path(kind, path) + " must export both " +
                                            create_name + " and " + destroy_name + ", or neither");
  }
  if (create) {
    auto create_fn = reinterpret_cast<PluginCreateFn>(create);
    const std::optional<std::string> config = config_source ? config_source() : std::nullopt;
    if (config) {
      if (size_t nul = config->find('\0'); nul != std::string_view::npos) {
        throw PluginError(ErrorKind::Value,
                          "nul byte found in provided data at position: " + std::to_string(nul));
      }
      out.ctx = create_fn(config->c_str());
    } else {
      out.ctx = create_fn(nullptr);
    }
    // From here on dropping `out` destroys the context before the library closes.
    out.destroy = reinterpret_cast<PluginDestroyFn>(destroy);
  }
  return out;
}

}  // namespace quivex
