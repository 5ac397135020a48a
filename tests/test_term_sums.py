"""PauliTermSum and MajoranaTermSum: the insertion rule, float32 narrowing, editing, merging,
truncation, damping and the borrow rule, mostly against the dict model of term_sum_model."""

import math
import random

import numpy as np
import pytest

from quivex._native_core import (
    GateNoiseModel,
    MajoranaMonomial,
    MajoranaTermStreamer,
    MajoranaTermSum,
    PauliString,
    PauliTermSum,
    TruncationPolicy,
    UniformNoiseModel,
    WeightTruncator,
)
from term_sum_model import MAJORANA, PAULI, Model, assert_matches, observed

ALGEBRAS = [PAULI, MAJORANA]
DTYPES = ["float64", "float32"]


class ThresholdPolicy:
    def __init__(self, weight, coeff):
        self.weight, self.coeff, self.calls = weight, coeff, 0

    def should_truncate(self, weight, abs_coeff):
        self.calls += 1
        return weight > self.weight or abs_coeff < self.coeff


class PowerNoise:
    def __init__(self, base):
        self.base = base

    def damping_factor(self, term_weight, active_modes):
        return self.base**term_weight


def random_value(rng):
    return rng.choice([0.0, rng.uniform(-2, 2), rng.uniform(-2, 2), rng.uniform(-1e-3, 1e-3)])


def check(call, expected_error):
    if expected_error is None:
        call()
    else:
        with pytest.raises(expected_error):
            call()


def random_step(rng, algebra, s, model):
    """One random operation on both the sum and the model; returns the (possibly new) pair."""
    # The sums' own mode counts are even (whole sites); their terms' counts need not be.
    counts = [3, 5, 10, 64, 65, 66, 100] if algebra is PAULI else [4, 10, 64, 66, 100]
    n = model.n if model.rows else rng.choice(counts)
    op = rng.choice(["add", "add", "set", "set", "scale", "merge", "truncate", "damp", "copy", "wide"])
    if op in ("add", "set", "wide"):
        if op == "wide":
            # A set unit at or beyond the unit count is refused: the store's in a non-empty
            # sum, the term's own for the first term.
            key = algebra.random_key(rng, n + 8)
            if algebra.name == "pauli":
                key = (key[0] | (1 << (n + rng.randrange(8))), key[1])
            else:
                key |= 1 << (n + rng.randrange(8))
            term = algebra.make(key, n)
        elif model.rows and rng.random() < 0.4:
            term = algebra.make(rng.choice(list(model.rows)), rng.choice([n, rng.randrange(n + 70)]))
        elif model.rows and rng.random() < 0.4:
            # Another unit count, its units within the sum's: stored as a term of the sum's
            # count and read back with it.
            m = rng.randrange(1, n + 1)
            term = algebra.make(algebra.random_key(rng, m), rng.choice([m, n + 1 + rng.randrange(200)]))
        else:
            term = algebra.make(algebra.random_key(rng, n), n)
        c = random_value(rng)
        assign = op == "set"
        probe = model.copy()
        expected = probe.insert(term, model.narrow(c), assign=assign)
        if expected is None:
            model.insert(term, model.narrow(c), assign=assign)
        if assign:
            check(lambda: s.__setitem__(term, c), expected)
        else:
            check(lambda: s.add(term, c), expected)
    elif op == "scale":
        f = rng.choice([0.0, -1.5, rng.uniform(-3, 3)])
        s.scale(f)
        model.scale(f)
    elif op == "merge":
        other_n = n if rng.random() < 0.5 else rng.choice([2, max(2, n - 4), n + 6])
        other = algebra.cls(dtype=model.dtype)
        other_model = Model(algebra, model.dtype)
        for _ in range(rng.randrange(0, 6)):
            term = algebra.make(algebra.random_key(rng, other_n), other_n)
            c = random_value(rng)
            other.add(term, c)
            other_model.insert(term, other_model.narrow(c))
        expected = None
        for key, (c, _) in other_model.rows.items():
            expected = model.insert(algebra.make(key, other_model.n), c)
            if expected is not None:
                break
        check(lambda: s.merge(other), expected)
    elif op == "truncate":
        w = rng.choice([None, 0, 1, 3, 8])
        cut = rng.choice([0.0, 1e-3, 0.5, 1.0])
        if rng.random() < 0.5:
            s.truncate(TruncationPolicy(weight_cutoff=w, coeff_cutoff=cut))
        else:
            w = 100 if w is None else w
            policy = ThresholdPolicy(w, cut)
            rows = len(s)
            s.truncate(policy)
            assert policy.calls == rows
        model.keep_if(lambda weight, a: not (w is not None and weight > w) and a >= cut)
    elif op == "damp":
        if rng.random() < 0.5:
            d = rng.choice([0.0, 0.1, 0.7])
            s.apply_damping(UniformNoiseModel(d), 0)
            model.damp(d)
        else:
            base = rng.choice([0.5, 0.9])
            s.apply_damping(PowerNoise(base), 3)
            for key, row in model.rows.items():
                row[0] = row[0] * model.narrow(base ** algebra.weight(key, model.n))
    elif op == "copy":
        c = s.copy()
        cm = model.copy()
        assert_matches(algebra, c, cm)
        if model.rows:
            # The copy is independent of the original.
            key = next(iter(model.rows))
            c.scale(2.0)
            assert s[algebra.make(key, model.n)] == float(model.rows[key][0])
            c.scale(0.5)
            cm.scale(2.0)
            cm.scale(0.5)
        s, model = c, cm
    return s, model


