/*
 * Reads a gate's "angle" attribute and converts it to double.
 */
#include "core/algebra/coeff.py.h"

namespace quivex::bind {

double extract_numeric_gate_param(PyObject* gate) {
  py::Ref angle = py::getattr(gate, "angle");
  return py::to_f64(angle.get());
}

}  // namespace quivex::bind
