// extract_gate_param: the part of the coefficient interface that reads a Python gate
// object. For both numeric coefficient types the parameter is the gate's "angle" as a
// 64-bit float; the symbolic type brings its own reader.
#pragma once

#include <type_traits>

#include "core/algebra/coeff.h"
#include "core/interface/pyapi.py.h"

namespace quivex::bind {

/// Reads gate.angle through the interpreter's float conversion (an exact float directly).
/// The Python error of the attribute lookup or of the conversion passes unchanged; no range
/// check (NaN and infinite angles are accepted).
double extract_numeric_gate_param(PyObject* gate);

template <class C>
  requires std::is_floating_point_v<C>
typename CoeffRepr<C>::Param extract_gate_param(PyObject* gate) {
  return extract_numeric_gate_param(gate);
}

}  // namespace quivex::bind
