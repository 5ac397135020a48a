#include "core/interface/pyapi.py.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>

namespace quivex::bind::py {

// ---------------------------------------------------------------------------------------
// Errors

bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  // Before 3.13 there is no public test; the runtime stops reporting itself initialised as
  // soon as its finalisation starts.
  return !Py_IsInitialized();
#endif
}

namespace {
int release_pending(void* arg) {
  // The interpreter runs this on its main thread with the GIL held; it drops the reference that
  // release_from_any_thread queued.
  Py_DECREF(static_cast<PyObject*>(arg));
  return 0;
}

// The pending error as one exception instance (null when none is pending); its traceback
// travels with it.
PyObject* take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 on, one call returns the exception with its traceback attached and clears the
  // pending state.
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  // A fetched value may be null or not an instance of type. Normalising makes it an instance, so
  // the traceback can be attached to it.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

// Makes `exc` (a new reference, taken over; may be null) the pending error.
void set_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  if (!exc) {
    PyErr_Clear();
    return;
  }
  // The older API wants the triple back, so the type is taken from the instance. PyErr_Restore
  // steals all three references, hence the extra reference on type.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}
}  // namespace

void release_from_any_thread(PyObject* o) noexcept {
  // Once the interpreter is gone or finalising, the reference is left in place rather than
  // released.
  if (!o || !Py_IsInitialized() || is_finalizing()) return;
  if (PyGILState_Check()) {
    Py_DECREF(o);
    return;
  }
  // A full queue leaks the reference rather than risk a deadlock.
  (void)Py_AddPendingCall(&release_pending, o);
}

// Takes any pending error out of the interpreter, so lookups inside the guarded scope start clean.
IgnoreErrors::IgnoreErrors() noexcept : saved_(take_raised_exception()) {}

IgnoreErrors::~IgnoreErrors() {
  // Discards whatever the scope raised, then puts back the saved error, or none;
  // set_raised_exception takes over the saved reference.
  PyErr_Clear();
  set_raised_exception(saved_);
}

struct ErrorAlreadySet::State {
  PyObject* exc = nullptr;

  // The last copy may go on a worker thread (see release_from_any_thread).
  ~State() { release_from_any_thread(exc); }
};

// The exception object sits behind a shared_ptr, so copies of the C++ exception share one
// reference, which is released when the last copy goes.
ErrorAlreadySet::ErrorAlreadySet() : state_(std::make_shared<State>()) {
  // Constructing this with nothing pending still yields a SystemError rather than a null
  // exception.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  state_->exc = take_raised_exception();
}

void ErrorAlreadySet::restore() const {
  // Restoring hands a reference to the interpreter; this copy keeps its own so that a
  // second restore (or the release) stays balanced.
  Py_XINCREF(state_->exc);
  set_raised_exception(state_->exc);
}

bool ErrorAlreadySet::matches(PyObject* type) const {
  return state_->exc && PyErr_GivenExceptionMatches(state_->exc, type);
}

PyObject* ErrorAlreadySet::value() const noexcept { return state_->exc; }

// Sets the pending error and moves it straight into the thrown ErrorAlreadySet, so nothing stays
// pending while the stack unwinds.
void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw ErrorAlreadySet();
}

void raise_type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

