// The module's registry: its classes in registration order, and the function added after
// them. `native_available` comes first and is defined by the module entry itself.
#pragma once

#include <vector>

#include "core/interface/pyapi.py.h"

namespace quivex::bind {

struct RegistryEntry {
  const char* name;
  PyTypeObject* (*type)();  // creates the type object on first use
};

const std::vector<RegistryEntry>& registry_classes();
/// The module-level function registered last; null while it is not part of the module.
PyMethodDef* registry_last_function();

}  // namespace quivex::bind
