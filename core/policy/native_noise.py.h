// The Python class NativeNoiseModel, the owner of a loaded noise plug-in
// (native_noise.h): the plug-in is destroyed and unloaded when the object goes.
#pragma once

#include "core/interface/pyapi.py.h"
#include "core/policy/native_noise.h"

namespace quivex::bind {

PyTypeObject* native_noise_model_type();

/// The plug-in owned by a NativeNoiseModel instance (subclasses included), or null for any
/// other object; valid while the object lives.
const NativeNoiseModel* native_noise_model_of(PyObject* o);

}  // namespace quivex::bind
