/*
 * Lists MajoranaMonomial and PauliString as the module's classes and adds no final function, since
 * registry_last_function returns null.
 */
#include "ext/registry.h"

#include "majorana/majorana_monomial.py.h"
#include "pauli/pauli_string.py.h"

namespace quivex {

const std::vector<RegistryEntry>& registry_classes() {
  static const std::vector<RegistryEntry> entries = {
      {"MajoranaMonomial", &bind::majorana_monomial_type},
      {"PauliString", &bind::pauli_string_type},
  };
  return entries;
}

PyMethodDef* registry_last_function() { return nullptr; }

}  // namespace quivex
