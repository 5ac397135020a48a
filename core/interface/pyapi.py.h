// The binding layer: a thin RAII layer over the CPython C API that every Python-facing
// class of the module is written with.
//
//  - `Ref` owns one reference; `Ref::steal`/`Ref::borrow` make the ownership explicit and
//    a null result of an API call becomes an `ErrorAlreadySet` exception.
//  - `ErrorAlreadySet` takes the pending Python error out of the thread state when it is
//    thrown, so it can travel through C++ code and across worker threads; `entry` (used by
//    every trampoline below) puts it back, and maps the core's `Error`, `InternalFailure`
//    and `std::bad_alloc` to ValueError/TypeError/..., InternalError and MemoryError.
//  - `Signature<N>` binds positional and keyword arguments by name (positional-only and
//    keyword-only parameters included) with the interpreter's own wording for missing,
//    surplus or doubled arguments; the `to_*` converters then run in whatever order the
//    caller writes them. A TypeError of a conversion is re-raised as TypeError
//    "argument '<name>': <message>" with the original error as its __cause__; a wrong
//    class reads "'<type>' object cannot be cast as '<class>'".
//  - `TypeBuilder` creates heap types (final or subclassable) from C++ functions; the
//    signature block at the head of a docstring ("Name(args)\n--\n\n") becomes
//    `__text_signature__` by the interpreter's own convention. A value type that holds
//    Python references declares `traverse` and `clear`, which makes its type collectable
//    (see `Collectable`); instances of collectable types are freed through the
//    interpreter's trashcan, so long chains of them do not exhaust the C stack.
//
// Only the interpreter's public API is used; where it changed between 3.11 and 3.13 the
// calls are chosen by version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/u128.h"

