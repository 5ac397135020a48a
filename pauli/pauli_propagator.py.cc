/*
 * Builds the `PauliPropagator` Python type from the shared propagator template, specialised with
 * `PauliTraits`, and hands out that one type object through a lazy holder.
 */
#include "pauli/pauli_propagator.py.h"

#include "core/interface/propagator.py.h"
#include "pauli/pauli_traits.py.h"

namespace quivex::bind {
namespace {

PyTypeObject* create_type() { return create_propagator_type<PauliTraits>(); }
py::LazyType type(&create_type);

}  // namespace

PyTypeObject* pauli_propagator_type() { return type.get(); }

}  // namespace quivex::bind