@pytest.mark.parametrize("algebra", ALGEBRAS, ids=lambda a: a.name)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("seed", range(4))
def test_random_operations_follow_the_dict_model(algebra, dtype, seed):
    rng = random.Random(f"{algebra.name}-{dtype}-{seed}")
    s = algebra.cls(dtype=dtype)
    model = Model(algebra, dtype)
    for _ in range(150):
        s, model = random_step(rng, algebra, s, model)
        assert_matches(algebra, s, model)
        for key, (c, _) in list(model.rows.items())[:3]:
            assert s[algebra.make(key, model.n)] == float(c)


@pytest.mark.parametrize("algebra", ALGEBRAS, ids=lambda a: a.name)
def test_constructor_adds_dict_items_in_order(algebra):
    n = 12
    rng = random.Random(5)
    keys = [algebra.random_key(rng, n) for _ in range(20)]
    terms = {algebra.make(k, n): float(i) for i, k in enumerate(keys)}
    s = algebra.cls(terms)
    model = Model(algebra)
    for t, c in terms.items():
        model.insert(t, c)
    assert_matches(algebra, s, model)


def test_new_sum_and_dtype_parsing():
    s = PauliTermSum()
    assert (s.dtype, len(s), s.items(), s.sparse_key_bytes) == ("float64", 0, [], 8)
    assert math.copysign(1.0, s.norm_squared()) == -1.0
    assert PauliTermSum(dtype=None).dtype == "float64"
    assert MajoranaTermSum(None, "float32").dtype == "float32"
    for bad in ["float16", "FLOAT64", " float64"]:
        with pytest.raises(ValueError, match=f"^unknown dtype: {bad}$"):
            PauliTermSum(dtype=bad)
    with pytest.raises(TypeError, match="terms"):
        PauliTermSum([(PauliString(1, 0, 1), 1.0)])
    with pytest.raises(TypeError, match="dtype"):
        PauliTermSum(dtype=32)
    with pytest.raises(TypeError):
        PauliTermSum({MajoranaMonomial(1, 2): 1.0})
    with pytest.raises(TypeError, match="must be real number"):  # the conversion's own error
        PauliTermSum({PauliString(1, 0, 1): "x"})