namespace quivex::bind::py {

// ---------------------------------------------------------------------------------------
// References and errors

/// A Python error taken out of the interpreter's thread state. Construct (throw) only with
/// the interpreter lock held; the last copy releases the objects under the lock.
class ErrorAlreadySet : public std::exception {
 public:
  ErrorAlreadySet();
  const char* what() const noexcept override { return "Python error"; }
  /// Puts the error back as the pending exception of the calling thread (lock held).
  void restore() const;
  /// True when the error is an instance of `type`.
  bool matches(PyObject* type) const;
  /// The exception instance (borrowed; lives as long as this error).
  PyObject* value() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Ref {
 public:
  Ref() noexcept = default;
  /// Takes over a new reference; a null pointer means the call failed with an error set.
  static Ref steal(PyObject* p) {
    if (!p) throw ErrorAlreadySet();
    return Ref(p);
  }
  /// Takes over a new reference that may be null without an error (e.g. PyDict_GetItem).
  static Ref steal_nullable(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

/// Raises `type` with `msg`: sets the Python error and throws it as ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
[[noreturn]] void raise_type_error(const std::string& msg);
/// Raised when a C++ API call returned its error value with an error pending.
[[noreturn]] inline void throw_pending() { throw ErrorAlreadySet(); }
inline void check(int rc) {
  if (rc < 0) throw_pending();
}

/// True while the interpreter shuts down (Python objects must not be touched then).
bool is_finalizing() noexcept;

/// For calls whose errors are ignored (drawing a progress bar): an error pending on entry
/// is set aside for the lifetime of the guard and pending again at its end; any error raised
/// meanwhile is dropped. With the interpreter lock held.
class IgnoreErrors {
 public:
  IgnoreErrors() noexcept;
  ~IgnoreErrors();
  IgnoreErrors(const IgnoreErrors&) = delete;
  IgnoreErrors& operator=(const IgnoreErrors&) = delete;

 private:
  PyObject* saved_ = nullptr;  // the exception instance, or null
};

/// Drops one reference from any thread. With the interpreter lock held it is dropped at
/// once; otherwise it is handed to the interpreter's pending calls, because taking the lock
/// here could deadlock against a thread that holds it while waiting for this one.
void release_from_any_thread(PyObject* o) noexcept;

/// The module's internal-failure exception type: a BaseException subclass named
/// quivex._native_core.InternalError, created on first use and not a module attribute.
PyObject* internal_error_type();

/// Sets the pending Python error for the C++ exception being handled. Call only from a
/// catch block, with the interpreter lock held.
void set_error_from_current_exception() noexcept;

/// Runs `f` at a boundary to the interpreter: a C++ exception becomes the pending Python
/// error and `fail` is returned.
template <class R, class F>
R entry(R fail, F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_error_from_current_exception();
    return fail;
  }
}

// ---------------------------------------------------------------------------------------
// Interpreter lock

/// Holds the interpreter lock for its lifetime from any thread (PyGILState).
class Gil {
 public:
  Gil() noexcept : state_(PyGILState_Ensure()) {}
  ~Gil() { PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
};

/// Releases the interpreter lock for its lifetime (the calling thread must hold it).
class Unlocked {
 public:
  Unlocked() noexcept : save_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(save_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* save_;
};

// ---------------------------------------------------------------------------------------
// Small constructors and accessors

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
inline Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref unsigned_integer(unsigned long long v) {
  return Ref::steal(PyLong_FromUnsignedLongLong(v));
}
inline Ref floating(double v) { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref complex(double re, double im) { return Ref::steal(PyComplex_FromDoubles(re, im)); }
inline Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Ref bytes(const void* data, size_t n) {
  return Ref::steal(
      PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n)));
}
inline Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }
template <class... R>
Ref tuple(R... items) {
  PyObject* t = PyTuple_New(sizeof...(R));
  if (!t) throw_pending();
  Py_ssize_t i = 0;
  (PyTuple_SET_ITEM(t, i++, items.release()), ...);
  return Ref::steal(t);
}
Ref list(std::vector<Ref> items);

inline Ref getattr(PyObject* o, const char* name) {
  return Ref::steal(PyObject_GetAttrString(o, name));
}
/// Calls `callable` with positional arguments.
template <class... R>
Ref call(PyObject* callable, R... args) {
  PyObject* argv[sizeof...(R) + 1] = {nullptr, args.get()...};
  return Ref::steal(PyObject_Vectorcall(callable, argv + 1,
                                        sizeof...(R) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
template <class... R>
Ref call_method(PyObject* self, const char* name, R... args) {
  Ref m = getattr(self, name);
  return call(m.get(), std::move(args)...);
}

/// Little-endian unsigned byte conversions of ints (`v` an int or int subclass). The byte
/// count is enough for the unsigned form (at least its shortest length, at most 8 bytes
/// more); the first two raise the interpreter's OverflowError for a negative value,
/// `long_to_le_bytes` also for one that does not fit `n` bytes.
size_t long_unsigned_byte_count(PyObject* v);
void long_to_le_bytes(PyObject* v, unsigned char* out, size_t n);
Ref long_from_le_bytes(const unsigned char* data, size_t n);

/// The name of o's type in messages: its qualified name, prefixed by its module unless that
/// is builtins, __main__ or this extension ("int", "numpy.bool", "PauliString").
std::string type_name(PyObject* o);

/// Raises TypeError "'<type of got>' object cannot be cast as '<expected>'", the form of a
/// value of the wrong class outside an argument (a gate's generator, a propagator's logger).
[[noreturn]] void cast_error(PyObject* got, const char* expected);
/// The same for the argument `arg`: TypeError "argument '<arg>': '<type>' object cannot be
/// cast as '<expected>'" whose __cause__ is the unprefixed error.
[[noreturn]] void wrong_type(const char* arg, const char* expected, PyObject* got);

/// Re-raises `e` for the argument `arg`: a TypeError becomes TypeError "argument '<arg>':
/// <message>" with `e` as its __cause__; any other error is rethrown unchanged.
[[noreturn]] void raise_for_argument(const char* arg, const ErrorAlreadySet& e);

/// Runs a conversion of the argument `arg`, naming the argument in its TypeError (see
/// raise_for_argument).
template <class F>
decltype(auto) argument(const char* arg, F&& convert) {
  try {
    return convert();
  } catch (const ErrorAlreadySet& e) {
    raise_for_argument(arg, e);
  }
}

// Accepts a sequence argument: anything passing the sequence protocol check or an
// instance of collections.abc.Sequence. A str is refused with TypeError "Can't extract
// `str` to `Vec`", anything else that is not a sequence with cast_error(o, "Sequence").
void check_sequence(PyObject* o);

// The items of a sequence argument (check_sequence), in iteration order, each converted by
// `item` (a borrowed item in, a T out).
template <class T, class F>
std::vector<T> sequence_items(PyObject* o, F&& item) {
  check_sequence(o);
  std::vector<T> out;
  Ref it = Ref::steal(PyObject_GetIter(o));
  while (PyObject* next = PyIter_Next(it.get())) {
    Ref owned = Ref::steal(next);
    out.push_back(item(owned.get()));
  }
  if (PyErr_Occurred()) throw_pending();
  return out;
}

// ---------------------------------------------------------------------------------------
// Argument binding

/// The arguments of one call as the interpreter passes them to a fast-call function.
struct Args {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;  // tuple of keyword names, values follow the positionals
};

namespace detail {
// A parameter list as the binder reads it (see Signature).
struct ParameterList {
  const char* func;
  const char* const* names;
  size_t n;
  size_t required;
  size_t positional_only;
  size_t keyword_only;
};
// Binds the arguments to the parameters; `out` receives borrowed references, null for an
// absent optional argument.
void bind(const ParameterList& p, Args args, PyObject** out);
void bind(const ParameterList& p, PyObject* tuple, PyObject* dict, PyObject** out);
}  // namespace detail

/// The parameter list of one function, in the order of its text signature: the function's
/// name for messages, the parameter names, how many of them (from the front) are required,
/// how many (from the front) are positional-only and how many (from the back) keyword-only.
/// Errors follow the interpreter's checks and wording, in its order: too many arguments in
/// all ("takes at most N arguments"), too many positional ones, too few positional-only
/// ones, a missing required argument, one given by name and position, an unknown keyword
/// or one that is not a string. Written with designated initializers when the last two
/// counts are used:
///   Signature<2>{.func = "TermBudget", .names = {"min_terms", "max_terms"}, .required = 0,
///                .keyword_only = 2}
template <size_t N>
struct Signature {
  const char* func;
  std::array<const char*, N> names;
  size_t required = N;
  size_t positional_only = 0;
  size_t keyword_only = 0;

  /// Binds fast-call arguments (methods and module functions).
  std::array<PyObject*, N> bind(Args a) const {
    std::array<PyObject*, N> out{};
    detail::bind(parameters(), a, out.data());
    return out;
  }
  /// Binds a tuple and a keyword dict (either may be null), as tp_new receives them.
  std::array<PyObject*, N> bind(PyObject* tuple, PyObject* dict) const {
    std::array<PyObject*, N> out{};
    detail::bind(parameters(), tuple, dict, out.data());
    return out;
  }

 private:
  detail::ParameterList parameters() const {
    return {func, names.data(), N, required, positional_only, keyword_only};
  }
};
/// Refuses any argument (for a function of no parameters called through fast-call).
void bind_none(const char* func, Args a);

/// Converters. Each takes a borrowed object and the argument's name, which its TypeError
/// names in the form of raise_for_argument. Integers are accepted from int and from objects
/// with __index__ (the interpreter's TypeError otherwise); a value out of range raises the
/// interpreter's OverflowError, unchanged.
uint64_t to_u64(PyObject* o, const char* arg);
uint32_t to_u32(PyObject* o, const char* arg);
/// As to_u32 for a value that is no argument (an attribute read): the interpreter's errors
/// pass unchanged.
uint32_t to_u32(PyObject* o);
int64_t to_i64(PyObject* o, const char* arg);
/// A bool object only (True/False).
bool to_bool_strict(PyObject* o, const char* arg);
/// Any object the interpreter's float() accepts; its error passes unchanged.
double to_f64(PyObject* o);
/// As to_f64, with the argument named in a TypeError.
double to_f64(PyObject* o, const char* arg);
/// True/False or NumPy's bool scalar.
bool to_bool(PyObject* o, const char* arg);
/// An int in [0, 2^128), converted exactly (little-endian 16-byte conversion); OverflowError
/// outside that range.
u128 to_u128(PyObject* o, const char* arg);
Ref unsigned_integer128(u128 v);
/// A str as its UTF-8 bytes (which may hold NUL characters); a lone surrogate raises the
/// interpreter's UnicodeEncodeError.
std::string to_utf8(PyObject* o, const char* arg);
/// A str file name as the bytes that reach the system, by the rules of os.fsencode (so a
/// name that os.listdir returned with surrogate escapes gives back its original bytes; NUL
/// characters are kept for the caller to refuse).
std::string to_fs_path(PyObject* o, const char* arg);
/// The inverse for names read back: os.fsdecode of the bytes.
Ref fs_path_to_str(std::string_view path);
/// Any sequence of ints other than a str, each item converted with to_u64; a str raises
/// TypeError "Can't extract `str` to `Vec`", another non-sequence "'<type>' object cannot
/// be cast as 'Sequence'".
std::vector<uint64_t> to_u64_vector(PyObject* o, const char* arg);

// ---------------------------------------------------------------------------------------
// Native instances and heap types

/// The memory layout of an instance holding a C++ value. The value is constructed right
/// after allocation (by `alloc_instance`) and destroyed by the type's deallocator.
template <class T>
struct Instance {
  PyObject_HEAD
  T value;
};

template <class T>
T& value_of(PyObject* o) noexcept {
  return reinterpret_cast<Instance<T>*>(o)->value;
}

/// Allocates an instance of `type` and constructs its value from `args`.
template <class T, class... A>
Ref alloc_instance(PyTypeObject* type, A&&... args) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) throw_pending();
  // The collector must not visit the instance before its value exists.
  const bool collectable = PyType_IS_GC(type);
  if (collectable) PyObject_GC_UnTrack(o);
  try {
    new (&value_of<T>(o)) T(std::forward<A>(args)...);
  } catch (...) {
    // The value never existed: free the raw object without running the deallocator.
    type->tp_free(o);
    Py_DECREF(type);
    throw;
  }
  if (collectable) PyObject_GC_Track(o);
  return Ref::steal(o);
}

/// A value that holds Python references: `traverse` visits every one of them (as tp_traverse
/// does) and `clear` drops them. Types of such values take part in cyclic garbage
/// collection; TypeBuilder::for_value switches that on by itself.
template <class T>
concept Collectable = requires(const T& ct, T& t, visitproc visit, void* arg) {
  { ct.traverse(visit, arg) } -> std::same_as<int>;
  { t.clear() };
};

namespace detail {
template <class T>
void destroy_instance(PyObject* o, PyTypeObject* type) noexcept {
  value_of<T>(o).~T();
  type->tp_free(o);
  Py_DECREF(type);
}
}  // namespace detail

/// The deallocator of every value type. Instances of collectable types go through the
/// interpreter's trashcan, which defers the deallocation of deeply nested objects instead of
/// recursing through them. (A Python subclass's own deallocator calls this one with the
/// subclass as the type; the trashcan is then the subclass's.)
template <class T>
void dealloc_instance(PyObject* o) noexcept {
  PyTypeObject* type = Py_TYPE(o);
  if (!PyType_IS_GC(type)) {
    detail::destroy_instance<T>(o, type);
    return;
  }
  PyObject_GC_UnTrack(o);
  Py_TRASHCAN_BEGIN(o, &dealloc_instance<T>)
  detail::destroy_instance<T>(o, type);
  Py_TRASHCAN_END
}

namespace detail {
template <Collectable T>
int traverse_instance(PyObject* o, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(o));  // a heap type's instances own a reference to it
  return value_of<T>(o).traverse(visit, arg);
}
template <Collectable T>
int clear_instance(PyObject* o) {
  value_of<T>(o).clear();
  return 0;
}
}  // namespace detail

/// Function shapes accepted by the builder; each is wrapped in a trampoline that
/// translates C++ exceptions (see `entry`).
using MethodFn = Ref (*)(PyObject* self, Args args);
using NoArgsFn = Ref (*)(PyObject* self);
using GetterFn = Ref (*)(PyObject* self);
using SetterFn = void (*)(PyObject* self, PyObject* value);  // value never null
using NewFn = Ref (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using InitFn = void (*)(PyObject* self, PyObject* args, PyObject* kwargs);
using ReprFn = Ref (*)(PyObject* self);
using HashFn = Py_hash_t (*)(PyObject* self);
using CompareFn = Ref (*)(PyObject* self, PyObject* other, int op);
using BinaryFn = Ref (*)(PyObject* a, PyObject* b);
using CallFn = Ref (*)(PyObject* self, PyObject* args, PyObject* kwargs);

namespace tramp {
template <MethodFn F>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) noexcept {
  return entry<PyObject*>(nullptr, [&] { return F(self, Args{args, n, kw}).release(); });
}
template <NoArgsFn F>
PyObject* noargs(PyObject* self, PyObject*) noexcept {
  return entry<PyObject*>(nullptr, [&] { return F(self).release(); });
}
template <GetterFn F>
PyObject* getter(PyObject* self, void*) noexcept {
  return entry<PyObject*>(nullptr, [&] { return F(self).release(); });
}
int delete_refused(PyObject* self, const char* name);
template <SetterFn F>
int setter(PyObject* self, PyObject* value, void* closure) noexcept {
  if (!value) return delete_refused(self, static_cast<const char*>(closure));
  return entry<int>(-1, [&] {
    F(self, value);
    return 0;
  });
}
template <NewFn F>
PyObject* new_(PyTypeObject* type, PyObject* args, PyObject* kw) noexcept {
  return entry<PyObject*>(nullptr, [&] { return F(type, args, kw).release(); });
}
template <InitFn F>
int init(PyObject* self, PyObject* args, PyObject* kw) noexcept {
  return entry<int>(-1, [&] {
    F(self, args, kw);
    return 0;
  });
}
template <ReprFn F>
PyObject* repr(PyObject* self) noexcept {
  return entry<PyObject*>(nullptr, [&] { return F(self).release(); });
}
template <HashFn F>
Py_hash_t hash(PyObject* self) noexcept {
  return entry<Py_hash_t>(-1, [&] { return F(self); });
}
template <CompareFn F>
PyObject* compare(PyObject* self, PyObject* other, int op) noexcept {
  return entry<PyObject*>(nullptr, [&] { return F(self, other, op).release(); });
}
template <BinaryFn F>
PyObject* binary(PyObject* a, PyObject* b) noexcept {
  return entry<PyObject*>(nullptr, [&] { return F(a, b).release(); });
}
template <CallFn F>
PyObject* call(PyObject* self, PyObject* args, PyObject* kw) noexcept {
  return entry<PyObject*>(nullptr, [&] { return F(self, args, kw).release(); });
}
}  // namespace tramp

enum class Subclassing { Final, Allowed };

/// Describes one heap type of the module; `create` makes the type object. Everything the
/// type object points at (names, docstrings, method tables) is kept for the life of the
/// process, as the type objects themselves are.
class TypeBuilder {
 public:
  /// `name` is the Python class name; the type's module is quivex._native_core.
  TypeBuilder(const char* name, const char* doc, int basicsize, Subclassing sub);

  /// The type of instances holding a T; collectable when T is (see Collectable).
  template <class T>
  static TypeBuilder for_value(const char* name, const char* doc, Subclassing sub) {
    TypeBuilder b(name, doc, static_cast<int>(sizeof(Instance<T>)), sub);
    b.slot(Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<T>));
    if constexpr (Collectable<T>) {
      b.collectable(reinterpret_cast<void*>(&detail::traverse_instance<T>),
                    reinterpret_cast<void*>(&detail::clear_instance<T>));
    }
    return b;
  }

  template <MethodFn F>
  TypeBuilder& method(const char* name, const char* doc) {
    return add_method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                &tramp::method<F>)),
                      METH_FASTCALL | METH_KEYWORDS, doc);
  }
  // A method of the class itself (staticmethod): F receives a null `self`.
  template <MethodFn F>
  TypeBuilder& static_method(const char* name, const char* doc) {
    return add_method(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                &tramp::method<F>)),
                      METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc);
  }
  template <NoArgsFn F>
  TypeBuilder& method_noargs(const char* name, const char* doc) {
    return add_method(name, &tramp::noargs<F>, METH_NOARGS, doc);
  }
  template <GetterFn G>
  TypeBuilder& property(const char* name, const char* doc) {
    return add_property(name, &tramp::getter<G>, nullptr, doc);
  }
  template <GetterFn G, SetterFn S>
  TypeBuilder& property(const char* name, const char* doc) {
    return add_property(name, &tramp::getter<G>, &tramp::setter<S>, doc);
  }
  template <NewFn F>
  TypeBuilder& constructor() {
    return slot(Py_tp_new, reinterpret_cast<void*>(&tramp::new_<F>));
  }
  template <InitFn F>
  TypeBuilder& initializer() {
    return slot(Py_tp_init, reinterpret_cast<void*>(&tramp::init<F>));
  }
  template <ReprFn F>
  TypeBuilder& repr() {
    return slot(Py_tp_repr, reinterpret_cast<void*>(&tramp::repr<F>));
  }
  template <ReprFn F>
  TypeBuilder& str() {
    return slot(Py_tp_str, reinterpret_cast<void*>(&tramp::repr<F>));
  }
  template <HashFn F>
  TypeBuilder& hash() {
    return slot(Py_tp_hash, reinterpret_cast<void*>(&tramp::hash<F>));
  }
  template <CompareFn F>
  TypeBuilder& richcompare() {
    return slot(Py_tp_richcompare, reinterpret_cast<void*>(&tramp::compare<F>));
  }
  template <BinaryFn F>
  TypeBuilder& matmul() {
    return slot(Py_nb_matrix_multiply, reinterpret_cast<void*>(&tramp::binary<F>));
  }
  template <CallFn F>
  TypeBuilder& call() {
    return slot(Py_tp_call, reinterpret_cast<void*>(&tramp::call<F>));
  }
  /// Any other slot, for the rare case the helpers above do not cover.
  TypeBuilder& slot(int id, void* fn);
  /// Instances cannot be created from Python (no tp_new; calling the type raises TypeError).
  TypeBuilder& not_constructible();
  TypeBuilder& base(PyTypeObject* base);

  /// Creates the type object (a new reference). Throws ErrorAlreadySet on failure. A
  /// collectable type without both traverse and clear slots, or a traverse or clear slot on
  /// a type that is not collectable, is a broken invariant (InternalFailure).
  PyTypeObject* create();

 private:
  TypeBuilder& add_method(const char* name, PyCFunction fn, int flags, const char* doc);
  TypeBuilder& add_property(const char* name, getter g, setter s, const char* doc);
  TypeBuilder& collectable(void* traverse, void* clear);

  struct Storage;
  std::shared_ptr<Storage> st_;
};

