// The Python class NativeTruncator over the plug-in handle of native_truncator.h.
#pragma once

#include "core/interface/pyapi.py.h"
#include "core/policy/native_truncator.h"

namespace quivex::bind {

PyTypeObject* native_truncator_type();

/// The handle of a NativeTruncator instance (subclasses included), or null for any other
/// object.
const NativeTruncator* native_truncator_of(PyObject* o);

/// A new NativeTruncator object sharing `value`'s plug-in.
py::Ref native_truncator_to_python(NativeTruncator value);

}  // namespace quivex::bind
