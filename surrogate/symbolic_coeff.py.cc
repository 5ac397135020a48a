/*
 * Reads a Python gate as a GateParam: symbolic when param_index is not None, otherwise numeric
 * from its angle attribute.
 */
#include "surrogate/symbolic_coeff.py.h"

namespace quivex::bind {

GateParam extract_symbolic_gate_param(PyObject* gate) {
  py::Ref index = py::getattr(gate, "param_index");
  if (index.get() != Py_None) return GateParam::symbolic(py::to_u32(index.get()));
  py::Ref angle = py::getattr(gate, "angle");
  return GateParam::numeric(py::to_f64(angle.get()));
}

}  // namespace quivex::bind
