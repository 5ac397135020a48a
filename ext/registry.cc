#include "ext/registry.h"

namespace quivex {

const std::vector<RegistryEntry>& registry_classes() {
  static const std::vector<RegistryEntry> entries = {};
  return entries;
}

PyMethodDef* registry_last_function() { return nullptr; }

}  // namespace quivex
