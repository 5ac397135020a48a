// A namespace for Python snippets in the C++ tests that run inside the embedded
// interpreter: a globals dict with the builtins, into which tests put types and objects,
// run statements and evaluate expressions. Errors surface as bind::py::ErrorAlreadySet.
#pragma once

#include "core/interface/pyapi.py.h"

namespace quivex::testing_support {

class PythonScope {
 public:
  PythonScope() : globals_(bind::py::Ref::steal(PyDict_New())) {
    bind::py::check(PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins()));
  }
  void set(const char* name, PyTypeObject* t) { set(name, reinterpret_cast<PyObject*>(t)); }
  void set(const char* name, PyObject* o) { bind::py::check(PyDict_SetItemString(globals_.get(), name, o)); }
  void exec(const char* code) {
    bind::py::Ref::steal(PyRun_String(code, Py_file_input, globals_.get(), globals_.get()));
  }
  bind::py::Ref eval(const char* expr) {
    return bind::py::Ref::steal(PyRun_String(expr, Py_eval_input, globals_.get(), globals_.get()));
  }

 private:
  bind::py::Ref globals_;
};

}  // namespace quivex::testing_support
