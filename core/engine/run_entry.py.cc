/*
 * Python-side helpers for reading a circuit: collecting its gate objects layer by layer, reading
 * an optional gate index, and raising ValueError messages for generators that act beyond the run's
 * units or a key's capacity.
 */
#include "core/engine/run_entry.py.h"

#include <string>

namespace quivex::bind {

std::vector<std::vector<py::Ref>> circuit_gate_objects(PyObject* circuit) {
  py::Ref layers = py::getattr(circuit, "layers");
  // Each layer becomes a vector of held references, so the gate objects stay alive while the
  // caller reads their attributes.
  return py::sequence_items<std::vector<py::Ref>>(layers.get(), [](PyObject* layer) {
    return py::sequence_items<py::Ref>(layer, [](PyObject* gate) { return py::Ref::borrow(gate); });
  });
}

std::optional<uint64_t> qiskit_gate_index(PyObject* gate) {
  // A failed lookup, a failed index conversion or a value outside unsigned long long is cleared
  // and read as no index, so a bad attribute never raises.
  py::Ref value = py::Ref::steal_nullable(PyObject_GetAttrString(gate, "qiskit_gate_idx"));
  if (!value) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (value.get() == Py_None || !PyIndex_Check(value.get())) return std::nullopt;
  py::Ref index = py::Ref::steal_nullable(PyNumber_Index(value.get()));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones value is also a valid result, so only a pending error tells a failed conversion
  // apart from 2^64-1.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

void refuse_unit_beyond_run(size_t layer, size_t gate, const char* unit_name, uint64_t unit, uint64_t n_units) {
  const std::string unit_text(unit_name);
  py::raise(PyExc_ValueError, "quivex: gate " + std::to_string(gate) + " of layer " + std::to_string(layer) +
                                  " acts on " + unit_text + " " + std::to_string(unit) + ", but the observable has " +
                                  std::to_string(n_units) + " " + unit_text + (n_units == 1 ? "" : "s"));
}

void refuse_unit_beyond_key(const std::string& what, const char* unit_name, uint64_t unit, uint64_t capacity) {
  const std::string unit_text(unit_name);
  py::raise(PyExc_ValueError, "quivex: " + what + " acts on " + unit_text + " " + std::to_string(unit) +
                                  ", but a surrogate build holds at most " + std::to_string(capacity) + " " +
                                  unit_text + "s");
}

}  // namespace quivex::bind
