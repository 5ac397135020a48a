// The Python classes MajoranaTermSum and MajoranaTermStreamer over MajoranaTermSum
// (majorana_term_sum.h), and what other bindings use of them: the type objects, borrows of
// an instance's value and the conversion of a value (or a bare store) into a new instance.
#pragma once

#include "core/interface/borrow.h"
#include "core/interface/pyapi.py.h"
#include "majorana/majorana_term_sum.h"

namespace quivex::bind {

PyTypeObject* majorana_term_sum_type();
PyTypeObject* majorana_term_streamer_type();

/// A shared borrow of the value of a MajoranaTermSum instance, held until the guard goes (it
/// may be kept while the interpreter lock is released). Anything else raises TypeError
/// naming `arg`; an instance held exclusively raises RuntimeError "Already mutably
/// borrowed".
Shared<MajoranaTermSum> borrow_majorana_term_sum(PyObject* o, const char* arg);

/// A new MajoranaTermSum instance owning `value`.
py::Ref majorana_term_sum_to_python(MajoranaTermSum value);

/// A new MajoranaTermSum instance owning `storage`, its index rebuilt from the rows (rows
/// are expected to hold distinct keys; of equal ones the later wins the index).
py::Ref majorana_term_sum_from_storage(Storage storage);

}  // namespace quivex::bind
