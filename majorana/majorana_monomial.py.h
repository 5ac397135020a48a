// The Python class MajoranaMonomial over the native value (majorana_monomial.h): type
// object and the conversions used for generator and key arguments.
#pragma once

#include "core/interface/pyapi.py.h"
#include "majorana/majorana_monomial.h"

namespace quivex::bind {

PyTypeObject* majorana_monomial_type();

/// A copy of the value of a MajoranaMonomial instance; anything else raises TypeError naming
/// the class, and `arg` unless it is null.
MajoranaMonomial majorana_monomial_from_python(PyObject* o, const char* arg);

py::Ref majorana_monomial_to_python(MajoranaMonomial value);

}  // namespace quivex::bind
