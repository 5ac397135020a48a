"""PauliSurrogatePropagator and MajoranaSurrogatePropagator: construction and truncation
pipeline, the build entry's reading and refusals, models against dense statevector
references and the numeric propagators, flush records against a brute-force build, the flush log and the borrow rule."""

import collections.abc
import json
import math
import os
import pathlib
import subprocess
import sys
import threading
import types

import numpy as np
import pytest

import quivex
from child_process import assert_an_absurd_pool_fails_fast, run_python
from circuits import Circuit as AngleCircuit
from circuits import (
    Gate,
    pauli_dense,
    random_majorana_observable,
    random_monomial,
    random_pauli_generator,
    random_pauli_observable,
    statevector_expectation,
)
from dense import majorana_matrix
from quivex._native_core import (
    CoefficientTruncator,
    FrequencyTruncationPolicy,
    FrequencyTruncator,
    Logger,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaSurrogateModel,
    MajoranaSurrogatePropagator,
    MajoranaTermSum,
    MonomialBudget,
    NativeTruncator,
    PauliPropagator,
    PauliString,
    PauliSurrogateModel,
    PauliSurrogatePropagator,
    PauliTermSum,
    Simplify,
    TermBudget,
    TruncationPolicy,
    WeightTruncator,
)

PROPAGATORS = [PauliSurrogatePropagator, MajoranaSurrogatePropagator]
TRUNCATION_ERROR = (
    "truncation must be a truncator (FrequencyTruncator/CoefficientTruncator/WeightTruncator/"
    "TermBudget/MonomialBudget/Simplify/NativeTruncator), a list of truncators, a "
    "TruncationPolicy, or None"
)
NATIVE_ERROR = (
    "NativeTruncator only applies to numerical propagation (it decides per-term based on a "
    "concrete coefficient magnitude, which the surrogate's symbolic coefficients don't have "
    "during build); use it with PauliPropagator/MajoranaPropagator instead"
)


class Circuit:
    """Layers handed to the build as given (tuples, strings, any sequence), unlike the
    list-making circuit class of the propagator tests."""

    def __init__(self, layers, n_params=0):
        self.layers = layers
        self.n_params = n_params


def pauli(n, letters):
    """letters[q] is qubit q's Pauli: pauli(3, "XIZ")."""
    x = sum(1 << q for q, c in enumerate(letters) if c in "XY")
    z = sum(1 << q for q, c in enumerate(letters) if c in "YZ")
    return PauliString(x, z, n)


def symbolic(generator, p):
    return Gate(generator, None, p)


def records_of(path):
    return [json.loads(line) for line in pathlib.Path(path).read_text().splitlines()]


def short_records(path):
    return [(r["gate_idx"], r["layer_idx"], r["trigger"], r["terms_before"], r["terms_after"],
             r["monomials_before"], r["monomials_after"]) for r in records_of(path)]


# ---------------------------------------------------------------------------------------
# Construction and the truncation pipeline

def fields(t):
    return (type(t).__name__,) + tuple(
        getattr(t, f) for f in ("frequency", "coefficient", "weight", "min_terms", "max_terms",
                                "min_monomials", "max_monomials", "enabled") if hasattr(t, f))


@pytest.mark.parametrize("cls", PROPAGATORS)
@pytest.mark.parametrize(
    "truncation, want",
    [
        (None, []),
        (FrequencyTruncationPolicy(), [("TermBudget", None, 10000000)]),
        (FrequencyTruncationPolicy(4, 6, (100, 1000)),
         [("FrequencyTruncator", 4), ("WeightTruncator", 6), ("TermBudget", 100, 1000)]),
        (FrequencyTruncationPolicy(truncation_range=(None, 500)), [("TermBudget", None, 500)]),
        (FrequencyTruncationPolicy(truncation_range=(None, None)), []),
        (TruncationPolicy(weight_cutoff=3, coeff_cutoff=0.5),
         [("WeightTruncator", 3), ("CoefficientTruncator", 0.5), ("TermBudget", None, 10000000)]),
        ([WeightTruncator(3), WeightTruncator(5), MonomialBudget(max_monomials=2**100), Simplify()],
         [("WeightTruncator", 3), ("WeightTruncator", 5), ("MonomialBudget", None, 2**100), ("Simplify", True)]),
        (FrequencyTruncator(7), [("FrequencyTruncator", 7)]),
        ((CoefficientTruncator(1e-3),), [("CoefficientTruncator", 1e-3)]),
    ],
)
def test_truncation_forms_become_the_pipeline(cls, truncation, want):
    p = cls(truncation)
    assert [fields(t) for t in p.truncators] == want
    p.set_truncation(truncation)
    assert [fields(t) for t in p.truncators] == want


@pytest.mark.parametrize("cls", PROPAGATORS)
@pytest.mark.parametrize("truncation", ["weight", [FrequencyTruncationPolicy()], [WeightTruncator(1), 3], 5])
def test_other_truncation_forms_are_refused(cls, truncation):
    with pytest.raises(TypeError) as info:
        cls(truncation)
    assert str(info.value) == TRUNCATION_ERROR
    p = cls(WeightTruncator(2))
    with pytest.raises(TypeError):
        p.set_truncation(truncation)
    assert [fields(t) for t in p.truncators] == [("WeightTruncator", 2)]


@pytest.fixture(scope="module")
def native_truncator(tmp_path_factory):
    root = pathlib.Path(__file__).resolve().parent.parent
    out = tmp_path_factory.mktemp("plugin") / "libweight_cutoff.so"
    include = pathlib.Path(quivex.__file__).parent / "include"
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-fvisibility=hidden", "-I", str(include), "-o", str(out),
                    str(root / "examples" / "weight_cutoff_plugin.c")], check=True)
    return NativeTruncator(str(out))