def test_float32_narrows_each_step():
    t, u = PauliString(1, 0, 1), PauliString(0, 1, 1)
    s = PauliTermSum(dtype="float32")
    s[t] = 0.1
    assert s[t] == float(np.float32(0.1)) != 0.1
    s.add(t, 1e-9)  # below half a float32 ulp of 0.1: the 32-bit sum stays
    assert s[t] == float(np.float32(0.1))
    s.add(u, 1 / 3)
    s.scale(0.1)
    assert s[u] == float(np.float32(1 / 3) * np.float32(0.1))
    s.apply_damping(PowerNoise(0.1), 0)  # factor 0.1 for weight 1, narrowed before multiplying
    assert s[u] == float(np.float32(1 / 3) * np.float32(0.1) * np.float32(0.1))


def test_lookup_assignment_and_deletion():
    t = PauliString(5, 3, 3)
    s = PauliTermSum()
    assert s[t] == 0.0 and len(s) == 0
    s[t] = 0.5
    s[t] = 0.5
    assert s.items() == [(t, 0.5)]
    s.add(t, 0.5)
    assert s[t] == 1.0
    s[t] = 0
    assert len(s) == 1 and s.items() == [(t, 0.0)]
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del s[t]
    with pytest.raises(NotImplementedError):
        del s[PauliString(0, 0, 3)]
    for bad in [1, MajoranaMonomial(1, 2), "X"]:
        with pytest.raises(TypeError, match="term"):
            s[bad]
        with pytest.raises(TypeError, match="term"):
            s[bad] = 1.0
        with pytest.raises(TypeError, match="term"):
            s.add(bad, 1.0)
    with pytest.raises(TypeError, match="^argument 'coeff': ") as info:
        s.add(t, "x")
    assert isinstance(info.value.__cause__, TypeError)
    with pytest.raises(TypeError, match="^argument 'factor': "):
        s.scale(None)
    assert s.items() == [(t, 0.0)]
    # No iteration or membership of its own: the sequence fallback hands 0 to subscription.
    with pytest.raises(TypeError):
        iter(s)
    with pytest.raises(TypeError):
        t in s  # noqa: B015


def test_unit_counts_of_stored_terms():
    s = PauliTermSum({PauliString(1, 0, 100): 1.0})
    s.add(PauliString(0b101, 0, 3), 2.0)
    assert [t.n_qubits for t, _ in s.items()] == [100, 100]
    small = PauliTermSum({PauliString(1, 0, 3): 1.0})
    with pytest.raises(ValueError, match="qubit 70.* 3 qubits"):
        small.add(PauliString(1 << 70, 0, 3), 1.0)
    with pytest.raises(ValueError, match="qubit 3.* 3 qubits"):
        small[PauliString(0, 1 << 3, 4)] = 1.0
    assert small.items() == [(PauliString(1, 0, 3), 1.0)]
    m = MajoranaTermSum({MajoranaMonomial(1, 4): 1.0})
    with pytest.raises(ValueError, match="mode 4.* 4 modes"):
        m.add(MajoranaMonomial(1 << 4, 8), 1.0)
    assert len(m) == 1
    # An empty float32 sum takes the unit count and stride of what is merged into it.
    e = PauliTermSum(dtype="float32")
    e.merge(PauliTermSum({PauliString(1 << 99, 0, 100): 1.0}, dtype="float32"))
    assert e.items()[0][0].n_qubits == 100
    e.add(PauliString(1 << 90, 0, 100), 1.0)  # qubit 90 needs the second word of the stride
    assert len(e) == 2


