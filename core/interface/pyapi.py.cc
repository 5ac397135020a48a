#include "core/interface/pyapi.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quivex::py {

// ---------------------------------------------------------------------------------------
// Errors

bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

namespace {
int release_pending(void* arg) {
  Py_DECREF(static_cast<PyObject*>(arg));
  return 0;
}
}  // namespace

void release_from_any_thread(PyObject* o) noexcept {
  if (!o || !Py_IsInitialized() || is_finalizing()) return;
  if (PyGILState_Check()) {
    Py_DECREF(o);
    return;
  }
  // A full queue leaks the reference rather than risk a deadlock.
  (void)Py_AddPendingCall(&release_pending, o);
}

struct ErrorAlreadySet::State {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;

  // The last copy may go on a worker thread (see release_from_any_thread).
  ~State() {
    release_from_any_thread(type);
    release_from_any_thread(value);
    release_from_any_thread(tb);
  }
};

ErrorAlreadySet::ErrorAlreadySet() : state_(std::make_shared<State>()) {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  PyErr_Fetch(&state_->type, &state_->value, &state_->tb);
}

void ErrorAlreadySet::restore() const {
  // Restoring hands the references to the interpreter; this copy keeps new ones so that a
  // second restore (or the release) stays balanced.
  Py_XINCREF(state_->type);
  Py_XINCREF(state_->value);
  Py_XINCREF(state_->tb);
  PyErr_Restore(state_->type, state_->value, state_->tb);
}

bool ErrorAlreadySet::matches(PyObject* type) const {
  return state_->type && PyErr_GivenExceptionMatches(state_->type, type);
}

void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw ErrorAlreadySet();
}

void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

PyObject* internal_error_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewException("quivex._native_core.InternalError", PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {
PyObject* python_type_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Value: return PyExc_ValueError;
    case ErrorKind::Type: return PyExc_TypeError;
    case ErrorKind::Overflow: return PyExc_OverflowError;
    case ErrorKind::Runtime: return PyExc_RuntimeError;
    case ErrorKind::OS: return PyExc_OSError;
    case ErrorKind::Memory: return PyExc_MemoryError;
  }
  return PyExc_RuntimeError;
}

void set_internal_error(const char* what) {
  PyObject* type = internal_error_type();
  if (!type) return;  // the creation's own error (a MemoryError) stays pending
  PyErr_SetString(type, what);
}
}  // namespace

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const ErrorAlreadySet& e) {
    e.restore();
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::Memory) {
      PyErr_NoMemory();
    } else {
      PyErr_SetString(python_type_of(e.kind()), e.what());
    }
  } catch (const InternalFailure& e) {
    set_internal_error(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_internal_error(e.what());
  } catch (...) {
    set_internal_error("unknown C++ exception");
  }
}

// ---------------------------------------------------------------------------------------
// Helpers

void long_to_le_bytes(PyObject* v, unsigned char* out, size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
  int rc = _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(v), out, n, 1, 0, 1);
#else
  int rc = _PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(v), out, n, 1, 0);
#endif
  if (rc < 0) throw_pending();
}

Ref long_from_le_bytes(const unsigned char* data, size_t n) {
  return Ref::steal(_PyLong_FromByteArray(data, n, /*little_endian=*/1, /*is_signed=*/0));
}

Ref list(std::vector<Ref> items) {
  Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return l;
}

std::string type_name(PyObject* o) {
  const char* n = Py_TYPE(o)->tp_name;
  const char* dot = std::strrchr(n, '.');
  return dot ? dot + 1 : n;
}

void wrong_type(const char* arg, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %s", arg, expected,
               type_name(got).c_str());
  throw ErrorAlreadySet();
}

void cannot_cast(PyObject* got, const char* expected) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(got)));
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name.get(), expected);
  throw ErrorAlreadySet();
}

void rethrow_for_argument(const char* arg, const ErrorAlreadySet& e) {
  e.restore();
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  Ref original = Ref::steal_nullable(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref text = Ref::steal(PyUnicode_FromFormat("argument '%s': %S", arg, original.get()));
  Ref renamed = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  PyException_SetCause(renamed.get(), original.release());
  PyErr_SetObject(PyExc_TypeError, renamed.get());
  throw ErrorAlreadySet();
}

void check_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
  if (PySequence_Check(o)) return;
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref sequence = getattr(abc.get(), "Sequence");
  const int is = PyObject_IsInstance(o, sequence.get());
  if (is < 0) throw_pending();
  if (!is) cannot_cast(o, "Sequence");
}

