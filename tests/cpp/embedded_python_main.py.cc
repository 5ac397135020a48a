// Entry of the C++ tests that need an interpreter: starts one embedded interpreter for the
// whole test run (module types are created directly, without importing the module).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Py_InitializeEx(0);
  int rc = RUN_ALL_TESTS();
  // Worker threads may still hold references; the process ends without finalising.
  return rc;
}