def test_internal_failures_leave_the_sum_unchanged():
    s = PauliTermSum()
    # The first term of an empty sum sets the unit count; one wider than a store can be is refused.
    with pytest.raises(BaseException, match=r"^term width \(8589934592 positions\) exceeds") as info:
        s.add(PauliString(1, 0, 2**31 + 1), 1.0)
    InternalError = info.type
    assert not issubclass(InternalError, Exception) and InternalError.__name__ == "InternalError"
    assert len(s) == 0 and s.sparse_key_bytes == 8
    s.add(PauliString(1, 0, 2**31), 1.0)  # the widest store there is
    assert s.items()[0][0].n_qubits == 2**31


# (a term beyond its own unit count, a term of that count the sum is first built from)
BEYOND_OWN_UNITS = {
    "pauli-x": (PauliString(1 << 20, 0, 10), PauliString(1, 0, 10)),
    "pauli-z": (PauliString(0, 1 << 3, 3), PauliString(1, 0, 3)),
    "pauli-70": (PauliString(1 << 70, 0, 3), PauliString(1, 0, 3)),
    "majorana": (MajoranaMonomial(1 << 9, 4), MajoranaMonomial(1, 4)),
}
FIRST_TERM_PATHS = {
    "add": lambda cls, t: cls().add(t, 1.0),
    "setitem": lambda cls, t: cls().__setitem__(t, 1.0),
    "dict": lambda cls, t: cls({t: 1.0}),
    "dict-float32": lambda cls, t: cls({t: 1.0}, dtype="float32"),
}


@pytest.mark.parametrize("path", FIRST_TERM_PATHS)
@pytest.mark.parametrize("case", BEYOND_OWN_UNITS)
def test_the_first_term_is_held_against_its_own_unit_count(path, case):
    term, fitting = BEYOND_OWN_UNITS[case]
    cls = PauliTermSum if isinstance(term, PauliString) else MajoranaTermSum
    later = cls({fitting: 1.0})
    with pytest.raises(ValueError) as later_error:
        later.add(term, 1.0)
    with pytest.raises(ValueError) as first_error:
        FIRST_TERM_PATHS[path](cls, term)
    assert str(first_error.value) == str(later_error.value)
    # A refused first term leaves an empty sum that the next term sizes afresh.
    s = cls()
    with pytest.raises(ValueError):
        s.add(term, 1.0)
    assert (len(s), s.sparse_key_bytes) == (0, 8)
    s.add(fitting, 1.0)
    assert [(t, c) for t, c in s.items()] == [(fitting, 1.0)]


def test_first_term_refusal_texts():
    with pytest.raises(ValueError, match="^term acts on qubit 20, but this PauliTermSum has 10 qubits$"):
        PauliTermSum().add(PauliString(1 << 20, 0, 10), 1.0)
    with pytest.raises(ValueError, match="^term acts on mode 9, but this MajoranaTermSum has 4 modes$"):
        MajoranaTermSum().add(MajoranaMonomial(1 << 9, 4), 1.0)


# Terms of mode counts other than the sum's 8, each fitting 8 modes. Stored in the sum they
# must weigh what the same modes weigh on 8 modes (the Jordan-Wigner string of an 8-mode
# system), whichever way they enter.
OTHER_MODE_COUNTS = [(0b1, 4), (0b10, 4), (0b100, 6), (0b10001, 5), (0b10, 12), (0b1000, 200), (0b110, 7)]


def _enter(path, term, tmp_path):
    base = MajoranaMonomial(0b11000000, 8)
    if path == "dict":
        return MajoranaTermSum({base: 1.0, term: 1.0})
    s = MajoranaTermSum({base: 1.0})
    if path == "add":
        s.add(term, 1.0)
    elif path == "setitem":
        s[term] = 1.0
    elif path == "merge":
        s.merge(MajoranaTermSum({term: 1.0}))
    elif path == "merge_from_file":
        f = str(tmp_path / "narrow.bin")
        MajoranaTermSum({term: 1.0}).save(f)
        s.merge_from_file(MajoranaTermStreamer.from_file(f))
    return s