/// A type object created on first use and kept for the life of the process. A failed
/// creation is not cached: the next use tries again.
class LazyType {
 public:
  using Factory = PyTypeObject* (*)();
  constexpr explicit LazyType(Factory f) : factory_(f) {}
  PyTypeObject* get() {
    if (!type_) type_ = factory_();
    return type_;
  }
  /// True when `o` is an instance of this type (or of a subclass).
  bool check(PyObject* o) { return PyObject_TypeCheck(o, get()); }

 private:
  Factory factory_;
  PyTypeObject* type_ = nullptr;
};

/// == and != of value classes that compare by their native value; ordering and foreign
/// operands answer NotImplemented, so the interpreter falls back to identity.
template <class T>
Ref compare_values(LazyType& type, PyObject* self, PyObject* other, int op) {
  if ((op != Py_EQ && op != Py_NE) || !type.check(other)) return not_implemented();
  const bool equal = value_of<T>(self) == value_of<T>(other);
  return boolean(op == Py_EQ ? equal : !equal);
}

/// A Python hash from a native 64-bit hash: -1 is the interpreter's error value, so it
/// becomes -2.
inline Py_hash_t python_hash(uint64_t h) {
  const auto v = static_cast<Py_hash_t>(h);
  return v == -1 ? -2 : v;
}

/// Module-level builtin functions (bound to the module by PyCFunction_NewEx).
template <MethodFn F>
constexpr PyMethodDef function(const char* name, const char* doc) {
  return PyMethodDef{name,
                     reinterpret_cast<PyCFunction>(
                         reinterpret_cast<void (*)()>(&tramp::method<F>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}
template <NoArgsFn F>
constexpr PyMethodDef function_noargs(const char* name, const char* doc) {
  return PyMethodDef{name, &tramp::noargs<F>, METH_NOARGS, doc};
}

}  // namespace quivex::bind::py
