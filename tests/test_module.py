import importlib
import os
import subprocess
import sys
import textwrap

import pytest

import quivex._native_core as core

REGISTRY = [
    "native_available",
    "MajoranaMonomial",
    "PauliString",
    "MajoranaTermSum",
    "MajoranaTermStreamer",
    "PauliTermSum",
    "PauliTermStreamer",
    "TruncationPolicy",
    "UniformNoiseModel",
    "GateNoiseModel",
    "NativeNoiseModel",
    "MajoranaPropagator",
    "PauliPropagator",
    "PropagationResult",
    "Logger",
    "FrequencyTruncationPolicy",
    "FrequencyTruncator",
    "CoefficientTruncator",
    "WeightTruncator",
    "TermBudget",
    "MonomialBudget",
    "NativeTruncator",
    "Simplify",
    "PauliSurrogateModel",
    "MajoranaSurrogateModel",
    "PauliSurrogatePropagator",
    "MajoranaSurrogatePropagator",
    "hybrid_expectation",
]

SUBCLASSABLE = {
    "TruncationPolicy",
    "WeightTruncator",
    "CoefficientTruncator",
    "TermBudget",
    "FrequencyTruncator",
    "MonomialBudget",
    "Simplify",
    "NativeTruncator",
    "UniformNoiseModel",
    "GateNoiseModel",
    "NativeNoiseModel",
    "PauliTermSum",
    "MajoranaTermSum",
}


def test_all_follows_registry_order():
    names = list(core.__all__)
    assert names[:3] == ["native_available", "MajoranaMonomial", "PauliString"]
    # Every name is a registry entry, in registry order, and is a module attribute.
    positions = [REGISTRY.index(n) for n in names]
    assert positions == sorted(positions)
    for n in names:
        assert hasattr(core, n)
    assert "InternalError" not in names and not hasattr(core, "InternalError")


def test_module_docstring_is_empty():
    assert core.__doc__ == ""


def test_native_available():
    assert core.native_available() is True
    assert core.native_available.__text_signature__ == "()"
    assert core.native_available.__module__ == "quivex._native_core"
    with pytest.raises(TypeError):
        core.native_available(1)
    with pytest.raises(TypeError):
        core.native_available(x=1)


@pytest.mark.parametrize("name", [n for n in REGISTRY[1:-1]])
def test_classes_module_and_subclassing(name):
    if not hasattr(core, name):
        pytest.skip(f"{name} is not part of the module yet")
    cls = getattr(core, name)
    assert cls.__module__ == "quivex._native_core"
    assert cls.__name__ == name
    if name in SUBCLASSABLE:
        type("Sub", (cls,), {})
    else:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_reinitialisation_returns_the_identical_module():
    pauli_type = core.PauliString
    del sys.modules["quivex._native_core"]
    try:
        again = importlib.import_module("quivex._native_core")
        assert again is core
        assert again.PauliString is pauli_type
        assert again.__all__ == core.__all__
        assert len(again.__all__) == len(set(again.__all__))
    finally:
        sys.modules["quivex._native_core"] = core


def test_second_interpreter_cannot_import():
    code = textwrap.dedent(
        """
        import re
        import _xxsubinterpreters as interpreters
        import quivex._native_core as core
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import quivex._native_core")
        except interpreters.RunFailedError as e:
            assert "ImportError" in str(e) and re.search("sub-?interpreters", str(e)), str(e)
        else:
            raise AssertionError("import in a sub-interpreter succeeded")
        finally:
            interpreters.destroy(interp)
        # The first interpreter keeps working.
        assert core.native_available() is True
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_import_does_not_start_threads_or_import_modules():
    code = textwrap.dedent(
        """
        import sys, threading
        before = set(sys.modules)
        import quivex._native_core
        new = set(sys.modules) - before
        assert new <= {"quivex", "quivex._native_core"}, new
        assert threading.active_count() == 1
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


SHIM = r"""
#define _GNU_SOURCE
#include <Python.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
/* Fails the n-th creation of a quivex type (QUIVEX_FAIL_TYPE=n), once. */
static int seen = 0;
static int should_fail(PyType_Spec* spec) {
  const char* env = getenv("QUIVEX_FAIL_TYPE");
  if (!env || strncmp(spec->name, "quivex.", 7) != 0) return 0;
  if (++seen != atoi(env)) return 0;
  PyErr_SetString(PyExc_RuntimeError, "injected type failure");
  return 1;
}
PyObject* PyType_FromSpec(PyType_Spec* spec) {
  static PyObject* (*real)(PyType_Spec*);
  if (!real) real = dlsym(RTLD_NEXT, "PyType_FromSpec");
  return should_fail(spec) ? NULL : real(spec);
}
PyObject* PyType_FromSpecWithBases(PyType_Spec* spec, PyObject* bases) {
  static PyObject* (*real)(PyType_Spec*, PyObject*);
  if (!real) real = dlsym(RTLD_NEXT, "PyType_FromSpecWithBases");
  return should_fail(spec) ? NULL : real(spec, bases);
}
"""


def test_failed_type_creation_aborts_the_import_and_a_retry_starts_over(tmp_path):
    import shutil
    import sysconfig

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    src = tmp_path / "shim.c"
    src.write_text(SHIM)
    lib = tmp_path / "shim.so"
    subprocess.run(
        [cc, "-shared", "-fPIC", "-o", str(lib), str(src), "-I", sysconfig.get_paths()["include"], "-ldl"],
        check=True,
    )
    code = textwrap.dedent(
        """
        import sys
        try:
            import quivex._native_core
        except RuntimeError as e:
            assert str(e) == "injected type failure", e
        else:
            raise AssertionError("import succeeded")
        sys.modules.pop("quivex._native_core", None)
        import quivex._native_core as core
        assert core.__all__[:3] == ["native_available", "MajoranaMonomial", "PauliString"]
        assert len(core.__all__) == len(set(core.__all__))
        print("ok")
        """
    )
    env = dict(os.environ, LD_PRELOAD=str(lib), QUIVEX_FAIL_TYPE="2")
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
