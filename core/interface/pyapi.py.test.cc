/*
 * Tests for the Python binding helpers. One group binds a table of calls through a Signature in
 * both the tuple-and-dict form and the fast-call form, and checks them against the interpreter's
 * own error wording. Others check that conversion errors name the argument and chain the original
 * TypeError, that non-negative ints survive little-endian bytes at width edges, and that an
 * exception dropped on a worker without the lock is freed on the interpreter thread. The last
 * checks that TypeBuilder makes a garbage-collected type only for values that traverse their
 * references.
 */
#include "core/interface/pyapi.py.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "tests/cpp/python_scope.py.h"

namespace quivex::bind::py {
namespace {

using testing_support::PythonScope;

// Gives str(o) as UTF-8; the Ref keeps the str object alive while its UTF-8 buffer is copied into
// the returned std::string.
std::string str_of(PyObject* o) {
  Ref text = Ref::steal(PyObject_Str(o));
  return PyUnicode_AsUTF8(text.get());
}

// ---------------------------------------------------------------------------------------
// Signature: every call is bound twice, once as tp_new receives it (tuple and dict) and
// once as a fast call (values then keyword values, with a tuple of keyword names); both
// must give the same arguments or the same message.

const Signature<3> kPlain{"f", {"a", "b", "c"}, 2};
// Both names are keyword-only and neither is required, so g() accepts only keywords and the table
// expects any positional argument to be refused.
const Signature<2> kKeywordOnly{.func = "g", .names = {"x", "y"}, .required = 0, .keyword_only = 2};
// p binds only by position, q either way and k only by keyword, all three required, so h(1, 2,
// k=3) binds [1, 2, 3].
const Signature<3> kMixed{
    .func = "h", .names = {"p", "q", "k"}, .required = 3, .positional_only = 1, .keyword_only = 1};

#if PY_VERSION_HEX >= 0x030D0000
// The wording for an unknown keyword differs between interpreter versions, so the expected text
// follows the version the build is compiled against.
#define UNKNOWN_KEYWORD(func, key) func "() got an unexpected keyword argument '" key "'"
#else
#define UNKNOWN_KEYWORD(func, key) "'" key "' is an invalid keyword argument for " func "()"
#endif

// One table row: a call written as Python source for its tuple and dict, and the expected outcome;
// the test reads error only when bound is null.
struct BindCase {
  const char* name;
  int signature;       // 0 kPlain, 1 kKeywordOnly, 2 kMixed
  const char* args;    // a Python tuple
  const char* kwargs;  // a Python dict
  const char* bound;   // repr of the bound list (None for absent), or null
  const char* error;   // the TypeError's message, or null
};

class SignatureCases : public testing::TestWithParam<BindCase> {
 protected:
  template <size_t N>
  std::string bind_both(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
    // The tuple-and-dict form is bound first; outcome turns either a bound result or a TypeError
    // into one comparable string.
    std::string dict_form = outcome([&] { return sig.bind(args, kwargs); });
    // The fast-call form of the same call.
    std::vector<PyObject*> stack;
    // These are borrowed pointers: args and kwargs stay alive in the test's Refs for the whole
    // call, so the stack holds no references of its own.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
    // Keyword names go into a new tuple in dict iteration order, and their values are appended
    // after the positional values in that same order, so name k pairs with stack[positional count
    // + k].
    Ref names = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SET_ITEM steals a reference, so the key is increfed to leave the dict's own
      // reference intact.
      Py_INCREF(key);
      PyTuple_SET_ITEM(names.get(), k++, key);
      stack.push_back(value);
    }
    // With no keywords the names tuple is passed as null rather than empty, as a fast call without
    // keywords would pass it.
    const Args fast{stack.data(), PyTuple_GET_SIZE(args), k > 0 ? names.get() : nullptr};
    std::string fast_form = outcome([&] { return sig.bind(fast); });
    // Both forms must agree exactly, on the bound values as well as on the error message.
    EXPECT_EQ(dict_form, fast_form);
    return dict_form;
  }

