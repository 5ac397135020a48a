import importlib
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
        import _xxsubinterpreters as interpreters
        import quivex._native_core as core
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import quivex._native_core")
        except interpreters.RunFailedError as e:
            assert "ImportError" in str(e) and "sub-interpreters" in str(e), str(e)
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
