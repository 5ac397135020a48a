// The Python class PauliString over the native value (pauli_string.h): type object and
// the conversions every other binding uses for generator and key arguments.
#pragma once

#include "core/interface/pyapi.py.h"
#include "pauli/pauli_string.h"

namespace quivex::bind {

PyTypeObject* pauli_string_type();

/// A copy of the value of a PauliString instance; anything else raises TypeError naming
/// the class, and `arg` unless it is null.
PauliString pauli_string_from_python(PyObject* o, const char* arg);

py::Ref pauli_string_to_python(PauliString value);

}  // namespace quivex::bind
