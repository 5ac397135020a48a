// A Python scope for the engine-entry tests: small circuit classes with the attributes the
// engine reads (`Circuit.layers`, `Gate.generator`, `Gate.angle`, and any extra attribute
// such as `qiskit_gate_idx`), the module's value and noise classes, and a fake `tqdm.auto`
// whose bars record every call in `tqdm_calls` (installed for the scope's lifetime).
#pragma once

#include <string>

#include "core/interface/pyapi.py.h"
#include "core/policy/noise_models.py.h"
#include "majorana/majorana_monomial.py.h"
#include "pauli/pauli_string.py.h"
#include "tests/cpp/python_scope.py.h"

namespace quivex::testing_support {

class CircuitScope : public PythonScope {
 public:
  CircuitScope() {
    set("PauliString", bind::pauli_string_type());
    set("MajoranaMonomial", bind::majorana_monomial_type());
    set("UniformNoiseModel", bind::uniform_noise_model_type());
    set("GateNoiseModel", bind::gate_noise_model_type());
    exec(
        "import sys, types\n"
        "class Gate:\n"
        "    def __init__(self, generator, angle, **extra):\n"
        "        self.generator, self.angle = generator, angle\n"
        "        for k, v in extra.items(): setattr(self, k, v)\n"
        "class Circuit:\n"
        "    def __init__(self, layers): self.layers = layers\n"
        "def Z(q, n): return PauliString(0, 1 << q, n)\n"
        "def X(q, n): return PauliString(1 << q, 0, n)\n"
        "tqdm_calls = []\n"
        "class tqdm:\n"
        "    def __init__(self, *args, **kwargs): tqdm_calls.append(('init', sorted(kwargs.items())))\n"
        "    def set_postfix(self, postfix, **kwargs): tqdm_calls.append(('set_postfix', dict(postfix)))\n"
        "    def update(self, n): tqdm_calls.append(('update', n))\n"
        "    def close(self): tqdm_calls.append(('close',))\n"
        "_auto = types.ModuleType('tqdm.auto')\n"
        "_auto.tqdm = tqdm\n"
        "_package = types.ModuleType('tqdm')\n"
        "_package.auto = _auto\n"
        "_saved = {k: sys.modules.get(k) for k in ('tqdm', 'tqdm.auto')}\n"
        "sys.modules['tqdm'], sys.modules['tqdm.auto'] = _package, _auto\n");
  }
  ~CircuitScope() {
    exec(
        "for k, v in _saved.items():\n"
        "    if v is None: sys.modules.pop(k, None)\n"
        "    else: sys.modules[k] = v\n");
  }
  std::string repr(const char* expr) {
    bind::py::Ref r = bind::py::Ref::steal(PyObject_Repr(eval(expr).get()));
    return PyUnicode_AsUTF8(r.get());
  }
};

// The type and text of a raised Python error.
struct RaisedError {
  PyObject* type = nullptr;
  std::string message;
};

inline RaisedError raised(const bind::py::ErrorAlreadySet& e) {
  e.restore();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  RaisedError out{type, ""};
  if (value) {
    bind::py::Ref s = bind::py::Ref::steal(PyObject_Str(value));
    out.message = PyUnicode_AsUTF8(s.get());
  }
  Py_XDECREF(type);  // the exception classes are static builtins or kept by the test
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

}  // namespace quivex::testing_support
