// The Python noise model classes: UniformNoiseModel (exponential damping by weight, over
// the record of noise_models.h) and GateNoiseModel (a wrapper that forwards every call to
// an inner Python object). Noise resolution reads the rate of the first directly and looks
// through the second to its inner object.
#pragma once

#include "core/interface/pyapi.py.h"
#include "core/policy/noise_models.h"

namespace quivex::bind {

PyTypeObject* uniform_noise_model_type();
PyTypeObject* gate_noise_model_type();

/// The record of a UniformNoiseModel instance (subclasses included), or null for any other
/// object.
const UniformNoiseModel* uniform_noise_model_of(PyObject* o);

/// The wrapped object of a GateNoiseModel instance (subclasses included), borrowed; null for
/// any other object.
PyObject* gate_noise_model_inner(PyObject* o);

/// `result` of a Python damping_factor call as a double: a float is read directly, anything
/// else goes through float() (whose error passes unchanged).
double damping_result(const py::Ref& result);

}  // namespace quivex::bind
