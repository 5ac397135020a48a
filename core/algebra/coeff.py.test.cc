/*
 * Tests gate-angle extraction against real Python objects built in a scratch interpreter scope,
 * covering accepted conversions, NaN, and which Python error type escapes for a missing attribute
 * or an unconvertible value.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/algebra/coeff.py.h"
#include "tests/cpp/python_scope.py.h"

namespace quivex::bind {
namespace {

// A gate object from Python source: `Gate(angle)` or a bare object without the attribute.
py::Ref eval(const char* expr) {
  testing_support::PythonScope scope;
  scope.exec("class Gate:\n    def __init__(self, angle): self.angle = angle\n");
  return scope.eval(expr);
}

// Returns nullptr when extraction succeeds, otherwise the first of AttributeError or TypeError the
// caught error matches, and PyExc_Exception for any other error.
PyObject* error_type_of(PyObject* gate) {
  try {
    extract_gate_param<double>(gate);
  } catch (const py::ErrorAlreadySet& e) {
    for (PyObject* t : {PyExc_AttributeError, PyExc_TypeError}) {
      if (e.matches(t)) return t;
    }
    return PyExc_Exception;
  }
  return nullptr;
}

TEST(ExtractGateParam, ReadsTheAngleThroughFloatConversion) {
  EXPECT_EQ(extract_gate_param<double>(eval("Gate(1)").get()), 1.0);
  EXPECT_EQ(extract_gate_param<float>(eval("Gate(0.25)").get()), 0.25);
  EXPECT_TRUE(std::isnan(extract_gate_param<double>(eval("Gate(float('nan'))").get())));
  // A Fraction is not a float, but it still reaches 0.25 through the float conversion.
  EXPECT_EQ(extract_gate_param<double>(eval("Gate(__import__('fractions').Fraction(1, 4))").get()),
            0.25);
}

TEST(ExtractGateParam, PassesPythonErrorsUnchanged) {
  EXPECT_EQ(error_type_of(eval("object()").get()), PyExc_AttributeError);
  // A string is rejected with TypeError, because the conversion does not parse text the way
  // float() does.
  EXPECT_EQ(error_type_of(eval("Gate('0.5')").get()), PyExc_TypeError);
  // The error indicator must be clear after both failures were caught.
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace quivex::bind
