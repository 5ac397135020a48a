// Site tensors read from NumPy arrays through NumPy's C array API. The API table comes from
// the `_ARRAY_API` capsule of numpy._core.multiarray (NumPy 2) or numpy.core.multiarray
// (NumPy 1), imported on the first array read, never when the module is loaded.
#pragma once

#include <vector>

#include "core/interface/pyapi.py.h"
#include "hybrid/mps.h"

namespace quivex::bind {

/// One tensor per item of a sequence of rank-3 arrays with a dtype equivalent to native
/// complex128 (ndarray or a subclass), each copied row-major over its three indexes as
/// Python indexes it, whatever its strides. A str raises TypeError "Can't extract `str` to
/// `Vec`"; another non-sequence "'<type>' object cannot be cast as 'Sequence'", an item of
/// the wrong type, rank or dtype "'<type>' object cannot be cast as 'ndarray'".
std::vector<MpsTensor> mps_from_numpy(PyObject* arrays);

}  // namespace quivex::bind