// ---------------------------------------------------------------------------------------
// Argument binding

namespace {
[[noreturn]] void too_many(const char* func, size_t n, size_t required, Py_ssize_t given) {
  if (n == 0) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", func, given);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes %s %zu positional argument%s (%zd given)", func,
                 required == n ? "exactly" : "at most", n, n == 1 ? "" : "s", given);
  }
  throw ErrorAlreadySet();
}

void bind_keyword(const char* func, const char* const* names, size_t n, Py_ssize_t nargs,
                  PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) raise_type_error("keywords must be strings");
  for (size_t i = 0; i < n; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, names[i]) != 0) continue;
    if (static_cast<Py_ssize_t>(i) < nargs || out[i]) {
      PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zu)",
                   func, names[i], i + 1);
      throw ErrorAlreadySet();
    }
    out[i] = value;
    return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, func);
  throw ErrorAlreadySet();
}

void check_required(const char* func, const char* const* names, size_t required,
                    PyObject** out) {
  for (size_t i = 0; i < required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", func,
                   names[i], i + 1);
      throw ErrorAlreadySet();
    }
  }
}
}  // namespace

namespace detail {
void bind(const char* func, const char* const* names, size_t n, size_t required, Args a,
          PyObject** out) {
  Py_ssize_t nargs = PyVectorcall_NARGS(a.nargs);
  if (nargs > static_cast<Py_ssize_t>(n)) too_many(func, n, required, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = a.args[i];
  if (a.kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(a.kwnames);
    if (n == 0 && nkw > 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", func);
      throw ErrorAlreadySet();
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      bind_keyword(func, names, n, nargs, PyTuple_GET_ITEM(a.kwnames, k), a.args[nargs + k],
                   out);
    }
  }
  check_required(func, names, required, out);
}

void bind(const char* func, const char* const* names, size_t n, size_t required, PyObject* tuple,
          PyObject* dict, PyObject** out) {
  Py_ssize_t nargs = tuple ? PyTuple_GET_SIZE(tuple) : 0;
  if (nargs > static_cast<Py_ssize_t>(n)) too_many(func, n, required, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(tuple, i);
  if (dict && PyDict_GET_SIZE(dict) > 0) {
    if (n == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", func);
      throw ErrorAlreadySet();
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) bind_keyword(func, names, n, nargs, key, value, out);
  }
  check_required(func, names, required, out);
}
}  // namespace detail

void bind_none(const char* func, Args a) { detail::bind(func, nullptr, 0, 0, a, nullptr); }

// ---------------------------------------------------------------------------------------
// Converters

namespace {
Ref as_index(PyObject* o, const char* arg) {
  if (PyLong_Check(o)) return Ref::borrow(o);
  if (!PyIndex_Check(o)) wrong_type(arg, "int", o);
  return Ref::steal(PyNumber_Index(o));
}
}  // namespace

uint64_t to_u64(PyObject* o, const char* arg) {
  Ref i = as_index(o, arg);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}

uint32_t to_u32(PyObject* o, const char* arg) {
  uint64_t v = to_u64(o, arg);
  if (v > std::numeric_limits<uint32_t>::max()) {
    raise(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
  }
  return static_cast<uint32_t>(v);
}

int64_t to_i64(PyObject* o, const char* arg) {
  Ref i = as_index(o, arg);
  long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) throw_pending();
  return v;
}

bool to_bool_strict(PyObject* o, const char* arg) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  wrong_type(arg, "bool", o);
}

double to_f64(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return v;
}

double to_f64(PyObject* o, const char* arg) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_pending();
    PyErr_Clear();
    wrong_type(arg, "float", o);
  }
  return v;
}

bool to_bool(PyObject* o, const char* arg) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's bool scalar, recognised by its type name so that NumPy is never imported.
  const char* name = Py_TYPE(o)->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw_pending();
    return truth != 0;
  }
  wrong_type(arg, "bool", o);
}

unsigned __int128 to_u128(PyObject* o, const char* arg) {
  Ref i = as_index(o, arg);
  unsigned char buf[16];
  long_to_le_bytes(i.get(), buf, sizeof buf);
  unsigned __int128 v = 0;
  for (int k = 15; k >= 0; --k) v = (v << 8) | buf[k];
  return v;
}

Ref unsigned_integer128(unsigned __int128 v) {
  unsigned char buf[16];
  for (int k = 0; k < 16; ++k) buf[k] = static_cast<unsigned char>(v >> (8 * k));
  return long_from_le_bytes(buf, sizeof buf);
}

