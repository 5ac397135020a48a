import gc
import inspect
import math
import subprocess
import sys
import textwrap
import weakref

import pytest

from quivex._native_core import GateNoiseModel, UniformNoiseModel


class Recorder:
    """A user noise object that records its calls and returns what it is told to."""

    def __init__(self, result=0.5):
        self.calls = []
        self.result = result

    def damping_factor(self, *args):
        self.calls.append(("damping_factor", args))
        return self.result

    def damping_factor_term(self, *args):
        self.calls.append(("damping_factor_term", args))
        return self.result

    def apply_noise(self, term_sum):
        self.calls.append(("apply_noise", (term_sum,)))
        return "ignored"


# --- UniformNoiseModel ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "damping, weight, expected",
    [
        (0.1, 0, 1.0),
        (0.1, 3, math.exp(3.0 * -0.1)),
        (0.0, 100, 1.0),
        (-0.5, 2, math.exp(2.0 * 0.5)),
        (0.25, 2**32 - 1, math.exp(float(2**32 - 1) * -0.25)),
        (float("inf"), 1, 0.0),
    ],
)
def test_uniform_damping_factor(damping, weight, expected):
    m = UniformNoiseModel(damping)
    got = m.damping_factor(weight, 7)
    assert got == expected and type(got) is float
    assert m.damping_factor(term_weight=weight, active_modes=0) == expected


def test_uniform_negative_rate_amplifies_and_nan_passes_through():
    assert UniformNoiseModel(-0.5).damping_factor(1, 0) > 1.0
    assert math.isnan(UniformNoiseModel(float("nan")).damping_factor(1, 0))
    assert math.isnan(UniformNoiseModel(float("nan")).damping)


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((-1, 0), OverflowError, None),
        ((2, -1), OverflowError, None),  # checked although unused
        ((2**32, 0), OverflowError, None),
        ((1.0, 0), TypeError, "term_weight"),
        ((1, "x"), TypeError, "active_modes"),
        # term_weight is converted first
        (("x", "y"), TypeError, "term_weight"),
        ((1,), TypeError, "active_modes"),
    ],
)
def test_uniform_damping_factor_argument_errors(args, error, text):
    with pytest.raises(error) as info:
        UniformNoiseModel(0.1).damping_factor(*args)
    if text:
        assert text in str(info.value)


def test_uniform_constructor_and_damping_property():
    m = UniformNoiseModel(damping=1)
    assert m.damping == 1.0 and type(m.damping) is float
    m.damping = 0.3
    assert m.damping == 0.3
    with pytest.raises(TypeError, match="damping"):
        m.damping = "x"
    assert m.damping == 0.3
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.damping
    with pytest.raises(TypeError, match="damping"):
        UniformNoiseModel(None)
    with pytest.raises(TypeError):
        UniformNoiseModel()


def test_uniform_apply_noise_calls_apply_damping_with_a_new_model():
    model = UniformNoiseModel(0.2)
    seen = []

    class TermSum:
        def apply_damping(self, *args):
            seen.append(args)
            return 123

    assert model.apply_noise(TermSum()) is None
    (noise, active_modes), = seen
    assert type(noise) is UniformNoiseModel and noise is not model
    assert noise.damping == 0.2
    assert active_modes == 0 and type(active_modes) is int


def test_uniform_apply_noise_errors_propagate():
    with pytest.raises(AttributeError):
        UniformNoiseModel(0.2).apply_noise(object())

    class Failing:
        def apply_damping(self, noise, modes):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        UniformNoiseModel(0.2).apply_noise(Failing())


def test_subclass_of_uniform_model_is_copied_as_the_base_class():
    class Mine(UniformNoiseModel):
        pass

    seen = []

    class TermSum:
        def apply_damping(self, noise, modes):
            seen.append(noise)

    m = Mine(0.4)
    assert m.damping_factor(1, 0) == math.exp(1.0 * -0.4)
    m.apply_noise(TermSum())
    assert type(seen[0]) is UniformNoiseModel and seen[0].damping == 0.4


# --- GateNoiseModel -------------------------------------------------------------------------


def test_gate_model_holds_the_inner_object_itself():
    inner = Recorder()
    g = GateNoiseModel(inner)
    assert g.inner is inner
    assert GateNoiseModel(inner=None).inner is None
    with pytest.raises(AttributeError):
        g.inner = Recorder()


@pytest.mark.parametrize(
    "result, expected",
    [(1, 1.0), (0.25, 0.25), (True, 1.0), (float("inf"), float("inf"))],
)
def test_gate_damping_factor_delegates_and_converts(result, expected):
    inner = Recorder(result)
    got = GateNoiseModel(inner).damping_factor(2, 5)
    assert got == expected and type(got) is float
    assert inner.calls == [("damping_factor", (2, 5))]