PyObject* internal_error_type() {
  // Created once per process and never released. A failed creation leaves type null, so the next
  // call tries again.
  static PyObject* type = nullptr;
  if (!type) {
    // Derived from BaseException, so handlers written as except Exception do not catch it.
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
    // Rethrows the exception in flight, so this works only inside a catch block. The handlers are
    // tried in order, so ErrorAlreadySet and Error match before the std::exception catch-all.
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
    // Internal failures and other C++ exceptions become InternalError, carrying the exception's
    // text.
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

namespace {
[[noreturn]] void raise_negative_unsigned() {
  raise(PyExc_OverflowError, "can't convert negative int to unsigned");
}

// Raises OverflowError for any negative int, including one too large for long long, whose sign is
// reported through overflow.
void refuse_negative(PyObject* v) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
  // -1 is both a valid value and the error signal, so a pending error is what decides.
  if (small == -1 && overflow == 0 && PyErr_Occurred()) throw_pending();
  // overflow is -1 when v lies below the long long range, so a value such as -(2**70) is refused
  // without its value being read.
  if (overflow < 0 || (overflow == 0 && small < 0)) raise_negative_unsigned();
}

#if PY_VERSION_HEX < 0x030D0000
// int.<name>(args...) through the int type itself, so a subclass cannot override it.
template <class... R>
Ref call_int_method(const char* name, R... args) {
  Ref method = getattr(reinterpret_cast<PyObject*>(&PyLong_Type), name);
  return call(method.get(), std::move(args)...);
}
#endif
}  // namespace

size_t long_unsigned_byte_count(PyObject* v) {
  refuse_negative(v);
#if PY_VERSION_HEX >= 0x030D0000
  // With a null buffer and size 0, the call reports how many bytes the unsigned little-endian form
  // needs.
  const Py_ssize_t n = PyLong_AsNativeBytes(
      v, nullptr, 0, Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
  if (n < 0) throw_pending();
  return static_cast<size_t>(n);
#else
  Ref bits = call_int_method("bit_length", Ref::borrow(v));
  const size_t n = PyLong_AsSize_t(bits.get());
  if (n == static_cast<size_t>(-1) && PyErr_Occurred()) throw_pending();
  // Rounds bits up to whole bytes: 9 bits give 9/8 + 1 = 2, 16 bits give 2, and 0 bits give 0.
  return n / 8 + (n % 8 != 0);
#endif
}

void long_to_le_bytes(PyObject* v, unsigned char* out, size_t n) {
  refuse_negative(v);
#if PY_VERSION_HEX >= 0x030D0000
  const Py_ssize_t need = PyLong_AsNativeBytes(
      v, out, static_cast<Py_ssize_t>(n),
      Py_ASNATIVEBYTES_LITTLE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER);
  if (need < 0) throw_pending();
  // A returned size larger than n means v did not fit in the buffer.
  if (static_cast<size_t>(need) > n) raise(PyExc_OverflowError, "int too big to convert");
#else
  // int.to_bytes with length n raises OverflowError itself when v needs more bytes; otherwise it
  // returns exactly n bytes for the memcpy.
  Ref data = call_int_method("to_bytes", Ref::borrow(v), unsigned_integer(n), str("little"));
  std::memcpy(out, PyBytes_AS_STRING(data.get()), n);
#endif
}

Ref long_from_le_bytes(const unsigned char* data, size_t n) {
#if PY_VERSION_HEX >= 0x030D0000
  return Ref::steal(PyLong_FromUnsignedNativeBytes(data, static_cast<Py_ssize_t>(n),
                                                   Py_ASNATIVEBYTES_LITTLE_ENDIAN));
#else
  // from_bytes defaults to unsigned, so a high bit set in the top byte never gives a negative
  // result.
  return call_int_method("from_bytes", bytes(data, n), str("little"));
#endif
}

Ref list(std::vector<Ref> items) {
  // PyList_New leaves the slots empty. Each item is then handed over with release, because
  // PyList_SET_ITEM steals the reference.
  Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return l;
}

std::string type_name(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  IgnoreErrors keep;  // a message is being built: lookups must not disturb what is pending
  Ref qualname = Ref::steal_nullable(PyType_GetQualName(type));
  Ref module =
      Ref::steal_nullable(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  const char* q = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr;
  // Without a usable qualname, the raw tp_name is used instead.
  if (!q) return type->tp_name;
  const char* m = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  // Module names for builtins, __main__ and this extension are left off, so messages read 'float'
  // or 'PropagationResult' without a prefix.
  if (!m || std::strcmp(m, "builtins") == 0 || std::strcmp(m, "__main__") == 0 ||
      std::strcmp(m, "quivex._native_core") == 0) {
    return q;
  }
  return std::string(m) + "." + q;
}

namespace {
// Passing a float where a str is expected, for example, gives "'float' object cannot be cast as
// 'str'".
std::string cast_message(PyObject* got, const char* expected) {
  return "'" + type_name(got) + "' object cannot be cast as '" + expected + "'";
}
}  // namespace

void cast_error(PyObject* got, const char* expected) {
  raise_type_error(cast_message(got, expected));
}

void wrong_type(const char* arg, const char* expected, PyObject* got) {
  try {
    cast_error(got, expected);
  } catch (const ErrorAlreadySet& e) {
    raise_for_argument(arg, e);
  }
}

void raise_for_argument(const char* arg, const ErrorAlreadySet& e) {
  // An error that is not a TypeError passes through with its original exception object.
  if (!e.matches(PyExc_TypeError)) throw e;
  PyObject* cause = e.value();
  Ref text = Ref::steal(PyObject_Str(cause));
  // Passing 1 for pin_threads, for example, reads "argument 'pin_threads': 'int' object cannot be
  // cast as 'bool'".
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", arg, text.get());
  // Captures the newly formatted TypeError; the cause was already held by e, so nothing else is
  // pending.
  ErrorAlreadySet wrapped;
  // __cause__ and __context__ are set as `raise ... from cause` inside a handler would.
  Py_INCREF(cause);
  PyException_SetCause(wrapped.value(), cause);
  Py_INCREF(cause);
  PyException_SetContext(wrapped.value(), cause);
  throw wrapped;
}

void check_sequence(PyObject* o) {
  // A str is itself a sequence, so it is refused before the sequence test.
  if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
  if (PySequence_Check(o)) return;
  // Objects registered with collections.abc.Sequence that lack the sequence slots still pass,
  // through this isinstance check.
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  Ref sequence = getattr(abc.get(), "Sequence");
  const int is = PyObject_IsInstance(o, sequence.get());
  if (is < 0) throw_pending();
  if (!is) cast_error(o, "Sequence");
}

// ---------------------------------------------------------------------------------------
// Argument binding

namespace {
// Formats through PyErr_FormatV, so %U takes a str object and %zd and %zu take sizes.
[[noreturn]] void binding_error(const char* format, ...) {
  va_list va;
  va_start(va, format);
  PyErr_FormatV(PyExc_TypeError, format, va);
  va_end(va);
  throw ErrorAlreadySet();
}

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// The keyword arguments of one call: fast-call names with their values, or a dict.
class Keywords {
 public:
  // Fast-call form: kwnames is a tuple of names, and values points at their values, which follow
  // the positional arguments.
  Keywords(PyObject* kwnames, PyObject* const* values) : names_(kwnames), values_(values) {}
  explicit Keywords(PyObject* dict) : dict_(dict) {}

  Py_ssize_t size() const {
    if (dict_) return PyDict_GET_SIZE(dict_);
    return names_ ? PyTuple_GET_SIZE(names_) : 0;
  }
  // The value given for `name` (borrowed), or null.
  PyObject* find(const char* name) const {
    Py_ssize_t i = 0;
    PyObject *key, *value;
    while (next(&i, &key, &value)) {
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) return value;
    }
    return nullptr;
  }
  // Walks both forms with one cursor: PyDict_Next for a dict, and a plain index into kwnames
  // otherwise.
  bool next(Py_ssize_t* pos, PyObject** key, PyObject** value) const {
    if (dict_) return PyDict_Next(dict_, pos, key, value) != 0;
    if (!names_ || *pos >= PyTuple_GET_SIZE(names_)) return false;
    *key = PyTuple_GET_ITEM(names_, *pos);
    *value = values_[*pos];
    ++*pos;
    return true;
  }

 private:
  PyObject* names_ = nullptr;
  PyObject* const* values_ = nullptr;
  PyObject* dict_ = nullptr;
};

// Reached with keywords left unmatched. It reports the first name that no keyword-capable
// parameter has.
[[noreturn]] void unexpected_keyword(const detail::ParameterList& p, const Keywords& kw) {
  Py_ssize_t i = 0;
  PyObject *key, *value;
  while (kw.next(&i, &key, &value)) {
    if (!PyUnicode_Check(key)) binding_error("keywords must be strings");
    bool known = false;
    // Positional-only parameters are skipped, so naming one of them as a keyword is reported as
    // unexpected.
    for (size_t k = p.positional_only; k < p.n && !known; ++k) {
      known = PyUnicode_CompareWithASCIIString(key, p.names[k]) == 0;
    }
    if (known) continue;
#if PY_VERSION_HEX >= 0x030D0000
    binding_error("%s() got an unexpected keyword argument '%U'", p.func, key);
#else
    binding_error("'%U' is an invalid keyword argument for %s()", key, p.func);
#endif
  }
  // Reached when no single remaining key can be singled out as unknown.
  binding_error("invalid keyword argument for %s()", p.func);
}

// The interpreter's own argument parsing for fast-call and tuple/dict calls, check by check
// and message by message.
void bind_arguments(const detail::ParameterList& p, Py_ssize_t nargs, PyObject* const* args,
                    const Keywords& kw, PyObject** out) {
  // nkw counts the keywords not yet matched; it falls to 0 once each one is bound to a parameter.
  Py_ssize_t nkw = kw.size();
  if (p.n == 0) {
    if (nargs > 0) binding_error("%s() takes no arguments (%zd given)", p.func, nargs);
    if (nkw > 0) binding_error("%s() takes no keyword arguments", p.func);
    return;
  }
  // For example, with n 3, required 2 and no keyword-only or positional-only parameters: maxargs
  // 3, maxpos 3, minpos 2, minkw 0, minposonly 0.
  const size_t maxargs = p.n;
  const size_t maxpos = p.n - p.keyword_only;
  const size_t minpos = std::min(p.required, maxpos);
  // Required parameters beyond the positional ones must come by keyword: required 4 with maxpos 3
  // gives minkw 1.
  const size_t minkw = p.required > maxpos ? p.required - maxpos : 0;
  const size_t minposonly = std::min(p.positional_only, minpos);
  const size_t given = static_cast<size_t>(nargs);

  // For example, 2 positional arguments plus 2 keywords against maxargs 3 fail here with "(4
  // given)", before any matching.
  if (given + static_cast<size_t>(nkw) > maxargs) {
    binding_error("%s() takes at most %zu %sargument%s (%zd given)", p.func, maxargs,
                  nargs == 0 ? "keyword " : "", plural(maxargs), nargs + nkw);
  }
  if (given > maxpos) {
    if (maxpos == 0) binding_error("%s() takes no positional arguments", p.func);
    binding_error("%s() takes %s %zu positional argument%s (%zd given)", p.func,
                  minpos < maxpos ? "at most" : "exactly", maxpos, plural(maxpos), nargs);
  }
  if (given < minposonly) {
    binding_error("%s() takes %s %zu positional argument%s (%zd given)", p.func,
                  minposonly < maxpos ? "at least" : "exactly", minposonly, plural(minposonly),
                  nargs);
  }
  for (size_t i = 0; i < given; ++i) out[i] = args[i];

  // Past this index no parameter is required, so the loop can stop once no keywords remain. With
  // minkw 0 and minpos 2, it stops at index 2.
  const size_t required_limit = minkw ? maxpos + minkw : minpos;
  // Starts after the given positionals and never inside the positional-only prefix, which keywords
  // cannot fill.
  for (size_t i = std::max(given, p.positional_only); i < maxargs; ++i) {
    PyObject* value = nullptr;
    if (nkw > 0) {
      value = kw.find(p.names[i]);
    } else if (i >= required_limit) {
      break;
    }
    out[i] = value;
    if (value) {
      --nkw;
    } else if (i < minpos || (maxpos <= i && i < required_limit)) {
      binding_error("%s() missing required argument '%s' (pos %zu)", p.func, p.names[i], i + 1);
    }
  }
  // Leftover keywords either repeat a positional argument or are unknown; repeats are reported
  // first.
  if (nkw == 0) return;
  for (size_t i = p.positional_only; i < given; ++i) {
    if (kw.find(p.names[i])) {
      binding_error("argument for %s() given by name ('%s') and position (%zu)", p.func,
                    p.names[i], i + 1);
    }
  }
  unexpected_keyword(p, kw);
}
}  // namespace

namespace detail {
void bind(const ParameterList& p, Args a, PyObject** out) {
  // PyVectorcall_NARGS strips the offset flag from nargs; the keyword values follow the
  // positionals in the same array.
  const Py_ssize_t nargs = PyVectorcall_NARGS(a.nargs);
  bind_arguments(p, nargs, a.args, Keywords(a.kwnames, a.args + nargs), out);
}

void bind(const ParameterList& p, PyObject* tuple, PyObject* dict, PyObject** out) {
  const Py_ssize_t nargs = tuple ? PyTuple_GET_SIZE(tuple) : 0;
  PyObject* const* args = tuple ? PySequence_Fast_ITEMS(tuple) : nullptr;
  bind_arguments(p, nargs, args, dict ? Keywords(dict) : Keywords(nullptr, nullptr), out);
}
}  // namespace detail

void bind_none(const char* func, Args a) {
  // An empty parameter list makes any positional or keyword argument an error.
  detail::bind(detail::ParameterList{func, nullptr, 0, 0, 0, 0}, a, nullptr);
}

// ---------------------------------------------------------------------------------------
// Converters

namespace {
// An int, or the result of __index__ (the interpreter's TypeError for anything else).
Ref as_index(PyObject* o) {
  // An int, or a subclass of int, is used as it is; anything else must supply __index__, so floats
  // are refused.
  if (PyLong_Check(o)) return Ref::borrow(o);
  return Ref::steal(PyNumber_Index(o));
}

uint64_t index_to_u64(PyObject* o) {
  Ref i = as_index(o);
  // Negative ints and ints above 2**64-1 raise OverflowError here.
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}
}  // namespace

uint64_t to_u64(PyObject* o, const char* arg) {
  return argument(arg, [&] { return index_to_u64(o); });
}

namespace {
uint32_t narrow_to_u32(uint64_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) {
    // For example, 2**32 passes to_u64 but fails here.
    raise(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
  }
  return static_cast<uint32_t>(v);
}
}  // namespace

uint32_t to_u32(PyObject* o, const char* arg) { return narrow_to_u32(to_u64(o, arg)); }

uint32_t to_u32(PyObject* o) { return narrow_to_u32(index_to_u64(o)); }

int64_t to_i64(PyObject* o, const char* arg) {
  return argument(arg, [&] {
    Ref i = as_index(o);
    long long v = PyLong_AsLongLong(i.get());
    if (v == -1 && PyErr_Occurred()) throw_pending();
    return static_cast<int64_t>(v);
  });
}

bool to_bool_strict(PyObject* o, const char* arg) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // Strict: 0, 1 and other truthy objects are refused, unlike to_bool below, which also accepts
  // NumPy bools.
  wrong_type(arg, "bool", o);
}

double to_f64(PyObject* o) {
  // An exact float is read directly; anything else goes through PyFloat_AsDouble, which uses
  // __float__ or __index__.
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  // -1.0 is a real value, so only a pending error means failure.
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return v;
}

double to_f64(PyObject* o, const char* arg) {
  return argument(arg, [&] { return to_f64(o); });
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

u128 to_u128(PyObject* o, const char* arg) {
  Ref i = argument(arg, [&] { return as_index(o); });
  unsigned char buf[16];
  // Fills 16 bytes little-endian; a negative int, or one needing more than 16 bytes, raises
  // OverflowError.
  long_to_le_bytes(i.get(), buf, sizeof buf);
  u128 v = 0;
  // Reassembles from the top byte down: bytes 01 02 followed by zeros give 0x0201.
  for (int k = 15; k >= 0; --k) v = (v << 8) | buf[k];
  return v;
}

Ref unsigned_integer128(u128 v) {
  unsigned char buf[16];
  // Byte k holds bits 8k to 8k+7, the inverse of the loop in to_u128.
  for (int k = 0; k < 16; ++k) buf[k] = static_cast<unsigned char>(v >> (8 * k));
  return long_from_le_bytes(buf, sizeof buf);
}

std::string to_utf8(PyObject* o, const char* arg) {
  if (!PyUnicode_Check(o)) wrong_type(arg, "str", o);
  Py_ssize_t n = 0;
  // The bytes are copied out together with their length, so embedded nul characters survive.
  const char* data = PyUnicode_AsUTF8AndSize(o, &n);
  if (!data) throw_pending();
  return std::string(data, static_cast<size_t>(n));
}

namespace {
// os.fsencode / os.fsdecode, so the rules are exactly the interpreter's.
Ref call_os(const char* name, Ref arg) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  return call_method(os.get(), name, std::move(arg));
}
}  // namespace

std::string to_fs_path(PyObject* o, const char* arg) {
  if (!PyUnicode_Check(o)) wrong_type(arg, "str", o);
  Ref encoded = call_os("fsencode", Ref::borrow(o));
  // The result is checked before the unchecked PyBytes macros read it.
  if (!PyBytes_Check(encoded.get())) raise_type_error("os.fsencode() did not return bytes");
  return std::string(PyBytes_AS_STRING(encoded.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())));
}

