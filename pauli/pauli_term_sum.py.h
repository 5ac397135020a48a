// The Python classes PauliTermSum and PauliTermStreamer over PauliTermSum
// (pauli_term_sum.h), and what other bindings use of them: the type objects, borrows of an
// instance's value and the conversion of a value (or a bare store) into a new instance.
#pragma once

#include "core/interface/borrow.h"
#include "core/interface/pyapi.py.h"
#include "pauli/pauli_term_sum.h"

namespace quivex::bind {

PyTypeObject* pauli_term_sum_type();
PyTypeObject* pauli_term_streamer_type();

/// A shared borrow of the value of a PauliTermSum instance, held until the guard goes (it
/// may be kept while the interpreter lock is released). Anything else raises TypeError
/// naming `arg`; an instance held exclusively raises RuntimeError "Already mutably
/// borrowed".
Shared<PauliTermSum> borrow_pauli_term_sum(PyObject* o, const char* arg);

/// A new PauliTermSum instance owning `value`.
py::Ref pauli_term_sum_to_python(PauliTermSum value);

/// A new PauliTermSum instance owning `storage`, its index rebuilt from the rows (rows are
/// expected to hold distinct keys; of equal ones the later wins the index).
py::Ref pauli_term_sum_from_storage(Storage storage);

}  // namespace quivex::bind