@pytest.mark.parametrize("path", ["dict", "add", "setitem", "merge", "merge_from_file"])
@pytest.mark.parametrize("modes,n_modes", OTHER_MODE_COUNTS)
def test_majorana_terms_of_other_mode_counts_weigh_as_terms_of_the_sum(path, modes, n_modes, tmp_path):
    s = _enter(path, MajoranaMonomial(modes, n_modes), tmp_path)
    w = MajoranaMonomial(modes, 8).weight
    assert [(t.modes, t.n_modes, t.weight) for t, _ in s.items()][1] == (modes, 8, w)
    # The same sum built from 8-mode terms stores the same planes.
    same = MajoranaTermSum({MajoranaMonomial(0b11000000, 8): 1.0, MajoranaMonomial(modes, 8): 1.0})
    assert s.sparse_key_bytes == same.sparse_key_bytes
    kept = s.copy()
    kept.truncate(TruncationPolicy(weight_cutoff=w))
    assert kept[MajoranaMonomial(modes, 8)] == 1.0
    dropped = s.copy()
    dropped.truncate(TruncationPolicy(weight_cutoff=w - 1))
    assert dropped[MajoranaMonomial(modes, 8)] == 0.0
    s.apply_damping(UniformNoiseModel(1.0), 0)
    assert s[MajoranaMonomial(modes, 8)] == math.exp(-1.0 * w)


def test_merge_rules():
    a = PauliTermSum({PauliString(1, 0, 2): 1.0})
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        a.merge(a)
    with pytest.raises(ValueError, match="^cannot merge PauliTermSums with different dtypes$"):
        a.merge(PauliTermSum({PauliString(2, 0, 2): 1.0}, dtype="float32"))
    with pytest.raises(ValueError, match="^cannot merge MajoranaTermSums with different dtypes$"):
        MajoranaTermSum().merge(MajoranaTermSum(dtype="float32"))
    with pytest.raises(TypeError, match="other"):
        a.merge(MajoranaTermSum())
    assert a.items() == [(PauliString(1, 0, 2), 1.0)]
    # An empty other leaves even the unit count of an empty sum alone.
    e = PauliTermSum()
    e.merge(PauliTermSum())
    e.add(PauliString(1, 0, 7), 1.0)
    assert e.items()[0][0].n_qubits == 7
    # Rows merged before a refused one stay.
    wide = PauliTermSum({PauliString(0, 1, 5): 2.0, PauliString(1 << 4, 0, 5): 3.0, PauliString(1, 0, 5): 4.0})
    with pytest.raises(ValueError):
        a.merge(wide)
    assert observed(PAULI, a) == [(((1, 0), 2), 1.0), (((0, 1), 2), 2.0)]


class Sneaky:
    """A float whose conversion reads or changes the sum it is being added to."""

    def __init__(self, target, write):
        self.target, self.write = target, write

    def __float__(self):
        if self.write:
            self.target.scale(2.0)
        else:
            len(self.target)
        return 1.0


def test_borrow_rule_during_calls():
    t = PauliString(1, 0, 1)
    s = PauliTermSum({t: 1.0})
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.add(t, Sneaky(s, write=False))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s[t] = Sneaky(s, write=True)
    assert s.items() == [(t, 1.0)]

    class Reader:
        def should_truncate(self, w, c):
            return len(s) > 5

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        s.truncate(Reader())
    # The guards are released afterwards.
    s.add(t, 1.0)
    assert s[t] == 2.0


