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


SUBINTERPRETER = """
import sys
if sys.version_info >= (3, 13):
    import _interpreters as interpreters

    def import_in_new_interpreter(code):
        # A legacy interpreter shares the main one's lock, so the module's own check runs
        # (an isolated one refuses every single-phase module before that).
        interp = interpreters.create("legacy")
        try:
            failure = interpreters.run_string(interp, code)
            return None if failure is None else (failure.type.__name__, failure.msg)
        finally:
            interpreters.destroy(interp)
else:
    import _xxsubinterpreters as interpreters

    def import_in_new_interpreter(code):
        interp = interpreters.create(isolated=False) if sys.version_info >= (3, 12) else interpreters.create()
        try:
            interpreters.run_string(interp, code)
            return None
        except interpreters.RunFailedError as e:
            name, _, msg = str(e).partition(": ")
            return (name.split("'")[1] if "'" in name else name, msg)
        finally:
            interpreters.destroy(interp)
"""


def test_second_interpreter_cannot_import():
    code = SUBINTERPRETER + textwrap.dedent(
        """
        import quivex._native_core as core
        failure = import_in_new_interpreter("import quivex._native_core")
        assert failure == ("ImportError", "quivex._native_core does not support sub-interpreters"), failure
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


@pytest.mark.parametrize("extension", [None, b"not a shared object"], ids=["missing", "unloadable"])
def test_an_extension_that_cannot_be_loaded_is_reported_with_advice(tmp_path, extension):
    import importlib.machinery
    import json
    import shutil

    import quivex

    package = tmp_path / "quivex"
    package.mkdir()
    shutil.copy(quivex.__file__, package / "__init__.py")
    if extension is not None:
        (package / ("_native_core" + importlib.machinery.EXTENSION_SUFFIXES[0])).write_bytes(extension)
    code = textwrap.dedent(
        """
        import json
        try:
            import quivex
        except ImportError as e:
            print(json.dumps([type(e).__name__, str(e), e.name, type(e.__cause__).__name__, str(e.__cause__)]))
        """
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    kind, text, name, cause_kind, cause = json.loads(out.stdout)
    assert (kind, name) == ("ImportError", "quivex._native_core")
    assert cause_kind == ("ModuleNotFoundError" if extension is None else "ImportError")
    assert text == (
        f"quivex cannot load its compiled extension: {cause}. Install quivex by running scripts/setup in "
        "its repository, or put the pkg folder of a development build on PYTHONPATH "
        "(scripts/dev-build <name> makes build/<name>/pkg)."
    )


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


def _numpy_bool_name():
    numpy = pytest.importorskip("numpy")
    t = type(numpy.bool_(True))
    return f"{t.__module__}.{t.__qualname__}"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: core.MajoranaMonomial(1, "x"),
         "argument 'n_modes': 'str' object cannot be interpreted as an integer"),
        (lambda: core.MajoranaMonomial(1, 2, __import__("numpy").bool_(True)),
         "argument 'is_number_preserving': '{numpy_bool}' object cannot be cast as 'bool'"),
        (lambda: core.PauliString(1, 0, 1).commutes_with(core.MajoranaMonomial(1, 2)),
         "argument 'other': 'MajoranaMonomial' object cannot be cast as 'PauliString'"),
        (lambda: core.UniformNoiseModel("x"), "argument 'damping': must be real number, not str"),
        (lambda: core.GateNoiseModel(None).damping_factor_term(0, "ab", 1, 1),
         "argument 'words': Can't extract `str` to `Vec`"),
        (lambda: core.GateNoiseModel(None).damping_factor_term(0, 5, 1, 1),
         "argument 'words': 'int' object cannot be cast as 'Sequence'"),
        (lambda: core.Logger(3), "argument 'filename': 'int' object cannot be cast as 'str'"),
        (lambda: core.TruncationPolicy(truncation_range=(1, 2, 3)),
         "argument 'truncation_range': expected tuple of length 2, but got tuple of length 3"),
    ],
)
def test_conversion_type_errors_name_the_argument_with_the_cause(call, message):
    if "{numpy_bool}" in message:
        message = message.format(numpy_bool=_numpy_bool_name())
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    cause = info.value.__cause__
    assert type(cause) is TypeError and str(cause) == message.split(": ", 1)[1]
    assert info.value.__suppress_context__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: core.PauliString(1, 2, 3, 4), "PauliString() takes at most 3 arguments (4 given)"),
        (lambda: core.Logger("f", 1, log_every=2),
         "Logger() takes at most 2 arguments (3 given)"),
        (lambda: core.WeightTruncator(weight=1, cutoff=2),
         "WeightTruncator() takes at most 1 keyword argument (2 given)"),
        (lambda: core.TermBudget(5), "TermBudget() takes no positional arguments"),
        (lambda: core.MonomialBudget(min_monomials=1, max_monomials=2, x=3),
         "MonomialBudget() takes at most 2 keyword arguments (3 given)"),
        (lambda: core.MajoranaMonomial(1), "MajoranaMonomial() missing required argument 'n_modes' (pos 2)"),
    ],
)
def test_binding_errors_use_the_interpreters_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def _nul_path_calls():
    from circuits import Circuit, Gate, pauli

    z0 = {pauli(2, "Z", 0): 1.0}
    circuit = Circuit([[Gate(pauli(2, "X", 0), 0.3, 0)]])
    model = core.PauliSurrogatePropagator().build(core.PauliTermSum(z0), circuit)
    return [
        ("PauliTermSum.save", lambda p: core.PauliTermSum(z0).save(p)),
        ("PauliTermSum.from_file", core.PauliTermSum.from_file),
        ("MajoranaTermSum.save", lambda p: core.MajoranaTermSum().save(p)),
        ("MajoranaTermSum.from_file", core.MajoranaTermSum.from_file),
        ("PauliTermStreamer.from_file", core.PauliTermStreamer.from_file),
        ("MajoranaTermStreamer.from_file", core.MajoranaTermStreamer.from_file),
        ("propagate(filename)", lambda p: core.PauliPropagator().propagate(core.PauliTermSum(z0), circuit, p)),
        ("expectation_value(filename)",
         lambda p: core.PauliPropagator().expectation_value(core.PauliTermSum(z0), circuit, filename=p)),
        ("Logger of a propagator",
         lambda p: core.PauliPropagator(logger=core.Logger(p)).propagate(core.PauliTermSum(z0), circuit)),
        ("Logger of a surrogate propagator",
         lambda p: core.PauliSurrogatePropagator(logger=core.Logger(p)).build(core.PauliTermSum(z0), circuit)),
        ("PauliSurrogateModel.save", model.save),
        ("MajoranaSurrogateModel.load", core.MajoranaSurrogateModel.load),
    ]


def test_a_nul_in_any_path_gives_one_os_error_and_touches_no_file(tmp_path):
    # The C library would stop at the NUL and open another file than the one named.
    for name, call in _nul_path_calls():
        path = str(tmp_path / "a\0b")
        with pytest.raises(OSError) as info:
            call(path)
        assert type(info.value) is OSError and info.value.args == ("file name contained an unexpected NUL byte",), name
        assert os.listdir(tmp_path) == [], name
