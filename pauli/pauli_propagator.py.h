// The Python class PauliPropagator: numeric propagation of PauliTermSum observables
// through circuits of Pauli rotations (core/interface/propagator.py.h).
#pragma once

#include "core/interface/pyapi.py.h"

namespace quivex::bind {

PyTypeObject* pauli_propagator_type();

}  // namespace quivex::bind
