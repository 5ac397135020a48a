// The Python class PropagationResult over the record of propagation_result.h. Python code
// cannot create instances; the engine's records are moved into new ones.
#pragma once

#include "core/interface/propagation_result.h"
#include "core/interface/pyapi.py.h"

namespace quivex::bind {

PyTypeObject* propagation_result_type();

/// A new PropagationResult object holding `record`.
py::Ref into_pyobject(PropagationResult record);

}  // namespace quivex::bind
