/*
 * Instantiates the shared term-sum class template for the Pauli traits and forwards each exported
 * entry point to it, so other bindings reach the type objects, borrows and conversions without
 * naming the template.
 */
#include "pauli/pauli_term_sum.py.h"

#include "core/interface/term_sum_class.py.h"
#include "pauli/pauli_traits.py.h"

namespace quivex::bind {
namespace {

using Class = TermSumClass<PauliTraits>;

}  // namespace

PyTypeObject* pauli_term_sum_type() { return Class::type.get(); }
PyTypeObject* pauli_term_streamer_type() { return Class::streamer_type.get(); }

Shared<PauliTermSum> borrow_pauli_term_sum(PyObject* o, const char* arg) { return Class::borrow(o, arg); }

py::Ref pauli_term_sum_to_python(PauliTermSum value) { return Class::to_python(std::move(value)); }

// from_storage rebuilds the key index from the store's rows before the value is wrapped in a new
// instance.
py::Ref pauli_term_sum_from_storage(Storage storage) {
  return Class::to_python(PauliTermSum::from_storage(std::move(storage)));
}

}  // namespace quivex::bind
