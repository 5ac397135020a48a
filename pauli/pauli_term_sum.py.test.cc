/*
 * Drives the Python-facing PauliTermSum through an embedded interpreter. A shared borrow reaches
 * the stored rows and a float64 view that outlives the borrow. A bare store becomes a new instance
 * whose keys match regardless of qubit count. A borrow kept while the interpreter lock is released
 * lets another thread read the sum but refuses its writes.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "pauli/pauli_string.py.h"
#include "pauli/pauli_term_sum.py.h"
#include "tests/cpp/python_scope.py.h"

namespace quivex::bind {
namespace {

using testing_support::PythonScope;

// Each scope binds both classes by name, so the snippets can build PauliString keys and
// PauliTermSum values.
PythonScope scope_with_classes() {
  PythonScope scope;
  scope.set("PauliString", bind::pauli_string_type());
  scope.set("PauliTermSum", bind::pauli_term_sum_type());
  return scope;
}

TEST(PauliTermSumObject, SharedBorrowReachesTheStoreAndItsF64View) {
  PythonScope scope = scope_with_classes();
  // Both strings are on 70 qubits, so the z mask of the second one (bit 69) needs a second 64-bit
  // word; float32 storage rounds 0.1.
  scope.exec("s = PauliTermSum({PauliString(1, 0, 70): 0.1, PauliString(0, 1 << 69, 70): -2.0}, dtype='float32')");
  py::Ref s = scope.eval("s");
  TermStore<double> view(0);
  {
    Shared<PauliTermSum> sum = bind::borrow_pauli_term_sum(s.get(), "observable");
    EXPECT_EQ(sum->n_units(), 70u);
    EXPECT_EQ(sum->storage().dtype(), Dtype::F32);
    // as_f64 widens the float32 coefficients into a separate double store, so the view stays
    // usable after the borrow closes with this block.
    view = sum->as_f64();
  }
  ASSERT_EQ(view.len(), 2u);
  // The stored float32 0.1 widens exactly, so the expected value is 0.1f widened to double, not
  // the double 0.1.
  EXPECT_EQ(view.coeff(0), static_cast<double>(0.1f));
  EXPECT_EQ(view.stride(), 2u);
  RowDecoder<PauliBasis> dec(view.stride());
  // Bit 69 of z lies in the second word at bit 5 (69 = 64 + 5), so row 1 decodes to x empty and z
  // words {0, 1 << 5}.
  EXPECT_EQ(dec.term(view, 1), PauliString(Bitset(), Bitset::from_words(std::vector<uint64_t>{0, 1ull << 5}), 70));
  // The view is independent of the sum.
  scope.exec("s.scale(0.0)");
  // scale(0.0) zeroes the instance's own coefficients, yet row 1 of the view still reads its old
  // -2.0.
  EXPECT_EQ(view.coeff(1), -2.0);

  // An int is not a PauliTermSum instance, so the borrow must raise TypeError instead of returning
  // a guard.
  py::Ref other = scope.eval("3");
  try {
    (void)bind::borrow_pauli_term_sum(other.get(), "observable");
    FAIL();
  } catch (const py::ErrorAlreadySet& e) {
    EXPECT_TRUE(e.matches(PyExc_TypeError));
  }
}

TEST(PauliTermSumObject, BuildsNewSumsFromStores) {
  PythonScope scope = scope_with_classes();
  TermStore<float> store(5);
  // Row 0 has x = 0b101 and z = 0b010 on 5 qubits, which reads back as PauliString(5, 2, 5); row 1
  // has empty masks and is the identity.
  const uint64_t x[] = {0b101};
  const uint64_t z[] = {0b010};
  store.push(x, z, 0.5f);
  store.push({}, {}, 1.5f);
  py::Ref obj = bind::pauli_term_sum_from_storage(Storage(std::move(store)));
  scope.set("r", obj.get());
  // The identity looked up on 9 qubits still finds row 1, because keys compare by x and z only.
  py::Ref ok = scope.eval(
      "r.dtype == 'float32' and r.items() == [(PauliString(5, 2, 5), 0.5), (PauliString(0, 0, 5), 1.5)]"
      " and r[PauliString(0, 0, 9)] == 1.5");
  EXPECT_EQ(ok.get(), Py_True);
  // copy() gives a sum independent of the instance, and the temporary borrow guard ends with this
  // full expression.
  py::Ref copy = bind::pauli_term_sum_to_python(bind::borrow_pauli_term_sum(obj.get(), "r")->copy());
  EXPECT_EQ(PyObject_Length(copy.get()), 2);
}

TEST(PauliTermSumObject, BorrowHeldWithTheInterpreterLockReleased) {
  // A run keeps its shared borrow while it releases the lock; another Python thread may read
  // the sum meanwhile but not change it.
  PythonScope scope = scope_with_classes();
  scope.exec("s = PauliTermSum({PauliString(1, 0, 2): 1.0})");
  py::Ref s = scope.eval("s");
  // The main thread keeps this shared guard across the whole block, so the other thread's add
  // meets it.
  Shared<PauliTermSum> held = bind::borrow_pauli_term_sum(s.get(), "observable");
  std::string add_error, read_result;
  {
    // Releasing the lock lets the worker take it with py::Gil; joining while still holding it
    // would leave the worker waiting forever.
    py::Unlocked unlocked;
    std::thread other([&] {
      py::Gil gil;
      try {
        PythonScope inner = scope_with_classes();
        inner.set("s", s.get());
        inner.exec(
            "try:\n"
            "    s.add(PauliString(1, 0, 2), 1.0)\n"
            "    outcome = 'added'\n"
            "except RuntimeError as e:\n"
            "    outcome = str(e)\n"
            "seen = len(s.items())\n");
        // The snippet catches the RuntimeError and stores its message, so the read that follows
        // still runs.
        add_error = PyUnicode_AsUTF8(inner.eval("outcome").get());
        read_result = std::to_string(PyLong_AsLong(inner.eval("seen").get()));
      } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();
        add_error = "the snippet failed";
      }
    });
    other.join();
  }
  // The write against the held shared borrow is refused with this message, while the read still
  // counts the single row.
  EXPECT_EQ(add_error, "Already borrowed");
  EXPECT_EQ(read_result, "1");
  // Only after the guard is released does the same add succeed, accumulating 1.0 + 1.0 = 2.0 on
  // the existing key.
  held.reset();
  scope.exec("s.add(PauliString(1, 0, 2), 1.0)");
  EXPECT_EQ(scope.eval("s[PauliString(1, 0, 2)] == 2.0").get(), Py_True);
}

}  // namespace
}  // namespace quivex::bind
