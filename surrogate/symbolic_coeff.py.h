// extract_gate_param for symbolic coefficients: a gate whose "param_index" is not None is
// symbolic in that parameter (its "angle" is not read); otherwise its "angle" is the fixed
// angle of a numeric gate.
#pragma once

#include <type_traits>

#include "core/interface/pyapi.py.h"
#include "surrogate/symbolic_coeff.h"

namespace quivex::bind {

/// Reads gate.param_index (an unsigned 32-bit int: the integer conversion's TypeError for a
/// non-integer, OverflowError outside 0 .. 2^32 - 1) or, when it is None, gate.angle through
/// the interpreter's float conversion. Python errors pass unchanged: a gate attribute is
/// no argument, so no argument name is put in front.
GateParam extract_symbolic_gate_param(PyObject* gate);

template <class C>
  requires std::is_same_v<C, SymbolicCoeff>
GateParam extract_gate_param(PyObject* gate) {
  return extract_symbolic_gate_param(gate);
}

}  // namespace quivex::bind