def thread_count():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("cls", PROPAGATORS)
def test_native_truncators_are_refused_before_any_thread_starts(cls, native_truncator):
    before = thread_count()
    for truncation in ([WeightTruncator(2), native_truncator], native_truncator):
        with pytest.raises(ValueError) as info:
            cls(truncation, n_threads=3)
        assert str(info.value) == NATIVE_ERROR
    assert thread_count() == before
    p = cls([Simplify(False)], n_threads=1)
    with pytest.raises(ValueError, match="NativeTruncator only applies"):
        p.set_truncation(native_truncator)
    assert [fields(t) for t in p.truncators] == [("Simplify", False)]
    p.set_truncation()
    assert p.truncators == []


@pytest.mark.parametrize("cls", PROPAGATORS)
def test_an_absurd_pool_size_fails_at_the_first_thread_the_system_refuses(cls):
    assert_an_absurd_pool_fails_fast(cls)


FORKED_BUILD = """
import json
from child_process import in_forked_child
from circuits import numbered, pauli
from quivex._native_core import PauliSurrogatePropagator, PauliTermSum
n = 6
layers = [[(pauli(n, "ZZ", q, q + 1), 0.4) for q in range(n - 1)] +
          [(pauli(n, "X", q), 0.3) for q in range(n)] for _ in range(4)]
circuit = numbered(layers)
observable = PauliTermSum({pauli(n, "Z", 2): 1.0, pauli(n, "XX", 1, 4): 0.5})
sets = [[0.05 * (k + 1) * (s + 1) for k in range(circuit.n_params)] for s in range(3)]
propagator = PauliSurrogatePropagator(n_threads=3)

def build():
    model = propagator.build(observable, circuit)
    return [model.n_terms, model.evaluate_batch(sets)]

parent = build()
print(json.dumps({"parent": parent, "child": in_forked_child(build), "parent_after": build()}))
"""


def test_a_propagator_made_before_fork_builds_in_the_child():
    out = run_python(FORKED_BUILD)
    assert out["child"] == out["parent"] == out["parent_after"]


def test_pipeline_holds_copies():
    w = WeightTruncator(3)
    p = PauliSurrogatePropagator([w])
    w.weight = 9
    read = p.truncators[0]
    read.weight = 11
    assert p.truncators[0].weight == 3
    assert p.truncators[0] is not p.truncators[0]


# The interpreter's own wording for an unknown keyword, which changed in 3.13.
UNKNOWN_KEYWORD = ("{}() got an unexpected keyword argument 'bogus'" if sys.version_info >= (3, 13)
                   else "'bogus' is an invalid keyword argument for {}()")


@pytest.mark.parametrize("cls", PROPAGATORS)
@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"n_threads": -1}, OverflowError, None),
        ({"n_threads": 1.5}, TypeError, "argument 'n_threads': "),
        ({"progress_bar": None}, TypeError, "argument 'progress_bar': "),
        ({"progress_bar": 1}, TypeError, "argument 'progress_bar': "),
        ({"progress_every": None}, TypeError, "argument 'progress_every': "),
        ({"progress_every": -2}, OverflowError, None),
        ({"logger": 1}, TypeError, "'int' object cannot be cast as 'Logger'"),
        ({"bogus": 1}, TypeError, UNKNOWN_KEYWORD),
    ],
)
def test_constructor_argument_errors(cls, kwargs, error, text):
    with pytest.raises(error) as info:
        cls(**kwargs)
    if text:
        assert text.format(cls.__name__) in str(info.value)


def test_constructor_accepts_zero_counts_numpy_bools_and_a_log_every_of_zero(tmp_path):
    PauliSurrogatePropagator(n_threads=0, progress_every=0, progress_bar=np.bool_(False))
    path = tmp_path / "log.jsonl"
    p = MajoranaSurrogatePropagator(logger=Logger(str(path), log_every=0))
    p.build(MajoranaTermSum(), Circuit([[], []]))
    assert len(records_of(path)) == 2


def test_docstrings_and_signatures():
    for cls in PROPAGATORS:
        name = cls.__name__
        assert cls.__text_signature__ == "(truncation=None, n_threads=None, logger=None, progress_bar=False, progress_every=1)"
        assert cls.build.__text_signature__ == "($self, observable, circuit, initial_state=None)"
        assert cls.set_truncation.__text_signature__ == "($self, truncation=None)"
        assert cls.set_truncation.__doc__ == (
            "Replace the truncation pipeline (accepts the same forms as the\nconstructor's `truncation`).")
        assert cls.truncators.__doc__ == "The active truncation pipeline as a list of truncator objects."
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert name in repr(cls)
    assert PauliSurrogatePropagator.__doc__.startswith(
        "Back-propagates Pauli observables symbolically, producing a compiled model\n"
        "that can be re-evaluated for any parameter assignment.")
    assert MajoranaSurrogatePropagator.__doc__ == "Back-propagates Majorana observables symbolically."
    assert PauliSurrogatePropagator.build.__doc__ == (
        "Compile the observable back-propagated through the circuit into a SurrogateModel.\n\n"
        "Arguments:\n"
        "    observable: The Pauli observable to back-propagate.\n"
        "    circuit: A SurrogatePauliCircuit.\n"
        "    initial_state: Fock state as a bitstring integer (default 0).")
    assert not MajoranaSurrogatePropagator.build.__doc__


# ---------------------------------------------------------------------------------------
# Models against dense references