@pytest.mark.parametrize("algebra", ALGEBRAS, ids=lambda a: a.name)
def test_truncation_policy_edges(algebra):
    if algebra is PAULI:
        ident, heavy, light = PauliString(0, 0, 8), PauliString(0b111, 0, 8), PauliString(1, 0, 8)
    else:
        ident, heavy, light = MajoranaMonomial(0, 10), MajoranaMonomial(0b1_0000_0001, 10), MajoranaMonomial(0b11, 10)
    s = algebra.cls({ident: 0.5, heavy: -0.5, light: float("nan")})
    s.truncate(TruncationPolicy())
    assert [c for _, c in s.items()] == [0.5, -0.5]  # only NaN is dropped by the defaults
    s.truncate(TruncationPolicy(coeff_cutoff=0.5))  # equal magnitude survives
    assert len(s) == 2
    w = heavy.weight
    s.truncate(TruncationPolicy(weight_cutoff=w))  # equal weight survives
    assert len(s) == 2
    s.truncate(TruncationPolicy(weight_cutoff=0))
    assert s.items() == [(ident, 0.5)]
    assert s[ident] == 0.5  # the rebuilt index finds survivors


def test_python_truncation_policies():
    terms = {PauliString(1, 0, 2): 1.0, PauliString(3, 0, 2): 2.0, PauliString(0, 2, 2): 3.0}
    s = PauliTermSum(terms)
    seen = []

    class Recorder:
        def should_truncate(self, w, c):
            seen.append((w, c))
            return np.bool_(w == 2)

    s.truncate(Recorder())
    assert seen == [(1, 1.0), (2, 2.0), (1, 3.0)]
    assert [c for _, c in s.items()] == [1.0, 3.0]

    class Int:
        def should_truncate(self, w, c):
            return 1

    class Fails:
        def __init__(self):
            self.calls = 0

        def should_truncate(self, w, c):
            self.calls += 1
            if self.calls == 2:
                raise KeyError("no")
            return True

    before = s.items()
    with pytest.raises(TypeError):
        s.truncate(Int())
    with pytest.raises(KeyError):
        s.truncate(Fails())
    with pytest.raises(AttributeError):
        s.truncate(WeightTruncator(1))
    assert s.items() == before  # all or nothing
    empty = PauliTermSum()
    empty.truncate(object())  # no rows: no call
    empty.apply_damping(object(), 0)


def test_damping_rules():
    t0, t1, t2 = PauliString(0, 0, 3), PauliString(1, 0, 3), PauliString(3, 1, 3)
    s = PauliTermSum({t0: 1.0, t1: 1.0, t2: 1.0})
    s.apply_damping(UniformNoiseModel(0.0), 7)
    assert [c for _, c in s.items()] == [1.0, 1.0, 1.0]
    s.apply_damping(UniformNoiseModel(0.5), 0)
    assert [c for _, c in s.items()] == [1.0, math.exp(-0.5), math.exp(2 * -0.5)]
    s.apply_damping(GateNoiseModel(PowerNoise(0.5)), 2)
    assert [c for _, c in s.items()] == [1.0, math.exp(-0.5) * 0.5, math.exp(-1.0) * 0.25]

    class Third:
        def __init__(self):
            self.calls = []

        def damping_factor(self, w, m):
            self.calls.append((w, m))
            if len(self.calls) == 3:
                raise ZeroDivisionError
            return 0

    r = PauliTermSum({t0: 1.0, t1: 2.0, t2: 3.0})
    noise = Third()
    with pytest.raises(ZeroDivisionError):
        r.apply_damping(noise, 4)
    assert noise.calls == [(0, 4), (1, 4), (2, 4)]
    assert [c for _, c in r.items()] == [0.0, 0.0, 3.0]  # zero factors keep the rows
    with pytest.raises(AttributeError):
        r.apply_damping(object(), 0)
    with pytest.raises(TypeError, match="active_modes"):
        r.apply_damping(UniformNoiseModel(0.1), "0")
    with pytest.raises(OverflowError):
        r.apply_damping(UniformNoiseModel(0.1), 2**32)
    assert [c for _, c in r.items()] == [0.0, 0.0, 3.0]
    # UniformNoiseModel.apply_noise reaches apply_damping.
    UniformNoiseModel(1.0).apply_noise(r)
    assert r[t2] == 3.0 * math.exp(-2.0)


