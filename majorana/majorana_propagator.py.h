// The Python class MajoranaPropagator: numeric propagation of MajoranaTermSum observables
// through circuits of Majorana-monomial rotations (core/interface/propagator.py.h).
#pragma once

#include "core/interface/pyapi.py.h"

namespace quivex::bind {

PyTypeObject* majorana_propagator_type();

}  // namespace quivex::bind