def random_circuit(rng, generator, n_params, n_layers=3, max_gates=6):
    """About 20% quarter turns and 10% other fixed angles; the rest symbolic, parameters shared."""
    layers = []
    for _ in range(n_layers):
        layer = []
        for _ in range(int(rng.integers(0, max_gates + 1))):
            r = rng.random()
            if r < 0.2:
                layer.append(Gate(generator(), angle=float(rng.choice([math.pi / 2, -math.pi / 2, 3 * math.pi / 2]))))
            elif r < 0.3:
                layer.append(Gate(generator(), angle=float(rng.choice([0.0, math.pi, rng.uniform(-3, 3)]))))
            else:
                layer.append(symbolic(generator(), int(rng.integers(n_params))))
        layers.append(layer)
    return Circuit(layers, n_params)


def at_angles(circuit, theta):
    """The circuit with every symbolic gate turned by its parameter's value, as the numeric
    propagators and the statevector reference read it."""
    return AngleCircuit([[Gate(g.generator, theta[g.param_index] if g.param_index is not None else g.angle)
                          for g in layer] for layer in circuit.layers])


def random_thetas(rng, n_params, n_sets=3):
    """Uniform angles, about a fifth of them quarter turns, which the numeric run folds while
    the model keeps them symbolic."""
    thetas = rng.uniform(-math.pi, math.pi, size=(n_sets, n_params))
    quarter = rng.random(size=thetas.shape) < 0.2
    thetas[quarter] = rng.choice([math.pi / 2, -math.pi / 2], size=int(quarter.sum()))
    return thetas.tolist()


def diagonal_pauli(rng, n):
    """A Z string on a random set of qubits: non-zero in every basis state."""
    return PauliString(0, int(rng.integers(1, 2**n)), n)


