import inspect
import math

import numpy as np
import pytest

from quivex._native_core import (
    CoefficientTruncator,
    FrequencyTruncator,
    MonomialBudget,
    Simplify,
    TermBudget,
    TruncationPolicy,
    WeightTruncator,
)

NAN = float("nan")
INF = float("inf")


# --- reprs ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: WeightTruncator(), "WeightTruncator(weight=None)"),
        (lambda: WeightTruncator(4294967295), "WeightTruncator(weight=4294967295)"),
        (lambda: CoefficientTruncator(), "CoefficientTruncator(coefficient=None)"),
        (lambda: CoefficientTruncator(1e-10), "CoefficientTruncator(coefficient=0.0000000001)"),
        (lambda: CoefficientTruncator(2), "CoefficientTruncator(coefficient=2)"),
        (lambda: CoefficientTruncator(0.001), "CoefficientTruncator(coefficient=0.001)"),
        (lambda: CoefficientTruncator(1e21), "CoefficientTruncator(coefficient=1" + "0" * 21 + ")"),
        (lambda: CoefficientTruncator(-0.0), "CoefficientTruncator(coefficient=-0)"),
        (lambda: CoefficientTruncator(NAN), "CoefficientTruncator(coefficient=NaN)"),
        (lambda: CoefficientTruncator(INF), "CoefficientTruncator(coefficient=inf)"),
        (lambda: CoefficientTruncator(-INF), "CoefficientTruncator(coefficient=-inf)"),
        (lambda: TermBudget(max_terms=5), "TermBudget(min_terms=None, max_terms=5)"),
        (lambda: TermBudget(min_terms=10, max_terms=5), "TermBudget(min_terms=10, max_terms=5)"),
        (lambda: FrequencyTruncator(2**64 - 1), "FrequencyTruncator(frequency=18446744073709551615)"),
        (lambda: FrequencyTruncator(), "FrequencyTruncator(frequency=None)"),
        (
            lambda: MonomialBudget(min_monomials=0, max_monomials=2**128 - 1),
            "MonomialBudget(min_monomials=0, max_monomials=340282366920938463463374607431768211455)",
        ),
        (lambda: Simplify(), "Simplify(enabled=true)"),
        (lambda: Simplify(False), "Simplify(enabled=false)"),
    ],
)
def test_repr(make, text):
    assert repr(make()) == text


def test_truncation_policy_has_the_default_repr_equality_and_hash():
    a, b = TruncationPolicy(), TruncationPolicy()
    assert repr(a).startswith("<quivex._native_core.TruncationPolicy object at ")
    assert a != b and a == a
    assert hash(a) == hash(a)
    w = WeightTruncator(3)
    assert w != WeightTruncator(3)


# --- construction and conversion ------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: WeightTruncator(2**32), OverflowError, None),
        (lambda: WeightTruncator(-1), OverflowError, None),
        (lambda: WeightTruncator(1.5), TypeError, "weight"),
        (lambda: WeightTruncator("3"), TypeError, "weight"),
        (lambda: WeightTruncator(weight=[]), TypeError, "weight"),
        (lambda: WeightTruncator(1, 2), TypeError, None),
        (lambda: WeightTruncator(width=1), TypeError, "width"),
        (lambda: TermBudget(5), TypeError, "positional"),
        (lambda: TermBudget(min_terms=-1), OverflowError, None),
        (lambda: TermBudget(max_terms=2**64), OverflowError, None),
        (lambda: TermBudget(max_terms="x"), TypeError, "max_terms"),
        (lambda: TermBudget(limit=3), TypeError, "limit"),
        (lambda: MonomialBudget(1), TypeError, "positional"),
        (lambda: MonomialBudget(max_monomials=2**128), OverflowError, None),
        (lambda: MonomialBudget(min_monomials=-1), OverflowError, None),
        (lambda: MonomialBudget(min_monomials=1.0), TypeError, "min_monomials"),
        (lambda: FrequencyTruncator(-3), OverflowError, None),
        (lambda: FrequencyTruncator(2.0), TypeError, "frequency"),
        (lambda: CoefficientTruncator("0.1"), TypeError, "coefficient"),
        (lambda: CoefficientTruncator([]), TypeError, "coefficient"),
        (lambda: Simplify(None), TypeError, "enabled"),
        (lambda: Simplify(1), TypeError, "enabled"),
        (lambda: Simplify(np.int64(1)), TypeError, "enabled"),
        (lambda: TruncationPolicy(coeff_cutoff=None), TypeError, "coeff_cutoff"),
        (lambda: TruncationPolicy(weight_cutoff=2**32), OverflowError, None),
        (lambda: TruncationPolicy(truncation_range=[1, 2]), TypeError, "truncation_range"),
        (lambda: TruncationPolicy(truncation_range=(1, 2, 3)), TypeError, "truncation_range"),
        (lambda: TruncationPolicy(truncation_range=(1,)), TypeError, "truncation_range"),
        (lambda: TruncationPolicy(truncation_range=(1.0, 2)), TypeError, "truncation_range"),
        (lambda: TruncationPolicy(truncation_range=(-1, 2)), OverflowError, None),
        (lambda: TruncationPolicy(1, 0.0, None, 4), TypeError, None),
    ],
)
def test_conversion_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert text in str(info.value)


