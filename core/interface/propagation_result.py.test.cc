/*
 * Checks the Python side of PropagationResult. An instance from into_pyobject has the registered
 * type, and its repr matches the native one. Each property converts its field, n_terms yields a
 * distinct list on each access, and assigning a property raises AttributeError.
 */
#include <gtest/gtest.h>

#include "core/interface/propagation_result.py.h"

namespace quivex::bind {
namespace {

std::string repr_of(PyObject* o) {
  // PyObject_Repr returns a new reference, which r takes over; the UTF-8 pointer is valid only
  // while r lives, so it is copied into the returned string first.
  py::Ref r = py::Ref::steal(PyObject_Repr(o));
  return PyUnicode_AsUTF8(r.get());
}

TEST(PropagationResultObject, HoldsTheRecordBehindReadOnlyProperties) {
  py::Ref obj = bind::into_pyobject(PropagationResult{{5, 9, 2}, 0.25, 4096, 7});
  EXPECT_EQ(Py_TYPE(obj.get()), bind::propagation_result_type());
  EXPECT_EQ(repr_of(obj.get()),
            "PropagationResult(expectation_value=0.25, n_terms=[3 entries], sparse_key_bytes=4096, "
            "terms_below_cutoff=7)");
  py::Ref ev = py::getattr(obj.get(), "expectation_value");
  EXPECT_EQ(PyFloat_AsDouble(ev.get()), 0.25);
  py::Ref bytes = py::getattr(obj.get(), "sparse_key_bytes");
  EXPECT_EQ(PyLong_AsUnsignedLongLong(bytes.get()), 4096u);
  py::Ref below = py::getattr(obj.get(), "terms_below_cutoff");
  EXPECT_EQ(PyLong_AsUnsignedLongLong(below.get()), 7u);

  // n_terms is a new list on every access.
  py::Ref first = py::getattr(obj.get(), "n_terms");
  EXPECT_EQ(repr_of(first.get()), "[5, 9, 2]");
  // Appending to the first list must leave the second access unchanged, which shows the list is
  // rebuilt from the record.
  py::check(PyList_Append(first.get(), Py_None));
  py::Ref second = py::getattr(obj.get(), "n_terms");
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(repr_of(second.get()), "[5, 9, 2]");

  EXPECT_EQ(PyObject_SetAttrString(obj.get(), "expectation_value", Py_None), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_AttributeError));
  PyErr_Clear();

  // An integral double prints without a fraction, as "2", and an empty n_terms reports 0 entries.
  py::Ref two = bind::into_pyobject(PropagationResult{{}, 2.0, 0, 0});
  EXPECT_EQ(repr_of(two.get()),
            "PropagationResult(expectation_value=2, n_terms=[0 entries], sparse_key_bytes=0, "
            "terms_below_cutoff=0)");
}

}  // namespace
}  // namespace quivex::bind
