// Module entry of quivex._native_core: single-phase initialisation that builds the module
// once per process, refuses sub-interpreters and adds the registry's classes and
// functions, in a fixed order, together with `__all__`.
#include <atomic>
#include <mutex>

#include "core/interface/pyapi.py.h"
#include "ext/registry.py.h"

namespace quivex::bind {
namespace {

// Single-phase definition with no per-module state and no method table; populate adds every
// attribute after the module is created.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native_core",
    "",  // the module's __doc__ is the empty string
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Holds -1 until the first interpreter to import claims it with its id; any other interpreter is
// then refused.
std::atomic<int64_t> first_interpreter{-1};
std::mutex init_mutex;
// The module built by the first successful import, holding its own reference so that a repeated
// import returns the same object.
PyObject* cached_module = nullptr;

py::Ref native_available(PyObject*) { return py::boolean(true); }

PyMethodDef native_available_def =
    py::function_noargs<&native_available>("native_available", "native_available()\n--\n\n");

// Creates __all__ as an empty list on first use, treating only AttributeError as missing, so
// __all__ lists names in the order they are added.
void add(PyObject* module, const char* name, py::Ref value) {
  py::Ref all = py::Ref::steal_nullable(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_pending();
    PyErr_Clear();
    all = py::Ref::steal(PyList_New(0));
    py::check(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  py::Ref key = py::str(name);
  py::check(PyList_Append(all.get(), key.get()));
  py::check(PyObject_SetAttr(module, key.get(), value.get()));
}

void add_function(PyObject* module, PyMethodDef* def) {
  py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
  // The module is bound as self and its name as __module__; the public name is then read back from
  // the function's __name__.
  py::Ref fn = py::Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  py::Ref name = py::getattr(fn.get(), "__name__");
  const char* utf8 = PyUnicode_AsUTF8(name.get());
  if (!utf8) py::throw_pending();
  add(module, utf8, fn);
}

void add_class(PyObject* module, const char* name, PyTypeObject* (*type)()) {
  PyTypeObject* t = type();
  add(module, name, py::Ref::borrow(reinterpret_cast<PyObject*>(t)));
}

void populate(PyObject* module) {
  add_function(module, &native_available_def);
  for (const RegistryEntry& e : registry_classes()) add_class(module, e.name, e.type);
  if (PyMethodDef* last = registry_last_function()) add_function(module, last);
}

PyObject* init() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot read the interpreter id");
    return nullptr;
  }
  int64_t expected = -1;
  // The exchange does nothing once an id is stored; the load after it tells whether the stored id
  // is this interpreter's.
  first_interpreter.compare_exchange_strong(expected, id);
  if (first_interpreter.load() != id) {
    PyErr_SetString(PyExc_ImportError,
                    "quivex._native_core does not support sub-interpreters");
    return nullptr;
  }

  // A second importing thread waits, without the interpreter lock, for the first.
  std::unique_lock<std::mutex> lock(init_mutex, std::try_to_lock);
  // Blocking while holding the interpreter lock could deadlock against the thread that owns the
  // mutex, because populate needs that lock.
  if (!lock.owns_lock()) {
    py::Unlocked unlocked;
    lock.lock();
  }
  // Later imports get a new reference to the cached module instead of building another one.
  if (cached_module) {
    Py_INCREF(cached_module);
    return cached_module;
  }
  return py::entry<PyObject*>(nullptr, [] {
    py::Ref module = py::Ref::steal(PyModule_Create2(&module_def, 1013));
    populate(module.get());
    // The extra reference kept in cached_module outlives the one returned to the caller.
    cached_module = module.get();
    Py_INCREF(cached_module);
    return module.release();
  });
}

}  // namespace
}  // namespace quivex::bind

PyMODINIT_FUNC PyInit__native_core() { return quivex::bind::init(); }