def test_docstrings_and_signatures():
    assert PauliTermSum.__doc__.startswith("A mutable, weighted sum of Pauli strings")
    assert MajoranaTermSum.__doc__.startswith("A mutable, weighted sum of Majorana monomials")
    assert PauliTermSum.__text_signature__ == "(terms=None, dtype=None)"
    assert PauliTermSum.add.__doc__ == (
        "Add *coeff* x *term* to the sum, accumulating if the monomial is already present."
    )
    assert MajoranaTermSum.add.__doc__.startswith("Add *coeff* * *term*")
    assert not PauliTermSum.truncate.__doc__
    assert PauliTermSum.truncate.__text_signature__ == "($self, policy)"
    assert MajoranaTermSum.truncate.__doc__ == "Deduplicate and remove terms according to *policy*."
    assert PauliTermSum.merge.__text_signature__ == "($self, other)"
    assert PauliTermSum.sparse_key_bytes.__doc__.endswith("coefficients and merge metadata are excluded.")
    s = PauliTermSum()
    s.merge(other=PauliTermSum())
    s.add(term=PauliString(1, 0, 1), coeff=1.0)
    assert PauliTermSum(terms=None, dtype="float32").dtype == "float32"


def test_sparse_key_bytes_growth_points():
    s = PauliTermSum()
    seen = [s.sparse_key_bytes]
    for q in range(5):
        s.add(PauliString(1 << q, 0, 8), 1.0)  # one position per row
        seen.append(s.sparse_key_bytes)
    # row_offsets: capacity 1, then 4, 8; positions: 0, then 4, 8 (doubling, at least 4).
    assert seen == [8, 48, 48, 48, 80, 96]
    s.add(PauliString(0xFF, 0xFF, 8), 1.0)  # 16 positions pushed one by one: 8 -> 16 -> 32
    assert s.sparse_key_bytes == 8 * 8 + 4 * 32
    assert s.copy().sparse_key_bytes == 8 * 7 + 4 * 21  # copies reserve exactly their lengths
    s.truncate(TruncationPolicy())  # rebuilt rows are appended whole: 21 positions at once
    assert s.sparse_key_bytes == 8 * 8 + 4 * 21


def test_keys_ignore_unit_counts():
    s = PauliTermSum({PauliString(1, 0, 1): 0.25})
    s.add(PauliString(1, 0, 64), 0.5)
    assert [(t.n_qubits, c) for t, c in s.items()] == [(1, 0.75)]
    m = MajoranaTermSum({MajoranaMonomial(3, 4): 0.25})
    m.add(MajoranaMonomial(3, 8, False), 0.5)
    assert [(t.n_modes, c) for t, c in m.items()] == [(4, 0.75)]
    assert m[MajoranaMonomial(3, 100)] == 0.75


def test_dict_changed_by_a_conversion():
    class Grows:
        def __init__(self, d):
            self.d = d

        def __float__(self):
            self.d[PauliString(7, 0, 3)] = 1.0
            return 1.0

    d = {PauliString(1, 0, 3): 1.0}
    d[PauliString(2, 0, 3)] = Grows(d)
    with pytest.raises(BaseException, match="^dictionary changed size during iteration$") as info:
        PauliTermSum(d)
    assert info.type.__name__ == "InternalError"


@pytest.mark.parametrize("algebra", ALGEBRAS, ids=lambda a: a.name)
def test_python_subclasses(algebra):
    class Observable(algebra.cls):
        label = "H"

    term = algebra.make(algebra.random_key(random.Random(1), 6), 6)
    s = Observable({term: 1.0}, dtype="float32")
    s.extra = 3  # a subclass instance has a __dict__
    s.add(term, 0.5)
    assert (s.label, s.extra, s.dtype, s[term]) == ("H", 3, "float32", 1.5)
    base = algebra.cls(dtype="float32")
    base.merge(s)
    assert base[term] == 1.5
    del s