def test_gate_damping_factor_term_delegates_with_a_list_of_words():
    inner = Recorder(0.75)
    g = GateNoiseModel(inner)
    assert g.damping_factor_term(0, (1, 2), 4, 1) == 0.75
    assert g.damping_factor_term(basis_kind=1, words=[2**64 - 1], n_units=2**40, weight=0) == 0.75
    assert inner.calls == [
        ("damping_factor_term", (0, [1, 2], 4, 1)),
        ("damping_factor_term", (1, [2**64 - 1], 2**40, 0)),
    ]
    assert type(inner.calls[0][1][1]) is list


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((0, "ab", 4, 1), TypeError, "words"),
        ((0, 7, 4, 1), TypeError, "words"),
        ((0, [1, "x"], 4, 1), TypeError, "words"),
        ((0, [-1], 4, 1), OverflowError, None),
        ((2**32, [], 4, 1), OverflowError, None),
        ((0, [], -4, 1), OverflowError, None),
        ((0, [], 4, 1.5), TypeError, "weight"),
    ],
)
def test_gate_damping_factor_term_converts_before_calling(args, error, text):
    inner = Recorder()
    with pytest.raises(error) as info:
        GateNoiseModel(inner).damping_factor_term(*args)
    if text:
        assert text in str(info.value)
    assert inner.calls == []


@pytest.mark.parametrize(
    "method, args", [("damping_factor", (1, 0)), ("damping_factor_term", (0, [], 1, 1))]
)
def test_gate_result_that_is_not_a_float_raises_type_error(method, args):
    with pytest.raises(TypeError):
        getattr(GateNoiseModel(Recorder("0.5")), method)(*args)


def test_gate_missing_inner_methods_raise_attribute_error():
    with pytest.raises(AttributeError):
        GateNoiseModel(None).damping_factor(1, 0)
    with pytest.raises(AttributeError):
        GateNoiseModel(object()).damping_factor_term(0, [], 1, 1)
    with pytest.raises(AttributeError):
        GateNoiseModel(object()).apply_noise(None)


def test_gate_inner_errors_propagate_unchanged():
    class Failing:
        def damping_factor(self, w, m):
            raise ZeroDivisionError("inner")

    with pytest.raises(ZeroDivisionError, match="inner"):
        GateNoiseModel(Failing()).damping_factor(1, 0)


def test_gate_apply_noise_delegates_and_returns_none():
    inner = Recorder()
    target = object()
    assert GateNoiseModel(inner).apply_noise(target) is None
    assert inner.calls == [("apply_noise", (target,))]


def test_gate_argument_conversion_happens_before_the_call():
    inner = Recorder()
    with pytest.raises(OverflowError):
        GateNoiseModel(inner).damping_factor(1, -1)
    assert inner.calls == []


def test_gate_model_cycles_are_collected():
    class Holder:
        pass

    holder = Holder()
    g = GateNoiseModel(holder)
    holder.model = g  # inner refers back to the wrapper
    ref = weakref.ref(holder)
    del holder, g
    gc.collect()
    assert ref() is None


def test_gate_model_releases_its_inner_object():
    inner = Recorder()
    ref = weakref.ref(inner)
    g = GateNoiseModel(inner)
    del inner
    assert ref() is not None
    del g
    assert ref() is None


@pytest.mark.parametrize("subclass", [False, True])
def test_deep_chain_of_gate_models_is_freed_without_exhausting_the_stack(subclass):
    # A pure-Python chain of this depth frees fine; so must a chain of wrappers. Run apart,
    # since the fault ends the process.
    code = textwrap.dedent(
        f"""
        import gc
        from quivex._native_core import GateNoiseModel
        cls = type("Sub", (GateNoiseModel,), {{}}) if {subclass} else GateNoiseModel
        class Leaf:
            freed = False
            def __del__(self):
                Leaf.freed = True
        g = Leaf()
        for _ in range(10**6):
            g = cls(g)
        del g
        gc.collect()
        assert Leaf.freed
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


# --- signatures and docstrings --------------------------------------------------------------


def test_signatures_and_docstrings():
    assert str(inspect.signature(UniformNoiseModel)) == "(damping)"
    assert str(inspect.signature(GateNoiseModel)) == "(inner)"
    assert UniformNoiseModel.__doc__.startswith(
        "Exponential damping noise: each term of weight w is scaled by \\(\\exp(-\\gamma w)\\)"
    )
    assert UniformNoiseModel.__doc__.endswith("    damping: Damping rate \\(\\gamma\\).")
    assert str(inspect.signature(UniformNoiseModel.damping_factor)) == (
        "(self, /, term_weight, active_modes)"
    )
    assert UniformNoiseModel.apply_noise.__doc__.startswith(
        "Apply uniform damping to all terms in *term_sum* in-place."
    )
    assert GateNoiseModel.__doc__.startswith(
        "Noise model that delegates to an inner Python object's damping_factor and apply_noise."
    )
    assert GateNoiseModel.inner.__doc__ == "The wrapped Python noise model object."
    assert str(inspect.signature(GateNoiseModel.damping_factor_term)) == (
        "(self, /, basis_kind, words, n_units, weight)"
    )
    assert GateNoiseModel.damping_factor_term.__doc__.endswith("    weight: The term's weight.")
    assert GateNoiseModel.apply_noise.__doc__ == (
        "Delegate to the wrapped model's `apply_noise` method."
    )