  template <class F>
  std::string outcome(F bind) {
    try {
      auto out = bind();
      std::vector<Ref> items;
      // Absent slots come back as null and are written as None, so "[1, 2, None]" means the third
      // argument was not given.
      for (PyObject* o : out) items.push_back(Ref::borrow(o ? o : Py_None));
      Ref l = list(std::move(items));
      Ref r = Ref::steal(PyObject_Repr(l.get()));
      return PyUnicode_AsUTF8(r.get());
    } catch (const ErrorAlreadySet& e) {
      // Every refusal must be a TypeError; the prefix keeps a message from ever equalling a bound
      // repr.
      EXPECT_TRUE(e.matches(PyExc_TypeError));
      return "TypeError: " + str_of(e.value());
    }
  }
};

TEST_P(SignatureCases, BindsOrRefusesWithTheInterpretersWording) {
  const BindCase& c = GetParam();
  // The scope is declared before the Refs it evaluates, so those Refs are destroyed while it still
  // exists.
  PythonScope scope;
  Ref args = scope.eval(c.args);
  Ref kwargs = scope.eval(c.kwargs);
  std::string got;
  // Any index other than 0 or 1 falls through to kMixed.
  switch (c.signature) {
    case 0: got = bind_both(kPlain, args.get(), kwargs.get()); break;
    case 1: got = bind_both(kKeywordOnly, args.get(), kwargs.get()); break;
    default: got = bind_both(kMixed, args.get(), kwargs.get()); break;
  }
  EXPECT_EQ(got, c.bound ? std::string(c.bound) : "TypeError: " + std::string(c.error));
  // Whether the call bound or was refused, no exception may be left pending afterwards.
  EXPECT_FALSE(PyErr_Occurred());
}

// Each row's name becomes its test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureCases,
    testing::Values(
        BindCase{"positional", 0, "(1, 2)", "{}", "[1, 2, None]", nullptr},
        BindCase{"by_keyword", 0, "(1,)", "{'c': 3, 'b': 2}", "[1, 2, 3]", nullptr},
        BindCase{"missing", 0, "(1,)", "{}", nullptr, "f() missing required argument 'b' (pos 2)"},
        BindCase{"missing_beside_an_unknown_keyword", 0, "(1,)", "{'d': 4}", nullptr,
                 "f() missing required argument 'b' (pos 2)"},
        BindCase{"surplus", 0, "(1, 2, 3, 4)", "{}", nullptr, "f() takes at most 3 arguments (4 given)"},
        BindCase{"surplus_with_keywords", 0, "(1, 2)", "{'c': 3, 'd': 4}", nullptr,
                 "f() takes at most 3 arguments (4 given)"},
        BindCase{"duplicate", 0, "(1, 2)", "{'a': 3}", nullptr,
                 "argument for f() given by name ('a') and position (1)"},
        BindCase{"unknown_keyword", 0, "(1, 2)", "{'d': 4}", nullptr, UNKNOWN_KEYWORD("f", "d")},
        BindCase{"non_string_key", 0, "(1, 2)", "{5: 4}", nullptr, "keywords must be strings"},
        BindCase{"keyword_only", 1, "()", "{'y': 2}", "[None, 2]", nullptr},
        BindCase{"keyword_only_given_positionally", 1, "(5,)", "{}", nullptr,
                 "g() takes no positional arguments"},
        BindCase{"keyword_only_surplus", 1, "()", "{'x': 1, 'y': 2, 'z': 3}", nullptr,
                 "g() takes at most 2 keyword arguments (3 given)"},
        BindCase{"mixed", 2, "(1, 2)", "{'k': 3}", "[1, 2, 3]", nullptr},
        BindCase{"mixed_by_keyword", 2, "(1,)", "{'q': 2, 'k': 3}", "[1, 2, 3]", nullptr},
        BindCase{"keyword_only_missing", 2, "(1, 2)", "{}", nullptr,
                 "h() missing required argument 'k' (pos 3)"},
        BindCase{"keyword_only_given_positionally_among_others", 2, "(1, 2, 3)", "{}", nullptr,
                 "h() takes exactly 2 positional arguments (3 given)"},
        BindCase{"positional_only_by_keyword", 2, "()", "{'p': 1, 'q': 2, 'k': 3}", nullptr,
                 "h() takes at least 1 positional argument (0 given)"}),
    [](const testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Conversion errors

TEST(ConversionErrors, TypeErrorsNameTheArgumentAndKeepTheCause) {
  PythonScope scope;
  Ref text = str("x");
  try {
    // A str is not an int, so the conversion throws an error that names the argument and keeps the
    // interpreter's TypeError as its __cause__.
    to_u64(text.get(), "n_modes");
    ADD_FAILURE() << "converted a str";
  } catch (const ErrorAlreadySet& e) {
    EXPECT_EQ(str_of(e.value()), "argument 'n_modes': 'str' object cannot be interpreted as an integer");
    // PyException_GetCause returns a new reference, which is released below.
    PyObject* cause = PyException_GetCause(e.value());
    ASSERT_NE(cause, nullptr);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(cause, PyExc_TypeError));
    EXPECT_EQ(str_of(cause), "'str' object cannot be interpreted as an integer");
    Py_DECREF(cause);
  }
  // Other errors of a conversion pass unchanged.
  Ref negative = integer(-1);
  try {
    // -1 is an int but does not fit, so it fails with OverflowError, which passes through with no
    // cause attached.
    to_u64(negative.get(), "n_modes");
    ADD_FAILURE() << "converted -1";
  } catch (const ErrorAlreadySet& e) {
    EXPECT_TRUE(e.matches(PyExc_OverflowError));
    EXPECT_EQ(PyException_GetCause(e.value()), nullptr);
  }
  try {
    wrong_type("other", "PauliString", negative.get());
  } catch (const ErrorAlreadySet& e) {
    EXPECT_EQ(str_of(e.value()), "argument 'other': 'int' object cannot be cast as 'PauliString'");
  }
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(ConversionErrors, TypeNamesKeepTheirModule) {
  PythonScope scope;
  // Local keeps the scope's own module, while Outer.Inner has __module__ set to another name;
  // type_name is expected to show the module only in that second case, with the qualified name.
  scope.exec(
      "import types\n"
      "class Local: pass\n"
      "mod = types.ModuleType('elsewhere')\n"
      "class Outer:\n"
      "    class Inner: pass\n"
      "Outer.Inner.__module__ = 'elsewhere'\n");
  EXPECT_EQ(type_name(scope.eval("1").get()), "int");
  EXPECT_EQ(type_name(scope.eval("Local()").get()), "Local");
  EXPECT_EQ(type_name(scope.eval("Outer.Inner()").get()), "elsewhere.Outer.Inner");
  // A builtin iterator type shows only its name.
  EXPECT_EQ(type_name(scope.eval("iter(())").get()), "tuple_iterator");
}

TEST(IntConversions, BytesRoundTripAtTheEdges) {
  PythonScope scope;
  // The values sit at byte and 64-bit word boundaries, up to 2**128 - 1, the largest that fits the
  // 16-byte buffer.
  for (const char* expr : {"0", "1", "255", "256", "2**64 - 1", "2**64", "2**128 - 1"}) {
    Ref v = scope.eval(expr);
    // The count may exceed the shortest byte length by at most 8: 2**64 has bit_length 65, so
    // shortest is (65 + 7) / 8 = 9 and n must lie in 9..17.
    const size_t n = long_unsigned_byte_count(v.get());
    Ref bits = call_method(v.get(), "bit_length");
    const size_t shortest = (PyLong_AsSize_t(bits.get()) + 7) / 8;
    EXPECT_GE(n, shortest) << expr;
    EXPECT_LE(n, shortest + 8) << expr;
    unsigned char buf[16] = {};
    long_to_le_bytes(v.get(), buf, 16);
    // Reading all 16 bytes back must give the same int, so no stray bits may sit above the value.
    Ref back = long_from_le_bytes(buf, 16);
    EXPECT_EQ(PyObject_RichCompareBool(back.get(), v.get(), Py_EQ), 1) << expr;
  }
  // A negative value and one needing 17 bytes must both be refused with OverflowError.
  for (const char* expr : {"-1", "2**128"}) {
    Ref v = scope.eval(expr);
    unsigned char buf[16];
    try {
      long_to_le_bytes(v.get(), buf, 16);
      ADD_FAILURE() << "converted " << expr;
    } catch (const ErrorAlreadySet& e) {
      EXPECT_TRUE(e.matches(PyExc_OverflowError)) << expr;
    }
  }
  // A negative int has no unsigned byte count; the error may remain set, so it is cleared before
  // the scope closes.
  EXPECT_THROW(long_unsigned_byte_count(scope.eval("-5").get()), ErrorAlreadySet);
  PyErr_Clear();
}

// ---------------------------------------------------------------------------------------
// Errors on worker threads

TEST(ErrorAlreadySet, DroppedOnAWorkerWithoutTheLockIsReleasedOnTheInterpreterThread) {
  PythonScope scope;
  scope.exec(
      "import threading\n"
      "freed_on = []\n"
      "class Tracked(ValueError):\n"
      "    def __del__(self):\n"
      "        freed_on.append(threading.get_ident())\n"
      "main = threading.get_ident()\n");
  // The exception is copied out of the catch block so that it outlives the handler and can later
  // be moved to a worker.
  std::optional<ErrorAlreadySet> error;
  try {
    scope.exec("raise Tracked('dropped on a worker')");
  } catch (const ErrorAlreadySet& e) {
    error.emplace(e);
  }
  ASSERT_TRUE(error && error->matches(PyExc_ValueError));
  {
    Unlocked unlocked;  // the worker drops the last copy while nobody holds the lock
    // The lambda captures the error by move, so the worker thread destroys it while this thread
    // has released the lock.
    std::thread worker([moved = std::move(*error)]() mutable { ErrorAlreadySet gone = std::move(moved); });
    error.reset();
    worker.join();
  }
  // Not freed on the worker: the reference waited for the interpreter's pending calls,
  // which run on this thread.
  ASSERT_EQ(Py_MakePendingCalls(), 0);
  // Comparing with [main] checks both that __del__ ran exactly once and that it ran on this
  // thread.
  EXPECT_EQ(PyObject_IsTrue(scope.eval("freed_on == [main]").get()), 1);
}

// ---------------------------------------------------------------------------------------
// Type creation

struct HoldsReference {
  // The value's only Python reference; traverse reports it and clear drops it, which is what lets
  // a cycle through it be collected.
  Ref held;
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(held.get());
    return 0;
  }
  // Moving into a local empties held before the old reference is released when the local goes out
  // of scope.
  void clear() { Ref dropped = std::move(held); }
};
// HoldsReference, which has traverse and clear, must satisfy Collectable; PlainValue, which has
// neither, must not.
static_assert(Collectable<HoldsReference>);

struct PlainValue {
  int v = 0;
};
static_assert(!Collectable<PlainValue>);

// A traverse function for a type that holds no references, used only to show that the mismatch is
// refused.
int no_traverse(PyObject*, visitproc, void*) { return 0; }

TEST(TypeBuilder, ValuesHoldingReferencesMakeCollectableTypes) {
  PyTypeObject* collectable =
      TypeBuilder::for_value<HoldsReference>("HoldsReference", nullptr, Subclassing::Final).create();
  PyTypeObject* plain = TypeBuilder::for_value<PlainValue>("PlainValue", nullptr, Subclassing::Final).create();
  // Only the value type that holds a reference gets the GC flag.
  EXPECT_TRUE(PyType_IS_GC(collectable));
  EXPECT_FALSE(PyType_IS_GC(plain));

  // A cycle through the held reference is collected.
  PythonScope scope;
  scope.exec("import gc, weakref\nclass Box: pass\nbox = Box()\nprobe = weakref.ref(box)\n");
  // The instance holds box and box.back holds the instance, a cycle that reference counting alone
  // cannot free.
  Ref instance = alloc_instance<HoldsReference>(collectable, HoldsReference{scope.eval("box")});
  PyObject_SetAttrString(scope.eval("box").get(), "back", instance.get());
  scope.exec("del box");
  // With the last outside references gone only the cycle remains; gc.collect must break it through
  // traverse and clear, after which the weak reference is dead.
  instance = Ref();
  scope.exec("gc.collect()");
  EXPECT_EQ(PyObject_IsTrue(scope.eval("probe() is None").get()), 1);

  // A traverse slot on a type that is not collectable is refused.
  TypeBuilder inconsistent = TypeBuilder::for_value<PlainValue>("Inconsistent", nullptr, Subclassing::Final);
  inconsistent.slot(Py_tp_traverse, reinterpret_cast<void*>(&no_traverse));
  // create throws rather than build a type whose traverse slot disagrees with its missing GC flag.
  EXPECT_THROW(inconsistent.create(), InternalFailure);
  // The test owns one reference to each type create returned, and releases it here.
  Py_DECREF(collectable);
  Py_DECREF(plain);
}

}  // namespace
}  // namespace quivex::bind::py
