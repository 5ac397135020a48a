import pytest

from quivex._native_core import FrequencyTruncationPolicy as Policy

DOC = "FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, truncation_range=None)\n--\n\n"


def test_defaults_and_repr():
    p = Policy()
    assert (p.max_frequency, p.weight_cutoff, p.truncation_range) == (None, None, (None, 10000000))
    assert repr(p) == "FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, truncation_range=(None, 10000000))"
    assert Policy(truncation_range=None).truncation_range == (None, 10000000)
    assert Policy(truncation_range=(None, None)).truncation_range == (None, None)
    q = Policy(4, 3, (100, 5000))
    assert repr(q) == "FrequencyTruncationPolicy(max_frequency=4, weight_cutoff=3, truncation_range=(100, 5000))"
    big = Policy(max_frequency=2**64 - 1, weight_cutoff=2**32 - 1, truncation_range=(0, 2**64 - 1))
    assert (big.max_frequency, big.weight_cutoff, big.truncation_range) == (2**64 - 1, 2**32 - 1, (0, 2**64 - 1))


def test_docstrings():
    assert Policy.__doc__ is None or Policy.__doc__ == ""
    assert Policy.__text_signature__ == "(max_frequency=None, weight_cutoff=None, truncation_range=None)"
    assert Policy.max_frequency.__doc__ == "Drop monomials with more than this many trig factors (None = no limit)."
    assert Policy.weight_cutoff.__doc__ == "Drop Pauli/Majorana terms with weight exceeding this value (None = no limit)."
    assert Policy.truncation_range.__doc__ == (
        "The (min_terms, max_terms) pair controlling when and how aggressively truncation fires."
    )


class Index:
    def __index__(self):
        return 7


class TupleSub(tuple):
    pass


def test_setters():
    p = Policy()
    p.max_frequency = Index()
    p.weight_cutoff = 5
    p.truncation_range = TupleSub((1, None))
    assert (p.max_frequency, p.weight_cutoff, p.truncation_range) == (7, 5, (1, None))
    assert type(p.truncation_range) is tuple
    p.max_frequency = None
    assert p.max_frequency is None


@pytest.mark.parametrize(
    "kwargs, error, name",
    [
        ({"weight_cutoff": 2**32}, OverflowError, None),
        ({"max_frequency": -1}, OverflowError, None),
        ({"max_frequency": 2.0}, TypeError, "max_frequency"),
        ({"weight_cutoff": "3"}, TypeError, "weight_cutoff"),
        ({"truncation_range": [1, 2]}, TypeError, "truncation_range"),
        ({"truncation_range": (1,)}, TypeError, "truncation_range"),
        ({"truncation_range": (1, 2.5)}, TypeError, "truncation_range"),
        ({"truncation_range": (-1, 2)}, OverflowError, None),
    ],
)
def test_constructor_errors(kwargs, error, name):
    with pytest.raises(error) as info:
        Policy(**kwargs)
    if name:
        assert name in str(info.value)


@pytest.mark.parametrize("value", [[1, 2], None, (1,), (1, 2, 3)])
def test_range_setter_refuses_and_keeps_the_old_pair(value):
    p = Policy(truncation_range=(3, 4))
    with pytest.raises(TypeError, match="value"):
        p.truncation_range = value
    assert p.truncation_range == (3, 4)


def test_failed_setters_keep_fields_and_deletion_is_refused():
    p = Policy(1, 2)
    with pytest.raises(TypeError, match="max_frequency"):
        p.max_frequency = 1.5
    with pytest.raises(OverflowError):
        p.weight_cutoff = 2**32
    assert (p.max_frequency, p.weight_cutoff) == (1, 2)
    for name in ("max_frequency", "weight_cutoff", "truncation_range"):
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(p, name)
