/*
 * Tests that extract_gate_param for SymbolicCoeff reads param_index before angle and lets each
 * Python conversion or attribute error through unchanged.
 */
#include <gtest/gtest.h>

#include "surrogate/symbolic_coeff.py.h"
#include "tests/cpp/python_scope.py.h"

namespace quivex::bind {
namespace {

// `Gate(param_index, angle)` objects; reading `angle` of a gate made with Gate.loud raises.
py::Ref gate(const char* expr) {
  // Each call runs the class definitions, then evaluates the expression in the same scope.
  testing_support::PythonScope scope;
  scope.exec(
      "class Gate:\n"
      "    def __init__(self, param_index, angle): self.param_index = param_index; self._angle = angle\n"
      "    @property\n"
      "    def angle(self):\n"
      "        if self._angle == 'boom': raise KeyError('angle read')\n"
      "        return self._angle\n"
      "class NoIndex:\n"
      "    angle = 0.5\n");
  return scope.eval(expr);
}

// Returns the first listed exception class the raised error matches, Exception for any other, or
// nullptr when extraction succeeds.
PyObject* error_of(const char* expr) {
  py::Ref g = gate(expr);
  try {
    (void)extract_gate_param<SymbolicCoeff>(g.get());
  } catch (const py::ErrorAlreadySet& e) {
    for (PyObject* t : {PyExc_AttributeError, PyExc_OverflowError, PyExc_TypeError, PyExc_KeyError}) {
      if (e.matches(t)) return t;
    }
    return PyExc_Exception;
  }
  return nullptr;
}

TEST(ExtractSymbolicGateParam, IndexFirstThenAngle) {
  // A parameter index makes the gate symbolic; the angle is not even read.
  const GateParam s = extract_gate_param<SymbolicCoeff>(gate("Gate(3, 'boom')").get());
  ASSERT_TRUE(s.as_symbolic());
  EXPECT_EQ(s.as_symbolic()->param, 3u);
  // 4294967295 is 2^32 - 1, the largest index the unsigned 32-bit conversion accepts.
  EXPECT_EQ(extract_gate_param<SymbolicCoeff>(gate("Gate(4294967295, None)").get()).as_symbolic()->param, 4294967295u);
  const GateParam n = extract_gate_param<SymbolicCoeff>(gate("Gate(None, 0.25)").get());
  ASSERT_TRUE(n.as_numeric());
  EXPECT_EQ(n.as_numeric()->angle, 0.25);
  // An integer angle goes through the float conversion and comes back as 2.0.
  EXPECT_EQ(extract_gate_param<SymbolicCoeff>(gate("Gate(None, 2)").get()).as_numeric()->angle, 2.0);
}

TEST(ExtractSymbolicGateParam, PythonErrorsPass) {
  EXPECT_EQ(error_of("Gate(-1, 0.0)"), PyExc_OverflowError);
  EXPECT_EQ(error_of("Gate(2**32, 0.0)"), PyExc_OverflowError);
  // A float index is refused by the integer conversion rather than truncated.
  EXPECT_EQ(error_of("Gate(1.0, 0.0)"), PyExc_TypeError);
  EXPECT_EQ(error_of("NoIndex()"), PyExc_AttributeError);
  EXPECT_EQ(error_of("Gate(None, 'boom')"), PyExc_KeyError);
  // A string angle fails the float conversion with TypeError.
  EXPECT_EQ(error_of("Gate(None, 'x')"), PyExc_TypeError);
  // Catching the errors must leave no Python error pending.
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace quivex::bind
