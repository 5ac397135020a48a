// A namespace for Python snippets in the C++ tests that run inside the embedded
// interpreter: a globals dict with the builtins, into which tests put types and objects,
// run statements and evaluate expressions. Errors surface as py::ErrorAlreadySet.
#pragma once

#include "core/interface/pyapi.py.h"

namespace quivex::testing_support {

class PythonScope {
 public:
  PythonScope() : globals_(py::Ref::steal(PyDict_New())) {
    py::check(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()));
  }
  void set(const char* name, PyTypeObject* t) { set(name, reinterpret_cast<PyObject*>(t)); }
  void set(const char* name, PyObject* o) { py::check(PyDict_SetItemString(globals_.get(), name, o)); }
  void exec(const char* code) {
    py::Ref::steal(PyRun_String(code, Py_file_input, globals_.get(), globals_.get()));
  }
  py::Ref eval(const char* expr) {
    return py::Ref::steal(PyRun_String(expr, Py_eval_input, globals_.get(), globals_.get()));
  }

 private:
  py::Ref globals_;
};

}  // namespace quivex::testing_support
