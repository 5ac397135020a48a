#include "hybrid/numpy_arrays.py.h"

#include <cstring>

// NumPy's API table lives in this file alone (a file-local pointer that import_numpy fills),
// so no other translation unit sees NumPy's headers.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"  // NumPy's own importer, unused here
#include <numpy/arrayobject.h>
#pragma GCC diagnostic pop

namespace quivex::bind {
namespace {

py::Ref import_multiarray() {
  PyObject* m = PyImport_ImportModule("numpy._core.multiarray");
  if (!m && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    PyErr_Clear();
    m = PyImport_ImportModule("numpy.core.multiarray");
  }
  return py::Ref::steal(m);
}

// Fills the API table on first use. A failed import leaves it empty, so the next call tries
// again.
void import_numpy() {
  if (PyArray_API) return;
  py::Ref capsule = py::getattr(import_multiarray().get(), "_ARRAY_API");
  if (!PyCapsule_CheckExact(capsule.get())) {
    py::raise(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
  }
  void** api = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (!api) py::throw_pending();
  PyArray_API = api;
  // The same checks as NumPy's own importer: an older ABI or feature level than the
  // headers' cannot serve this module.
  const unsigned abi = PyArray_GetNDArrayCVersion();
  const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
  if (NPY_VERSION < abi || NPY_FEATURE_VERSION > feature) {
    PyArray_API = nullptr;
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against NumPy ABI 0x%x, C-API 0x%x but the running NumPy "
                 "has ABI 0x%x, C-API 0x%x",
                 static_cast<unsigned>(NPY_VERSION), static_cast<unsigned>(NPY_FEATURE_VERSION), abi,
                 feature);
    py::throw_pending();
  }
  PyArray_RUNTIME_VERSION = static_cast<int>(feature);
}

bool is_complex128_rank3(PyObject* o) {
  if (!PyArray_Check(o)) return false;
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(arr) != 3) return false;
  PyArray_Descr* want = PyArray_DescrFromType(NPY_CDOUBLE);
  if (!want) py::throw_pending();
  const bool equiv = PyArray_EquivTypes(PyArray_DESCR(arr), want);
  Py_DECREF(want);
  return equiv;
}

MpsTensor tensor_from_array(PyObject* o) {
  import_numpy();
  if (!is_complex128_rank3(o)) py::cannot_cast(o, "ndarray");
  auto* arr = reinterpret_cast<PyArrayObject*>(o);
  const npy_intp* dims = PyArray_DIMS(arr);
  const npy_intp* strides = PyArray_STRIDES(arr);
  const char* base = PyArray_BYTES(arr);
  const auto chi_l = static_cast<size_t>(dims[0]), phys = static_cast<size_t>(dims[1]),
             chi_r = static_cast<size_t>(dims[2]);
  // Byte strides of any sign (a negative one walks from the other end) and any alignment:
  // each element is copied in index order, so the copy is row-major.
  std::vector<Complex> data;
  data.reserve(chi_l * phys * chi_r);
  for (npy_intp a = 0; a < dims[0]; ++a) {
    for (npy_intp s = 0; s < dims[1]; ++s) {
      const char* row = base + a * strides[0] + s * strides[1];
      for (npy_intp b = 0; b < dims[2]; ++b) {
        Complex c;
        std::memcpy(&c, row + b * strides[2], sizeof c);
        data.push_back(c);
      }
    }
  }
  return MpsTensor(std::move(data), chi_l, phys, chi_r);
}

}  // namespace

std::vector<MpsTensor> mps_from_numpy(PyObject* arrays) {
  return py::sequence_items<MpsTensor>(arrays, &tensor_from_array);
}

}  // namespace quivex::bind
