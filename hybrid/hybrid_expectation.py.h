// The module function hybrid_expectation(observable, mps_arrays): the expectation value of a
// PauliTermSum in a matrix product state given as NumPy arrays.
#pragma once

#include "core/interface/pyapi.py.h"

namespace quivex::bind {

/// The method definition the module entry registers.
PyMethodDef* hybrid_expectation_def();

}  // namespace quivex::bind