def diagonal_monomial(rng, n_modes):
    """A product of the mode pairs of random whole sites: non-zero in every Fock state."""
    sites = int(rng.integers(1, 2 ** (n_modes // 2)))
    return MajoranaMonomial(sum(0b11 << (2 * k) for k in range(n_modes // 2) if sites >> k & 1), n_modes)


def pauli_case(rng, n):
    # Diagonal terms keep the value away from 0; the others reach it through the circuit.
    terms = random_pauli_observable(rng, n, 2) | {diagonal_pauli(rng, n): float(rng.normal()) for _ in range(2)}
    return (PauliSurrogatePropagator, PauliPropagator, PauliTermSum(terms), list(terms.items()),
            random_circuit(rng, lambda: random_pauli_generator(rng, n), 6, 4, 8), pauli_dense, 2**n,
            int(rng.integers(2**n)))


def majorana_case(rng, n_modes):
    sites = (n_modes + 1) // 2  # an odd count's last mode on a half-used site
    terms = random_majorana_observable(rng, n_modes, 2) | {
        diagonal_monomial(rng, n_modes): float(rng.normal()) for _ in range(2)}
    numeric = MajoranaPropagator if n_modes % 2 == 0 else None  # the numeric engine needs whole sites
    return (MajoranaSurrogatePropagator, numeric, MajoranaTermSum(terms), list(terms.items()),
            random_circuit(rng, lambda: random_monomial(rng, n_modes), 6, 4, 8),
            lambda m: majorana_matrix(m.modes, sites), 2**sites, int(rng.integers(2**sites)))


@pytest.mark.parametrize(
    "make, units, seed",
    [(pauli_case, 4, 1), (pauli_case, 6, 2), (pauli_case, 8, 9),
     (majorana_case, 8, 4), (majorana_case, 12, 5), (majorana_case, 16, 6), (majorana_case, 7, 7)],
)
def test_untruncated_models_match_the_numeric_propagator_and_the_statevector(make, units, seed):
    rng = np.random.default_rng(seed)
    cls, numeric_cls, observable, terms, circuit, dense, dim, state = make(rng, units)
    thetas = random_thetas(rng, circuit.n_params)
    want = [statevector_expectation(terms, at_angles(circuit, t), dense, dim, state) for t in thetas]
    values = []
    for threads in (1, 2, 4):
        model = cls(n_threads=threads).build(observable, circuit, state)
        assert type(model) is (PauliSurrogateModel if cls is PauliSurrogatePropagator else MajoranaSurrogateModel)
        assert model.n_params == circuit.n_params
        got = model.evaluate_batch(thetas)
        assert np.allclose(got, want, rtol=0, atol=1e-10), (threads, got, want)
        assert np.allclose([model.evaluate(t) for t in thetas], got, rtol=0, atol=1e-12)
        if numeric_cls:
            numeric = numeric_cls(n_threads=threads, pin_threads=False)
            direct = [numeric.expectation_value(observable, at_angles(circuit, t), state).expectation_value
                      for t in thetas]
            assert np.allclose(got, direct, rtol=0, atol=1e-12), (threads, got, direct)
        values.append(got)
    assert np.allclose(values[0], values[1], rtol=0, atol=1e-12)
    assert np.allclose(values[0], values[2], rtol=0, atol=1e-12)


def test_float32_observables_build_from_their_widened_coefficients():
    rng = np.random.default_rng(11)
    terms = random_pauli_observable(rng, 3, 3)
    circuit = random_circuit(rng, lambda: random_pauli_generator(rng, 3), 3)
    narrow = PauliTermSum(terms, dtype="float32")
    wide = PauliTermSum({t: float(np.float32(c)) for t, c in terms.items()})
    p = PauliSurrogatePropagator(n_threads=2)
    theta = [0.3, -1.1, 2.0]
    assert p.build(narrow, circuit).evaluate(theta) == p.build(wide, circuit).evaluate(theta)


def test_circuits_without_symbolic_gates_and_integer_angles():
    # param_index None: the angle is read through float(), an int included.
    circuit = Circuit(((Gate(pauli(2, "XY"), angle=1),), [Gate(pauli(2, "YI"), angle=0.25)]), 0)
    terms = [(pauli(2, "ZI"), 1.0), (pauli(2, "ZZ"), -0.5)]
    observable = PauliTermSum(dict(terms))
    model = PauliSurrogatePropagator().build(observable, circuit, initial_state=0b10)
    want = statevector_expectation(terms, at_angles(circuit, []), pauli_dense, 4, 0b10)
    direct = PauliPropagator(pin_threads=False).expectation_value(observable, circuit, 0b10).expectation_value
    assert (model.n_params, model.n_terms) == (0, 2)
    assert abs(model.evaluate([]) - want) < 1e-12
    assert abs(model.evaluate([]) - direct) < 1e-12


def test_vectors_shorter_than_the_gates_parameter_indices_say_what_to_pass():
    # The circuit claims 2 parameters but a gate names parameter 5.
    obs = PauliTermSum({pauli(1, "Z"): 1.0})
    model = PauliSurrogatePropagator().build(obs, Circuit([[symbolic(pauli(1, "X"), 5)]], 2))
    assert model.n_params == 2
    with pytest.raises(ValueError) as info:
        model.evaluate([0.1, 0.2])
    assert str(info.value) == (
        "params has 2 elements but the circuit's gates use parameter index 5 (pass at least 6 values)"
    )
    with pytest.raises(ValueError) as info:
        model.evaluate_batch([[0.0] * 6, [0.1, 0.2, 0.3]])
    assert str(info.value) == (
        "param_sets[1] has 3 elements but the circuit's gates use parameter index 5 (pass at least 6 values)"
    )
    assert model.evaluate([0, 0, 0, 0, 0, 0.4]) == math.cos(0.4)


def test_reference_state_defaults_to_empty():
    obs = PauliTermSum({pauli(1, "Z"): 1.0})
    circuit = Circuit([[symbolic(pauli(1, "X"), 0)]], 1)
    p = PauliSurrogatePropagator()
    values = {p.build(obs, circuit, *args, **kwargs).evaluate([0.4])
              for args, kwargs in [((), {}), ((None,), {}), ((), {"initial_state": 0})]}
    assert values == {math.cos(0.4)}
    assert p.build(obs, circuit, True).evaluate([0.4]) == -math.cos(0.4)


# ---------------------------------------------------------------------------------------
# Truncation and flush records against a brute-force build

_PRODUCT = {  # a·b = phase · c for single-qubit Paulis
    ("X", "Y"): (1j, "Z"), ("Y", "X"): (-1j, "Z"), ("Y", "Z"): (1j, "X"),
    ("Z", "Y"): (-1j, "X"), ("Z", "X"): (1j, "Y"), ("X", "Z"): (-1j, "Y"),
}


def product(a, b):
    phase, out = 1, []
    for p, q in zip(a, b):
        if p == "I" or q == "I":
            out.append(q if p == "I" else p)
        elif p == q:
            out.append("I")
        else:
            f, c = _PRODUCT[(p, q)]
            phase *= f
            out.append(c)
    return phase, "".join(out)


def anticommutes(a, b):
    return sum(p != "I" and q != "I" and p != q for p, q in zip(a, b)) % 2 == 1


def brute_force_build(observable, layers, max_frequency=None, weight=None, max_terms=None, min_terms=None,
                      max_monomials=None, min_monomials=None):
    """The build loop on explicit monomial lists: term -> [(factor, (trig factors...))].

    No quarter turns (stored terms are then the true ones) and no simplification, so a
    coefficient's monomial count is its list's length. Returns the final terms and the flush
    records (gate_idx, layer_idx, trigger, terms before/after, monomials before/after)."""
    terms = {}
    for t, c in observable:
        terms.setdefault(t, []).append((c, ()))
    carried = sum(len(v) for v in terms.values())
    records, gate_idx = [], 0

    def flush(layer_idx, trigger):
        nonlocal carried
        before = len(terms)
        if (min_terms is None or before >= min_terms) and (min_monomials is None or carried >= min_monomials):
            for t in list(terms):
                kept = [m for m in terms[t] if max_frequency is None or len(m[1]) <= max_frequency]
                if not kept or (weight is not None and sum(c != "I" for c in t) > weight):
                    del terms[t]
                else:
                    terms[t] = kept
        after_count = sum(len(v) for v in terms.values())
        records.append((gate_idx, layer_idx, trigger, before, len(terms), carried, after_count))
        carried = after_count

    for layer_idx, layer in enumerate(layers):
        for generator, param in layer:
            children = []
            for t in list(terms):
                if not anticommutes(generator, t):
                    continue
                phase, q = product(generator, t)
                f = -phase.imag
                mono = terms[t]
                if isinstance(param, int):
                    terms[t] = [(c, k + ((param, "c"),)) for c, k in mono]
                    children.append((q, [(c * f, k + ((param, "s"),)) for c, k in mono]))
                elif abs(math.sin(param)) < 1e-9:
                    terms[t] = [(c * math.cos(param), k) for c, k in mono]
                else:
                    terms[t] = [(c * math.cos(param), k) for c, k in mono]
                    children.append((q, [(c * f * math.sin(param), k) for c, k in mono]))
            for q, mono in children:
                terms.setdefault(q, []).extend(mono)
            gate_idx += 1
            if max_terms is not None and len(terms) >= max_terms:
                flush(layer_idx, "threshold")
            elif max_monomials is not None and sum(len(v) for v in terms.values()) >= max_monomials:
                flush(layer_idx, "monomial_threshold")
        flush(layer_idx, "final")
    return terms, records


def brute_force_value(terms, theta):
    total = 0.0
    for t, mono in terms.items():
        if any(c in "XY" for c in t):
            continue
        for c, k in mono:
            for p, kind in k:
                c *= math.cos(theta[p]) if kind == "c" else math.sin(theta[p])
            total += c
    return total


@pytest.mark.parametrize(
    "options",
    [
        {"max_frequency": 6, "weight": 3},
        {"max_frequency": 5, "max_terms": 20},
        {"weight": 2, "max_terms": 8, "min_terms": 10},
        {"max_frequency": 8, "weight": 3, "max_terms": 30},
        {"max_frequency": 6, "max_monomials": 15, "min_monomials": 10},
        {"max_frequency": 5, "max_monomials": 15, "min_monomials": 10, "max_terms": 40},
        {},
    ],
)
def test_weight_and_frequency_truncation_match_the_brute_force_build(options, tmp_path):
    rng = np.random.default_rng(21)
    n = 4
    gens = ["".join(rng.choice(list("IXYZ"), size=n)) for _ in range(14)]
    gens = [g if g != "I" * n else "XIII" for g in gens]
    params = [int(rng.integers(4)) if rng.random() < 0.8 else float(rng.choice([0.0, math.pi, 0.7])) for _ in gens]
    # Processing order: the circuit's last layer first, in each layer its last gate first.
    proc_layers = [list(zip(gens[:5], params[:5])), [], list(zip(gens[5:], params[5:]))]
    observable = [("ZIII", 1.0), ("IZZI", -0.5), ("XIIY", 0.0), ("IIIZ", 0.25)]
    want_terms, want_records = brute_force_build(observable, proc_layers, **options)

    circuit_layers = [[Gate(pauli(n, g), angle=a) if isinstance(a, float) else symbolic(pauli(n, g), a)
                       for g, a in reversed(layer)] for layer in reversed(proc_layers)]
    truncation = []
    if "max_frequency" in options:
        truncation.append(FrequencyTruncator(options["max_frequency"]))
    if "weight" in options:
        truncation.append(WeightTruncator(options["weight"]))
    if "max_terms" in options:
        truncation.append(TermBudget(min_terms=options.get("min_terms"), max_terms=options["max_terms"]))
    if "max_monomials" in options:
        truncation.append(MonomialBudget(min_monomials=options.get("min_monomials"),
                                         max_monomials=options["max_monomials"]))
    log = tmp_path / "flushes.jsonl"
    obs = PauliTermSum({pauli(n, t): c for t, c in observable})
    for threads in (1, 3):
        model = PauliSurrogatePropagator(truncation, n_threads=threads, logger=Logger(str(log))).build(
            obs, Circuit(circuit_layers, 4))
        assert short_records(log) == want_records
        for theta in rng.uniform(-3, 3, size=(3, 4)):
            assert abs(model.evaluate(list(theta)) - brute_force_value(want_terms, theta)) < 1e-12


@pytest.mark.parametrize(
    "gate, theta",
    [
        (Gate(pauli(2, "XX"), angle=math.pi / 2), []),
        (Gate(pauli(2, "XX"), angle=math.pi / 2 + 1e-8), []),  # not a Clifford angle
        (symbolic(pauli(2, "XX"), 0), [math.pi / 2]),
    ],
)
def test_a_weight_changing_fixed_quarter_turn_is_weighed_as_its_true_term(gate, theta):
    # X0 X1 at a quarter turn takes Y0 X1 to -Z0, of weight 1, which the cutoff keeps.
    model = PauliSurrogatePropagator([WeightTruncator(1)], n_threads=1).build(
        PauliTermSum({pauli(2, "YX"): 1.0}), Circuit([[gate]], len(theta)))
    assert abs(model.evaluate(theta) - -1.0) < 1e-6


def with_quarter_turns(rng, generator, n_params, n_layers=4, max_gates=6):
    """40% fixed quarter turns, the rest symbolic over n_params shared parameters; also the
    same circuit with every quarter turn symbolic under a parameter of its own, and those
    parameters' values."""
    fixed, symbolic_layers, quarters = [], [], []
    for _ in range(n_layers):
        a, b = [], []
        for _ in range(int(rng.integers(1, max_gates + 1))):
            g = generator()
            if rng.random() < 0.4:
                angle = float(rng.choice([math.pi / 2, -math.pi / 2, 3 * math.pi / 2]))
                a.append(Gate(g, angle=angle))
                b.append(symbolic(g, n_params + len(quarters)))
                quarters.append(angle)
            else:
                p = int(rng.integers(n_params))
                a.append(symbolic(g, p))
                b.append(symbolic(g, p))
        fixed.append(a)
        symbolic_layers.append(b)
    return Circuit(fixed, n_params), Circuit(symbolic_layers, n_params + len(quarters)), quarters


@pytest.mark.parametrize(
    "cls, term_sum, observable, generator",
    [
        (PauliSurrogatePropagator, PauliTermSum, random_pauli_observable, random_pauli_generator),
        (MajoranaSurrogatePropagator, MajoranaTermSum, random_majorana_observable, random_monomial),
    ],
    ids=["pauli", "majorana"],
)
@pytest.mark.parametrize("seed", range(1, 7))
def test_fixed_quarter_turns_under_a_weight_cutoff_match_symbolic_ones(cls, term_sum, observable, generator, seed):
    # A fixed quarter turn is folded only when it keeps weights, so the flush weighs the
    # same terms as when the turn stays symbolic and is evaluated at its angle.
    rng = np.random.default_rng(seed)
    units = 4 if cls is PauliSurrogatePropagator else 8
    obs = term_sum(observable(rng, units, 3))
    fixed, unfixed, quarters = with_quarter_turns(rng, lambda: generator(rng, units), 3)
    p = cls([WeightTruncator(2)], n_threads=2)
    a, b = p.build(obs, fixed), p.build(obs, unfixed)
    thetas = rng.uniform(-math.pi, math.pi, size=(4, 3)).tolist()
    got = a.evaluate_batch(thetas)
    want = b.evaluate_batch([t + quarters for t in thetas])
    assert np.allclose(got, want, rtol=0, atol=1e-10), (got, want)
    # The cutoff bites: without it the values differ.
    full = cls(n_threads=2).build(obs, fixed).evaluate_batch(thetas)
    assert not np.allclose(got, full, rtol=0, atol=1e-6)


def test_records_of_an_empty_observable_and_of_empty_layers(tmp_path):
    log = tmp_path / "log.jsonl"
    log.write_text("old content\n")
    far = symbolic(pauli(9, "IIIIIIIIX"), 0)  # beyond the empty observable: only counted
    p = PauliSurrogatePropagator(TermBudget(max_terms=0), logger=Logger(str(log)))
    model = p.build(PauliTermSum(), Circuit([[far], [], [far, far]], 1))
    # Layers in processing order: the circuit's last layer (two gates) first.
    assert short_records(log) == [
        (1, 0, "threshold", 0, 0, 0, 0), (2, 0, "threshold", 0, 0, 0, 0), (2, 0, "final", 0, 0, 0, 0),
        (2, 1, "final", 0, 0, 0, 0), (3, 2, "threshold", 0, 0, 0, 0), (3, 2, "final", 0, 0, 0, 0)]
    assert (model.n_terms, model.evaluate([0.1])) == (0, 0.0)
    p.build(PauliTermSum({pauli(1, "Z"): 2.0}), Circuit([], 0))
    assert log.read_text() == ""
    model = p.build(PauliTermSum({pauli(1, "Z"): 2.0}), Circuit([[]], 0))
    assert short_records(log) == [(0, 0, "final", 1, 1, 1, 1)]
    assert model.evaluate([]) == 2.0


def test_flush_log_lines_and_failures(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    obs = PauliTermSum({pauli(2, "ZI"): 1.0})
    # Processing order: XI, then IX.
    circuit = Circuit([[symbolic(pauli(2, "IX"), 0), symbolic(pauli(2, "XI"), 0)]], 1)
    PauliSurrogatePropagator().build(obs, circuit)
    assert os.listdir(tmp_path) == []
    log = tmp_path / "log.jsonl"
    PauliSurrogatePropagator(TermBudget(max_terms=2), logger=Logger(str(log), log_every=5)).build(obs, circuit)
    assert log.read_text().splitlines() == [
        '{"event":"surrogate_flush","gate_idx":1,"layer_idx":0,"qiskit_gate_idx":null,"trigger":"threshold",'
        '"terms_before":2,"terms_after":2,"terms_discarded":0,"monomials_before":1,"monomials_after":2,'
        '"monomials_discarded":0,"frequency":null,"weight":null,"coefficient":null,"elapsed_ms":0.0e0}',
        '{"event":"surrogate_flush","gate_idx":2,"layer_idx":0,"qiskit_gate_idx":null,"trigger":"threshold",'
        '"terms_before":2,"terms_after":2,"terms_discarded":0,"monomials_before":2,"monomials_after":2,'
        '"monomials_discarded":0,"frequency":null,"weight":null,"coefficient":null,"elapsed_ms":0.0e0}',
        '{"event":"surrogate_flush","gate_idx":2,"layer_idx":0,"qiskit_gate_idx":null,"trigger":"final",'
        '"terms_before":2,"terms_after":2,"terms_discarded":0,"monomials_before":2,"monomials_after":2,'
        '"monomials_discarded":0,"frequency":null,"weight":null,"coefficient":null,"elapsed_ms":0.0e0}',
    ]
    lossy = PauliSurrogatePropagator([WeightTruncator(0)], logger=Logger(str(log)))
    lossy.build(obs, circuit)
    # The carried count (1, from the seed) is what the flush started from.
    assert [(r["terms_discarded"], r["monomials_discarded"]) for r in records_of(log)] == [(2, 1)]
    missing = PauliSurrogatePropagator(logger=Logger(str(tmp_path / "no" / "log.jsonl")))
    with pytest.raises(OSError, match="No such file or directory"):
        missing.build(obs, circuit)


def test_threshold_records_count_at_the_gates_that_reach_them(tmp_path):
    log = tmp_path / "log.jsonl"
    obs = PauliTermSum({pauli(1, "Z"): 1.0})
    circuit = Circuit([[symbolic(pauli(1, "Z"), 1)], [symbolic(pauli(1, "X"), 0)]], 2)  # X first, then Z
    both = [TermBudget(max_terms=2), MonomialBudget(max_monomials=2)]
    PauliSurrogatePropagator(both, logger=Logger(str(log))).build(obs, Circuit(circuit.layers[1:], 1))
    # Both counts reach their thresholds after the gate: one "threshold" record.
    assert short_records(log) == [(1, 0, "threshold", 2, 2, 1, 2), (1, 0, "final", 2, 2, 2, 2)]
    PauliSurrogatePropagator(MonomialBudget(max_monomials=3), logger=Logger(str(log))).build(obs, circuit)
    # The fresh count 3 fires after the second gate; the record shows the carried count 2.
    assert short_records(log) == [(1, 0, "final", 2, 2, 1, 2), (2, 1, "monomial_threshold", 3, 3, 2, 3),
                                  (2, 1, "final", 3, 3, 3, 3)]


# ---------------------------------------------------------------------------------------
# Reading the circuit: refusals and errors

@pytest.mark.parametrize(
    "cls, observable, generator, message",
    [
        (PauliSurrogatePropagator, PauliTermSum({pauli(2, "ZZ"): 1.0}), pauli(3, "IIX"),
         "quivex: gate 0 of layer 1 acts on qubit 2, but the observable has 2 qubits"),
        (MajoranaSurrogatePropagator, MajoranaTermSum({MajoranaMonomial(0b11, 6): 1.0}), MajoranaMonomial(1 << 6, 8),
         "quivex: gate 0 of layer 1 acts on mode 6, but the observable has 6 modes"),
        (MajoranaSurrogatePropagator, MajoranaTermSum({MajoranaMonomial(0b11, 7): 1.0}), MajoranaMonomial(1 << 7, 8),
         "quivex: gate 0 of layer 1 acts on mode 7, but the observable has 7 modes"),
    ],
)
def test_units_beyond_the_observable_are_refused_before_any_work(cls, observable, generator, message, tmp_path,
                                                                 fake_tqdm):
    log = tmp_path / "log.jsonl"
    p = cls(logger=Logger(str(log)), progress_bar=True)
    inside = generator.__class__(1, 2) if cls is MajoranaSurrogatePropagator else pauli(1, "X")
    circuit = Circuit([[symbolic(inside, 0)], [Gate(generator, angle=0.5), symbolic(inside, 0)]], 1)
    with pytest.raises(ValueError) as info:
        p.build(observable, circuit)
    assert str(info.value) == message
    assert not log.exists() and FakeBar.made == []


@pytest.mark.parametrize(
    "cls, term_sum, make, n, top, message",
    [
        (PauliSurrogatePropagator, PauliTermSum, lambda u, n: PauliString(0, 1 << u, n), 2101, 2100,
         "quivex: {} acts on qubit 2100, but a surrogate build holds at most 2048 qubits"),
        (MajoranaSurrogatePropagator, MajoranaTermSum, lambda u, n: MajoranaMonomial(1 << u, n), 4099, 4098,
         "quivex: {} acts on mode 4098, but a surrogate build holds at most 4096 modes"),
    ],
)
def test_units_beyond_the_widest_key_are_refused(cls, term_sum, make, n, top, message):
    p = cls()
    gate = Circuit([[symbolic(make(top, n), 0)]], 1)
    with pytest.raises(ValueError) as info:
        p.build(term_sum({make(0, n): 1.0}), gate)
    assert str(info.value) == message.format("gate 0 of layer 0")
    with pytest.raises(ValueError) as info:
        p.build(term_sum({make(top, n): 1.0}), gate)
    assert str(info.value) == message.format("a term of the observable")
    # Units the key holds build as usual, however wide the observable.
    model = p.build(term_sum({make(1, n): 1.0}), Circuit([[symbolic(make(0, n), 0)]], 1))
    assert model.n_params == 1


def test_odd_mode_counts_keep_their_last_mode():
    # The single Majorana mode 6 of 7 modes has expectation 0 in every Fock state.
    p = MajoranaSurrogatePropagator()
    model = p.build(MajoranaTermSum({MajoranaMonomial(1 << 6, 7): 1.0}), Circuit([], 0), initial_state=0b1111)
    assert (model.n_terms, model.evaluate([])) == (0, 0.0)
    pair = p.build(MajoranaTermSum({MajoranaMonomial(0b11 << 6, 8): 1.0}), Circuit([], 0), initial_state=0b1000)
    assert pair.evaluate([]) == 1.0


class Seq:
    """A sequence by registration with collections.abc.Sequence only."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("len is only a hint")

    def __iter__(self):
        return iter(self.items)


collections.abc.Sequence.register(Seq)


class NoGenerator:
    param_index = 0


class NoParamIndex:
    generator = pauli(1, "X")
    angle = 0.5


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p, o: p.build(o), TypeError, "PauliSurrogatePropagator.build() missing required argument 'circuit' (pos 2)"),
        (lambda p, o: p.build(o, Circuit([]), 0, 1), TypeError, "PauliSurrogatePropagator.build() takes at most 3 arguments (4 given)"),
        (lambda p, o: p.build(MajoranaTermSum(), Circuit([])), TypeError,
         "argument 'observable': 'MajoranaTermSum' object cannot be cast as 'PauliTermSum'"),
        (lambda p, o: p.build(o, object()), AttributeError, None),
        (lambda p, o: p.build(o, Circuit([], 2.0)), TypeError, None),
        (lambda p, o: p.build(o, Circuit([], -1)), OverflowError, None),
        (lambda p, o: p.build(o, Circuit([], 2**64)), OverflowError, None),
        (lambda p, o: p.build(o, Circuit([]), -1), OverflowError, None),
        (lambda p, o: p.build(o, Circuit([]), "1"), AttributeError, None),
        (lambda p, o: p.build(o, Circuit("ab")), TypeError, "Can't extract `str` to `Vec`"),
        (lambda p, o: p.build(o, Circuit(["ab"])), TypeError, "Can't extract `str` to `Vec`"),
        (lambda p, o: p.build(o, Circuit(x for x in [])), TypeError, "'generator' object cannot be cast as 'Sequence'"),
        (lambda p, o: p.build(o, Circuit([3])), TypeError, "'int' object cannot be cast as 'Sequence'"),
        (lambda p, o: p.build(o, Circuit([[NoGenerator()]])), AttributeError, None),
        (lambda p, o: p.build(o, Circuit([[Gate(MajoranaMonomial(1, 2), 0.1)]])), TypeError,
         "'MajoranaMonomial' object cannot be cast as 'PauliString'"),
        (lambda p, o: p.build(o, Circuit([[NoGenerator()], [Gate(pauli(1, "X"), 0.2), Gate(5, 0.1)]])), TypeError,
         "'int' object cannot be cast as 'PauliString'"),
        (lambda p, o: p.build(o, Circuit([[NoParamIndex()]])), AttributeError, None),
        (lambda p, o: p.build(o, Circuit([[Gate(pauli(1, "X"), None, -1)]])), OverflowError, None),
        (lambda p, o: p.build(o, Circuit([[Gate(pauli(1, "X"), None, 2**32)]])), OverflowError, None),
        # A gate attribute is no argument: the integer conversion's own error, unprefixed.
        (lambda p, o: p.build(o, Circuit([[Gate(pauli(1, "X"), None, 1.0)]])), TypeError,
         "'float' object cannot be interpreted as an integer"),
        (lambda p, o: p.build(o, Circuit([[Gate(pauli(1, "X"), None, np.float64(2.0))]])), TypeError,
         "'numpy.float64' object cannot be interpreted as an integer"),
        (lambda p, o: p.build(o, Circuit([[Gate(pauli(1, "X"), "x")]])), TypeError, None),
    ],
)
def test_build_reading_errors_leave_the_propagator_usable(call, error, message):
    p = PauliSurrogatePropagator()
    obs = PauliTermSum({pauli(1, "Z"): 1.0})
    with pytest.raises(error) as info:
        call(p, obs)
    if message:
        assert str(info.value) == message
    model = p.build(obs, Circuit(Seq([Seq([symbolic(pauli(1, "X"), 0)])]), 1))
    assert model.evaluate([0.3]) == math.cos(0.3)


# ---------------------------------------------------------------------------------------
# The progress bar and the borrow rule

class FakeBar:
    made = []
    hold = None  # an Event that update() waits for
    entered = None

    def __init__(self, total=None, desc=None, unit=None):
        self.args = (total, desc, unit)
        self.updates, self.postfixes, self.closed = [], [], False
        FakeBar.made.append(self)

    def update(self, n):
        self.updates.append(n)
        if FakeBar.entered:
            FakeBar.entered.set()
        if FakeBar.hold:
            FakeBar.hold.wait()

    def set_postfix(self, postfix, refresh=True):
        self.postfixes.append(dict(postfix))

    def refresh(self):
        pass

    def close(self):
        self.closed = True


@pytest.fixture
def fake_tqdm(monkeypatch):
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = FakeBar
    package = types.ModuleType("tqdm")
    package.auto = auto
    monkeypatch.setitem(sys.modules, "tqdm", package)
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
    monkeypatch.setattr(FakeBar, "made", [])
    monkeypatch.setattr(FakeBar, "hold", None)
    monkeypatch.setattr(FakeBar, "entered", None)
    return FakeBar


def test_progress_bar_counts_every_gate_and_closes(fake_tqdm):
    circuit = Circuit([[symbolic(pauli(2, "XI"), 0)] * 3, [], [symbolic(pauli(2, "IY"), 1)] * 4], 2)
    PauliSurrogatePropagator(progress_bar=True, progress_every=3).build(PauliTermSum({pauli(2, "ZZ"): 1.0}), circuit)
    (bar,) = fake_tqdm.made
    assert bar.args == (7, "Propagating", "gate")
    assert sum(bar.updates) == 7 and bar.closed
    assert set(bar.postfixes[0]) == {"terms", "mono~"}


def test_missing_progress_module_fails_before_building(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    log = tmp_path / "log.jsonl"
    p = PauliSurrogatePropagator(progress_bar=True, logger=Logger(str(log)))
    with pytest.raises(ImportError):
        p.build(PauliTermSum({pauli(1, "Z"): 1.0}), Circuit([[symbolic(pauli(1, "X"), 0)]], 1))
    assert not log.exists()


def test_a_running_build_holds_its_propagator_and_its_observable(fake_tqdm):
    # The first tick draws the bar, whose update() waits here: the build is held mid-run.
    release = threading.Event()
    fake_tqdm.hold, fake_tqdm.entered = release, threading.Event()
    obs = PauliTermSum({pauli(2, "ZI"): 1.0})
    circuit = Circuit([[symbolic(pauli(2, "XI"), 0)]], 1)
    p = PauliSurrogatePropagator(progress_bar=True)
    out = {}
    worker = threading.Thread(target=lambda: out.setdefault("model", p.build(obs, circuit)))
    worker.start()
    try:
        assert fake_tqdm.entered.wait(10)
        fake_tqdm.hold = fake_tqdm.entered = None
        for call, message in [(lambda: p.build(obs, circuit), "Already borrowed"),
                              (lambda: p.set_truncation(None), "Already borrowed"),
                              (lambda: p.truncators, "Already mutably borrowed"),
                              (lambda: obs.add(pauli(2, "IZ"), 1.0), "Already borrowed")]:
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == message
        # The observable can be read, and built from by another propagator, meanwhile.
        assert len(obs) == 1
        other = PauliSurrogatePropagator(n_threads=2).build(obs, circuit)
        assert other.evaluate([0.5]) == math.cos(0.5)
    finally:
        release.set()
        worker.join(10)
    assert out["model"].evaluate([0.5]) == math.cos(0.5)
    p.set_truncation(WeightTruncator(1))
    assert len(p.truncators) == 1