@pytest.mark.parametrize(
    "make, field, value",
    [
        (lambda: WeightTruncator(4294967295), "weight", 4294967295),
        (lambda: WeightTruncator(weight=None), "weight", None),
        (lambda: WeightTruncator(np.uint8(7)), "weight", 7),
        (lambda: CoefficientTruncator(3), "coefficient", 3.0),
        (lambda: CoefficientTruncator(np.float32(0.5)), "coefficient", 0.5),
        (lambda: CoefficientTruncator(-1.0), "coefficient", -1.0),
        (lambda: FrequencyTruncator(frequency=0), "frequency", 0),
        (lambda: TermBudget(min_terms=10, max_terms=5), "min_terms", 10),
        (lambda: TermBudget(min_terms=10, max_terms=5), "max_terms", 5),
        (lambda: TermBudget(), "min_terms", None),
        (lambda: MonomialBudget(max_monomials=2**127), "max_monomials", 2**127),
        (lambda: MonomialBudget(min_monomials=2**128 - 1), "min_monomials", 2**128 - 1),
        (lambda: MonomialBudget(), "max_monomials", None),
        (lambda: Simplify(), "enabled", True),
        (lambda: Simplify(np.bool_(False)), "enabled", False),
        (lambda: Simplify(enabled=np.bool_(True)), "enabled", True),
    ],
)
def test_fields_store_values_exactly(make, field, value):
    got = getattr(make(), field)
    assert got == value and type(got) is type(value)


def test_coefficient_nan_is_stored_unchanged():
    assert math.isnan(CoefficientTruncator(NAN).coefficient)


def test_float_conversion_accepts_objects_with_float():
    class Half:
        def __float__(self):
            return 0.5

    assert CoefficientTruncator(Half()).coefficient == 0.5
    assert TruncationPolicy(coeff_cutoff=Half()).coeff_cutoff == 0.5


# --- properties -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, field, good, bad, error",
    [
        (WeightTruncator, "weight", 9, 2**32, OverflowError),
        (WeightTruncator, "weight", None, "x", TypeError),
        (CoefficientTruncator, "coefficient", 0.25, "x", TypeError),
        (CoefficientTruncator, "coefficient", None, [], TypeError),
        (FrequencyTruncator, "frequency", 3, -1, OverflowError),
        (TermBudget, "min_terms", 4, -1, OverflowError),
        (TermBudget, "max_terms", 2**64 - 1, 2**64, OverflowError),
        (MonomialBudget, "min_monomials", 2**100, 2**128, OverflowError),
        (MonomialBudget, "max_monomials", None, 1.5, TypeError),
        (Simplify, "enabled", False, None, TypeError),
        (Simplify, "enabled", np.bool_(False), 0, TypeError),
        (TruncationPolicy, "weight_cutoff", 2, -2, OverflowError),
        (TruncationPolicy, "coeff_cutoff", -1.0, None, TypeError),
        (TruncationPolicy, "truncation_range", (None, None), None, TypeError),
        (TruncationPolicy, "truncation_range", (1, 2), [1, 2], TypeError),
    ],
)
def test_setters_convert_like_the_constructor_and_fail_without_change(make, field, good, bad, error):
    obj = make()
    setattr(obj, field, good)
    stored = getattr(obj, field)
    assert stored == good
    with pytest.raises(error):
        setattr(obj, field, bad)
    assert getattr(obj, field) == stored


PROPERTIES = [
    (WeightTruncator, "weight"),
    (CoefficientTruncator, "coefficient"),
    (FrequencyTruncator, "frequency"),
    (TermBudget, "min_terms"),
    (TermBudget, "max_terms"),
    (MonomialBudget, "min_monomials"),
    (MonomialBudget, "max_monomials"),
    (Simplify, "enabled"),
    (TruncationPolicy, "weight_cutoff"),
    (TruncationPolicy, "coeff_cutoff"),
    (TruncationPolicy, "truncation_range"),
]


@pytest.mark.parametrize("make, field", PROPERTIES)
def test_deleting_a_property_is_refused(make, field):
    obj = make()
    before = getattr(obj, field)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, field)
    assert getattr(obj, field) == before


def test_truncation_range_setter_names_its_argument_value():
    p = TruncationPolicy()
    with pytest.raises(TypeError, match="'value'"):
        p.truncation_range = (1, "x")
    with pytest.raises(TypeError, match="'value'"):
        p.truncation_range = 5


# --- TruncationPolicy -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs",
    [{}, {"truncation_range": None}, {"weight_cutoff": None, "coeff_cutoff": 0.0}],
)
def test_policy_defaults(kwargs):
    p = TruncationPolicy(**kwargs)
    assert p.weight_cutoff is None
    assert p.coeff_cutoff == 0.0 and type(p.coeff_cutoff) is float
    assert p.truncation_range == (None, 10000000)