Ref fs_path_to_str(std::string_view path) {
  return call_os("fsdecode", bytes(path.data(), path.size()));
}

std::vector<uint64_t> to_u64_vector(PyObject* o, const char* arg) {
  return argument(arg, [&] {
    if (PyUnicode_Check(o)) raise_type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) cast_error(o, "Sequence");
    std::vector<uint64_t> out;
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
      PyErr_Clear();  // the length only reserves room
    } else {
      // Reserves at most 1024 slots, so a huge reported length cannot force a large allocation up
      // front.
      out.reserve(std::min<size_t>(static_cast<size_t>(n), 1024));
    }
    Ref it = Ref::steal(PyObject_GetIter(o));
    // PyIter_Next returns null both at the end and on error, and the check after the loop tells
    // the two apart.
    while (PyObject* item = PyIter_Next(it.get())) {
      Ref owned = Ref::steal(item);
      out.push_back(index_to_u64(owned.get()));
    }
    if (PyErr_Occurred()) throw_pending();
    return out;
  });
}

// ---------------------------------------------------------------------------------------
// Heap types

namespace tramp {
// Refuses deletion with AttributeError, returning -1, the failure value of the setter protocol.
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
  // PyType_FromSpec takes the part before the last dot as the type's __module__.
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

TypeBuilder& TypeBuilder::collectable(void* traverse, void* clear) {
  // A collectable type needs both traverse and clear; create() checks that these slots match the
  // flag.
  st_->flags |= Py_TPFLAGS_HAVE_GC;
  slot(Py_tp_traverse, traverse);
  return slot(Py_tp_clear, clear);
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
  const auto has_slot = [this](int id) {
    return std::any_of(st_->slots.begin(), st_->slots.end(),
                       [id](const PyType_Slot& s) { return s.slot == id; });
  };
  const bool gc = (st_->flags & Py_TPFLAGS_HAVE_GC) != 0;
  QUIVEX_ENSURE(gc == has_slot(Py_tp_traverse) && gc == has_slot(Py_tp_clear),
                "type " + st_->name + ": a collectable type needs traverse and clear, and only "
                "a collectable type has them");
  // Without a constructor of its own a type would inherit object.__new__, which makes
  // instances whose native value was never built; such types refuse instantiation.
  if (!st_->has_new || !st_->constructible) st_->flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // The final table is the caller's slots plus the method, property, doc and terminator slots. It
  // is stored back so that it lives as long as the storage.
  std::vector<PyType_Slot> slots = st_->slots;
  if (!st_->methods.empty()) {
    // Each table needs a zeroed sentinel entry; data() is taken only after the sentinel is pushed,
    // because push_back may reallocate.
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

}  // namespace quivex::bind::py