std::string to_utf8(PyObject* o, const char* arg) {
  if (!PyUnicode_Check(o)) wrong_type(arg, "str", o);
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &n);
  if (!data) throw_pending();
  return std::string(data, static_cast<size_t>(n));
}

std::vector<uint64_t> to_u64_vector(PyObject* o, const char* arg) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) wrong_type(arg, "a sequence of int", o);
  std::vector<uint64_t> out;
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    PyErr_Clear();  // the length only reserves room
  } else {
    out.reserve(std::min<size_t>(static_cast<size_t>(n), 1024));
  }
  Ref it = Ref::steal(PyObject_GetIter(o));
  while (PyObject* item = PyIter_Next(it.get())) {
    Ref owned = Ref::steal(item);
    out.push_back(to_u64(owned.get(), arg));
  }
  if (PyErr_Occurred()) throw_pending();
  return out;
}

// ---------------------------------------------------------------------------------------
// Heap types

namespace tramp {
int delete_refused(PyObject*, const char*) {
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return -1;
}
}  // namespace tramp

struct TypeBuilder::Storage {
  std::string name;
  std::string doc;
  int basicsize = 0;
  unsigned flags = 0;
  bool has_new = false;
  bool constructible = true;
  PyTypeObject* base = nullptr;
  std::vector<PyType_Slot> slots;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
};

TypeBuilder::TypeBuilder(const char* name, const char* doc, int basicsize, Subclassing sub)
    : st_(std::make_shared<Storage>()) {
  st_->name = std::string("quivex._native_core.") + name;
  st_->doc = doc ? doc : "";
  st_->basicsize = basicsize;
  st_->flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (sub == Subclassing::Allowed) st_->flags |= Py_TPFLAGS_BASETYPE;
}

TypeBuilder& TypeBuilder::slot(int id, void* fn) {
  if (id == Py_tp_new) st_->has_new = true;
  st_->slots.push_back(PyType_Slot{id, fn});
  return *this;
}

TypeBuilder& TypeBuilder::not_constructible() {
  st_->constructible = false;
  return *this;
}

TypeBuilder& TypeBuilder::gc(traverseproc traverse, inquiry clear) {
  st_->flags |= Py_TPFLAGS_HAVE_GC;
  slot(Py_tp_traverse, reinterpret_cast<void*>(traverse));
  return slot(Py_tp_clear, reinterpret_cast<void*>(clear));
}

TypeBuilder& TypeBuilder::base(PyTypeObject* base) {
  st_->base = base;
  return *this;
}

TypeBuilder& TypeBuilder::add_method(const char* name, PyCFunction fn, int flags,
                                     const char* doc) {
  st_->methods.push_back(PyMethodDef{name, fn, flags, doc});
  return *this;
}

TypeBuilder& TypeBuilder::add_property(const char* name, getter g, setter s, const char* doc) {
  st_->getset.push_back(PyGetSetDef{name, g, s, doc, const_cast<char*>(name)});
  return *this;
}

PyTypeObject* TypeBuilder::create() {
  // Without a constructor of its own a type would inherit object.__new__, which makes
  // instances whose native value was never built; such types refuse instantiation.
  if (!st_->has_new || !st_->constructible) st_->flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  std::vector<PyType_Slot> slots = st_->slots;
  if (!st_->methods.empty()) {
    st_->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    slots.push_back(PyType_Slot{Py_tp_methods, st_->methods.data()});
  }
  if (!st_->getset.empty()) {
    st_->getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back(PyType_Slot{Py_tp_getset, st_->getset.data()});
  }
  if (!st_->doc.empty()) slots.push_back(PyType_Slot{Py_tp_doc, st_->doc.data()});
  slots.push_back(PyType_Slot{0, nullptr});
  st_->slots = std::move(slots);

  PyType_Spec spec{st_->name.c_str(), st_->basicsize, 0, st_->flags, st_->slots.data()};
  PyObject* type;
  if (st_->base) {
    Ref bases = tuple(Ref::borrow(reinterpret_cast<PyObject*>(st_->base)));
    type = PyType_FromSpecWithBases(&spec, bases.get());
  } else {
    type = PyType_FromSpec(&spec);
  }
  if (!type) throw_pending();
  // The type object keeps pointers into the storage (name, method and property tables)
  // for the rest of the process.
  static std::vector<std::shared_ptr<Storage>>* kept = new std::vector<std::shared_ptr<Storage>>;
  kept->push_back(st_);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace quivex::py