def test_policy_positional_arguments_and_range_tuple():
    p = TruncationPolicy(3, 0.5, (10, None))
    assert (p.weight_cutoff, p.coeff_cutoff, p.truncation_range) == (3, 0.5, (10, None))
    p.truncation_range = (None, 7)
    assert p.truncation_range == (None, 7)
    # A new tuple every time; a tuple subclass is accepted as a tuple.
    assert p.truncation_range is not p.truncation_range

    class Pair(tuple):
        pass

    p.truncation_range = Pair((1, 2))
    assert p.truncation_range == (1, 2) and type(p.truncation_range) is tuple


def test_policy_accepts_inconsistent_values_unchanged():
    p = TruncationPolicy(coeff_cutoff=-1.0, truncation_range=(10, 5))
    assert p.coeff_cutoff == -1.0
    assert p.truncation_range == (10, 5)
    assert math.isnan(TruncationPolicy(coeff_cutoff=NAN).coeff_cutoff)


@pytest.mark.parametrize(
    "policy, weight, abs_coeff, expected",
    [
        (dict(weight_cutoff=3), 4, 1.0, True),
        (dict(weight_cutoff=3), 3, 1.0, False),
        (dict(weight_cutoff=0), 1, 1.0, True),
        (dict(), 2**32 - 1, 0.0, False),
        (dict(coeff_cutoff=0.5), 0, 0.5, False),
        (dict(coeff_cutoff=0.5), 0, 0.25, True),
        (dict(coeff_cutoff=0.5), 0, NAN, False),
        (dict(coeff_cutoff=NAN), 0, 0.0, False),
        (dict(coeff_cutoff=0.0), 0, -1.0, True),
        (dict(weight_cutoff=3, coeff_cutoff=0.5), 1, 0.1, True),
        (dict(weight_cutoff=3, coeff_cutoff=0.5), 5, 0.9, True),
        (dict(weight_cutoff=3, coeff_cutoff=0.5), 3, 0.5, False),
    ],
)
def test_should_truncate(policy, weight, abs_coeff, expected):
    got = TruncationPolicy(**policy).should_truncate(weight, abs_coeff)
    assert got is expected
    assert TruncationPolicy(**policy).should_truncate(abs_coeff=abs_coeff, weight=weight) is expected


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((-1, 1.0), OverflowError, None),
        ((2**32, 1.0), OverflowError, None),
        ((1.0, 1.0), TypeError, "weight"),
        ((1, "x"), TypeError, "abs_coeff"),
        ((1,), TypeError, "abs_coeff"),
        ((), TypeError, "weight"),
    ],
)
def test_should_truncate_argument_errors(args, error, text):
    with pytest.raises(error) as info:
        TruncationPolicy().should_truncate(*args)
    if text:
        assert text in str(info.value)


# --- signatures and docstrings --------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, signature",
    [
        (WeightTruncator, "(weight=None)"),
        (CoefficientTruncator, "(coefficient=None)"),
        (TermBudget, "(*, min_terms=None, max_terms=None)"),
        (FrequencyTruncator, "(frequency=None)"),
        (MonomialBudget, "(*, min_monomials=None, max_monomials=None)"),
        (Simplify, "(enabled=True)"),
        (TruncationPolicy, "(weight_cutoff=None, coeff_cutoff=0.0, truncation_range=None)"),
    ],
)
def test_text_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature


def test_docstrings():
    assert TermBudget.__doc__ == (
        "Term-count budget: `min_terms` is the count below which lossy operators are\n"
        "suppressed; `max_terms` triggers a truncation pass once the live term count\n"
        "reaches it. Applies to both propagators. Either field `None` disables that\n"
        "bound.\n\nThe two are keyword-only."
    )
    assert WeightTruncator.__doc__.startswith(
        "Drop whole Pauli/Majorana terms whose operator weight exceeds `weight`.\n"
    )
    assert WeightTruncator.__doc__.endswith("truncation criterion for larger circuits!\n")
    assert TruncationPolicy.__doc__.endswith("Defaults to (None, \\(10^7\\)).")
    assert TruncationPolicy.should_truncate.__doc__ == (
        "Return True if a term with *weight* and |coefficient| *abs_coeff* should be discarded."
    )
    assert str(inspect.signature(TruncationPolicy.should_truncate)) == "(self, /, weight, abs_coeff)"
    assert TruncationPolicy.truncation_range.__doc__ == (
        "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires."
    )
    for cls in (CoefficientTruncator, FrequencyTruncator, MonomialBudget, Simplify):
        assert not cls.__doc__
    assert WeightTruncator.weight.__doc__ is None


@pytest.mark.parametrize("cls, field", PROPERTIES)
def test_subclass_instances_hold_the_record(cls, field):
    sub = type("Sub", (cls,), {})
    obj = sub()
    assert getattr(obj, field) == getattr(cls(), field)
    value = (1, 2) if field == "truncation_range" else (False if field == "enabled" else 1)
    setattr(obj, field, value)
    assert getattr(obj, field) == value
    obj.extra = 1  # subclasses get a __dict__
    assert obj.extra == 1
