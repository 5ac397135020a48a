"""PauliPropagator: configuration (shared with MajoranaPropagator, so those tests run on both
classes), runs against dense NumPy references, failure order, progress bar and concurrency."""

import gc
import inspect
import math
import os
import subprocess
import sys
import threading
import types
import weakref
from pathlib import Path

import numpy as np
import pytest

from child_process import assert_an_absurd_pool_fails_fast, run_python
from circuits import (
    assert_terms_match,
    heisenberg,
    numbered,
    pauli,
    pauli_dense,
    random_pauli_circuit,
    random_pauli_observable,
    statevector_expectation,
)
from quivex._native_core import (
    CoefficientTruncator,
    FrequencyTruncator,
    Logger,
    MajoranaPropagator,
    MajoranaTermSum,
    MonomialBudget,
    NativeTruncator,
    PauliPropagator,
    PauliTermSum,
    PropagationResult,
    Simplify,
    TermBudget,
    TruncationPolicy,
    UniformNoiseModel,
    WeightTruncator,
)

PROPAGATORS = [PauliPropagator, MajoranaPropagator]
SURROGATE_ONLY = (
    "FrequencyTruncator/MonomialBudget/Simplify only apply to surrogate propagation; use "
    "WeightTruncator / CoefficientTruncator / TermBudget with the numerical propagator"
)


def settings(truncators):
    return [(type(t).__name__, repr(t)) for t in truncators]


# ---------------------------------------------------------------------------------------
# Configuration


@pytest.mark.parametrize("cls", PROPAGATORS)
def test_defaults_and_signature(cls):
    p = cls()
    assert p.truncators == [] and p.noise is None
    assert str(inspect.signature(cls)) == (
        "(noise=None, truncation=None, n_threads=None, logger=None, pin_threads=True, "
        "progress_bar=False, progress_every=1)"
    )
    for name, sig in [
        ("propagate", "($self, observable, circuit, filename=None)"),
        ("expectation_value", "($self, observable, circuit, initial_state=None, filename=None)"),
        ("set_noise", "($self, noise=None)"),
        ("set_truncation", "($self, truncation=None)"),
    ]:
        assert getattr(cls, name).__text_signature__ == sig


@pytest.mark.parametrize("cls", PROPAGATORS)
@pytest.mark.parametrize(
    "truncation, expected",
    [
        (None, []),
        ([], []),
        ((), []),
        (WeightTruncator(4), [("WeightTruncator", "WeightTruncator(weight=4)")]),
        (
            [CoefficientTruncator(1e-3), WeightTruncator(2), WeightTruncator(5), TermBudget(max_terms=9)],
            [
                ("CoefficientTruncator", "CoefficientTruncator(coefficient=0.001)"),
                ("WeightTruncator", "WeightTruncator(weight=2)"),
                ("WeightTruncator", "WeightTruncator(weight=5)"),
                ("TermBudget", "TermBudget(min_terms=None, max_terms=9)"),
            ],
        ),
        (
            TruncationPolicy(weight_cutoff=3, coeff_cutoff=0.5),
            [
                ("WeightTruncator", "WeightTruncator(weight=3)"),
                ("CoefficientTruncator", "CoefficientTruncator(coefficient=0.5)"),
                ("TermBudget", "TermBudget(min_terms=None, max_terms=10000000)"),
            ],
        ),
    ],
)
def test_truncation_forms_are_kept_in_order(cls, truncation, expected):
    assert settings(cls(truncation=truncation).truncators) == expected
    p = cls(truncation=[WeightTruncator(1)])
    assert p.set_truncation(truncation) is None
    assert settings(p.truncators) == expected


@pytest.mark.parametrize("cls", PROPAGATORS)
@pytest.mark.parametrize(
    "bad",
    [
        FrequencyTruncator(3),
        MonomialBudget(max_monomials=5),
        Simplify(),
        [WeightTruncator(2), Simplify(False)],
        [CoefficientTruncator(0.1), FrequencyTruncator(), WeightTruncator(2)],
    ],
)
def test_surrogate_only_truncators_are_refused(cls, bad):
    with pytest.raises(ValueError) as info:
        cls(truncation=bad)
    assert str(info.value) == SURROGATE_ONLY
    # The refusal comes before the logger is looked at.
    with pytest.raises(ValueError, match="surrogate"):
        cls(truncation=bad, logger=42)
    p = cls(truncation=[WeightTruncator(7)])
    with pytest.raises(ValueError) as info:
        p.set_truncation(bad)
    assert str(info.value) == SURROGATE_ONLY
    assert settings(p.truncators) == [("WeightTruncator", "WeightTruncator(weight=7)")]


@pytest.mark.parametrize("cls", PROPAGATORS)
def test_unsupported_truncation_form_keeps_the_list(cls):
    with pytest.raises(TypeError, match="^truncation must be a truncator"):
        cls(truncation="weight")
    p = cls(truncation=WeightTruncator(2))
    with pytest.raises(TypeError, match="^truncation must be a truncator"):
        p.set_truncation([WeightTruncator(1), 3])
    assert settings(p.truncators) == [("WeightTruncator", "WeightTruncator(weight=2)")]


@pytest.mark.parametrize("cls", PROPAGATORS)
def test_properties_copy_truncators_and_return_the_noise_itself(cls):
    noise = UniformNoiseModel(0.25)
    w = WeightTruncator(3)
    p = cls(noise=noise, truncation=[w])
    first, second = p.truncators, p.truncators
    assert first is not second and first[0] is not second[0] and first[0] is not w
    assert settings(first) == settings(second)
    first[0].weight = 9
    w.weight = 8
    assert p.truncators[0].weight == 3
    assert p.noise is noise
    other = object()
    assert p.set_noise(other) is None and p.noise is other
    assert p.set_noise() is None and p.noise is None
    p.set_noise(noise)
    p.set_noise(None)
    assert p.noise is None
    assert p.set_truncation() is None and p.truncators == []
    for name in ("noise", "truncators"):
        with pytest.raises(AttributeError):
            setattr(p, name, None)


@pytest.mark.parametrize("cls", PROPAGATORS)
@pytest.mark.parametrize(
    "kwargs, error, arg",
    [
        ({"pin_threads": None}, TypeError, "pin_threads"),
        ({"pin_threads": 1}, TypeError, "pin_threads"),
        ({"progress_bar": None}, TypeError, "progress_bar"),
        ({"progress_every": None}, TypeError, "progress_every"),
        ({"progress_every": 1.0}, TypeError, "progress_every"),
        ({"n_threads": "2"}, TypeError, "n_threads"),
        ({"n_threads": -1}, OverflowError, None),
        ({"progress_every": 2**64}, OverflowError, None),
        ({"logger": 42}, TypeError, "Logger"),
        ({"threads": 2}, TypeError, "threads"),
    ],
)
def test_constructor_argument_errors(cls, kwargs, error, arg):
    with pytest.raises(error) as info:
        cls(**kwargs)
    assert type(info.value) is error
    if arg == "Logger":  # the configuration's own check, not an argument conversion
        assert "'Logger'" in str(info.value)
    elif arg:
        assert str(info.value).startswith(f"argument '{arg}'") or f"'{arg}'" in str(info.value)


@pytest.mark.parametrize("cls", PROPAGATORS)
def test_constructor_accepts_none_zero_and_positional_arguments(cls):
    cls(None, None, None, None, False, False, 0)
    cls(n_threads=0, pin_threads=False)
    with pytest.raises(TypeError):
        cls(None, None, None, None, True, False, 1, None)


def test_refused_construction_starts_no_pool():
    before = threading.active_count()
    # Native worker threads are not Python threads; count the process's threads instead.
    tasks = lambda: len(os.listdir("/proc/self/task"))  # noqa: E731
    n = tasks()
    with pytest.raises(ValueError):
        PauliPropagator(truncation=Simplify(), n_threads=7)
    with pytest.raises(TypeError):
        PauliPropagator(logger="log.jsonl", n_threads=7)
    assert tasks() == n and threading.active_count() == before
    p = PauliPropagator(n_threads=7)
    assert tasks() == n + 7
    del p
    gc.collect()
    assert tasks() == n


@pytest.mark.parametrize("cls", PROPAGATORS)
def test_an_absurd_pool_size_fails_at_the_first_thread_the_system_refuses(cls):
    assert_an_absurd_pool_fails_fast(cls)


FORKED_PROPAGATOR = """
import gc, json
import numpy as np
from child_process import in_forked_child
from circuits import (random_majorana_circuit, random_majorana_observable,
                      random_pauli_circuit, random_pauli_observable)
from quivex._native_core import MajoranaTermSum, PauliTermSum, {cls}
rng = np.random.default_rng(11)
if "{cls}" == "PauliPropagator":
    circuit = random_pauli_circuit(rng, 7, n_layers=6, max_gates=9)
    obs = PauliTermSum(random_pauli_observable(rng, 7, 4))
else:
    circuit = random_majorana_circuit(rng, 14, n_layers=6, max_gates=9)
    obs = MajoranaTermSum(random_majorana_observable(rng, 14, 4))
p = {cls}(n_threads=4)

def run():
    r = p.expectation_value(obs, circuit)
    return r.expectation_value, list(r.n_terms)

def child():
    global p
    result = run() if "{mode}".startswith("use") else None
    if "{mode}" in ("release", "use_release"):
        del p
        gc.collect()
    return result

parent = run()
in_child = in_forked_child(child, exit_normally="{mode}" in ("exit", "use"))
print(json.dumps({{"parent": parent, "child": in_child, "parent_after": run()}}))
"""


@pytest.mark.parametrize("cls", PROPAGATORS)
@pytest.mark.parametrize("mode", ["release", "exit", "use", "use_release"])
def test_a_propagator_made_before_fork_serves_the_child_and_goes_with_it(cls, mode):
    # The child deallocates the propagator (or leaves that to the interpreter's exit) with
    # or without having run on it; a run there starts fresh workers and gives the parent's
    # result. The parent's pool is untouched.
    out = run_python(FORKED_PROPAGATOR.format(cls=cls.__name__, mode=mode))
    if mode.startswith("use"):
        assert out["child"] == out["parent"]
    assert out["parent_after"] == out["parent"]


@pytest.mark.parametrize("cls", PROPAGATORS)
def test_a_cycle_through_the_noise_object_is_collected(cls):
    class Noise:
        def damping_factor(self, term_weight, active_modes):
            return 1.0

    noise = Noise()
    p = cls(noise=noise, n_threads=1)
    noise.propagator = p
    ref = weakref.ref(noise)
    del p, noise
    gc.collect()
    assert ref() is None


def test_native_truncator_is_accepted(tmp_path):
    src = tmp_path / "keep.c"
    src.write_text(
        "#include <quivex/plugin.h>\n"
        "uint32_t quivex_truncator_abi_version(void) { return 1; }\n"
        "int32_t quivex_truncator_keep(void* c, uint32_t k, const uint64_t* w, size_t n,\n"
        "    uint32_t u, uint32_t wt, double m, uint32_t l, uint32_t nl) { return 1; }\n"
    )
    lib = tmp_path / "libkeep.so"
    include = Path(__file__).resolve().parent.parent / "include"
    subprocess.run(["cc", "-shared", "-fPIC", "-I", str(include), "-o", str(lib), str(src)],
                   check=True)
    for cls in PROPAGATORS:
        native = NativeTruncator(str(lib))
        p = cls(truncation=[WeightTruncator(3), native])
        got = p.truncators
        assert [type(t) for t in got] == [WeightTruncator, NativeTruncator]
        assert got[1].abi_version == 1


def test_pauli_docstrings():
    assert PauliPropagator.__doc__ == (
        "Back-propagates Pauli observables through quantum circuits in the Heisenberg picture.\n"
        "\n"
        "Arguments:\n"
        "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
        "    truncation: A list of truncators (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
        "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
        "        symbolic-only FrequencyTruncator is rejected.\n"
        "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
        "    logger: Optional Logger for verbose JSON Lines event logging.\n"
        "    pin_threads: Bind each worker to its own CPU.\n"
        "    progress_bar: Draw a tqdm bar over the gate loop.\n"
        "    progress_every: Gates between progress bar ticks. Defaults to 1."
    )
    assert PauliPropagator.propagate.__doc__ == (
        "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n"
        "\n"
        "Arguments:\n"
        "    observable: The Pauli observable to back-propagate.\n"
        "    circuit: A PauliCircuit whose rotations are applied in reverse.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."
    )
    assert PauliPropagator.expectation_value.__doc__ == (
        "Compute the expectation value of *observable* in the state prepared by *circuit*.\n"
        "\n"
        "Arguments:\n"
        "    observable: The Pauli observable.\n"
        "    circuit: A PauliCircuit applied to the reference state.\n"
        "    initial_state: Computational basis reference state as a bitstring integer.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."
    )
    assert PauliPropagator.set_noise.__doc__ == "Set the noise model for this propagator."
    assert PauliPropagator.set_truncation.__doc__ == (
        "Replace the truncation pipeline (accepts the same forms as the\n"
        "constructor's `truncation`)."
    )
    assert PauliPropagator.noise.__doc__ == "The noise model used during propagation, if any."
    assert PauliPropagator.truncators.__doc__ == (
        "The active truncation pipeline as a list of truncator objects."
    )


# ---------------------------------------------------------------------------------------
# Runs against dense references

@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("n_threads", [1, 2, 4])
def test_expectation_value_matches_the_statevector(seed, n_threads):
    rng = np.random.default_rng(seed)
    n = [3, 5, 8][seed % 3]
    circuit = random_pauli_circuit(rng, n, n_layers=4, max_gates=7)
    obs = random_pauli_observable(rng, n, 3)
    state = int(rng.integers(0, 2**n))
    dim = 2**n
    p = PauliPropagator(n_threads=n_threads)
    for initial_state in [None, state]:
        want = statevector_expectation(obs.items(), circuit, pauli_dense, dim, initial_state or 0)
        got = p.expectation_value(PauliTermSum(obs), circuit, initial_state)
        assert type(got) is PropagationResult
        assert abs(got.expectation_value - want) < 1e-12
        assert len(got.n_terms) == len(circuit.gates())
        f32 = p.expectation_value(PauliTermSum(obs, dtype="float32"), circuit, initial_state=initial_state)
        assert abs(f32.expectation_value - want) < 1e-5


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("dtype, tol", [("float64", 1e-12), ("float32", 1e-5)])
def test_propagate_matches_the_dense_heisenberg_operator(seed, dtype, tol):
    rng = np.random.default_rng(100 + seed)
    n = [2, 4, 6, 6][seed]
    circuit = random_pauli_circuit(rng, n, n_layers=3, max_gates=6)
    obs = random_pauli_observable(rng, n, 4)
    want = heisenberg(obs.items(), circuit, pauli_dense, 2**n)
    out = PauliPropagator(n_threads=1 + seed % 3).propagate(PauliTermSum(obs, dtype=dtype), circuit)
    assert type(out) is PauliTermSum and out.dtype == dtype
    assert_terms_match(out.items(), want, pauli_dense, tol)
    assert all(t.n_qubits == n for t, _ in out.items())


def term_map(sum_):
    return {(t.x, t.z): c for t, c in sum_.items()}


def test_results_are_bit_identical_across_runs_and_propagators():
    rng = np.random.default_rng(7)
    circuit = random_pauli_circuit(rng, 8, n_layers=6, max_gates=10)
    obs = random_pauli_observable(rng, 8, 6)
    for n_threads in (1, 3):
        a = PauliPropagator(n_threads=n_threads)
        b = PauliPropagator(n_threads=n_threads, pin_threads=False)
        runs = [a.propagate(PauliTermSum(obs), circuit) for _ in range(2)]
        runs.append(b.propagate(PauliTermSum(obs), circuit))
        items = [r.items() for r in runs]
        assert items[0] == items[1] == items[2]  # same terms, same row order, same bits
        values = {a.expectation_value(PauliTermSum(obs), circuit, 5).expectation_value,
                  b.expectation_value(PauliTermSum(obs), circuit, 5).expectation_value}
        assert len(values) == 1
    # Different partition counts give the same operator up to rounding.
    m1 = term_map(PauliPropagator(n_threads=1).propagate(PauliTermSum(obs), circuit))
    m4 = term_map(PauliPropagator(n_threads=4).propagate(PauliTermSum(obs), circuit))
    assert m1.keys() == m4.keys()
    assert max(abs(m1[k] - m4[k]) for k in m1) < 1e-12


def test_truncation_drops_heavy_and_small_terms():
    n = 6
    rng = np.random.default_rng(3)
    circuit = random_pauli_circuit(rng, n, n_layers=4, max_gates=8)
    obs = {pauli(n, "Z", 0): 1.0, pauli(n, "XX", 1, 2): 0.5}
    full = term_map(PauliPropagator().propagate(PauliTermSum(obs), circuit))
    cut = PauliPropagator(truncation=[WeightTruncator(2), CoefficientTruncator(1e-2)])
    out = cut.propagate(PauliTermSum(obs), circuit)
    for t, c in out.items():
        assert t.weight <= 2
    assert len(out) <= len(full)


def test_worked_example_fold_under_uniform_noise():
    # A quarter turn that would change a term's weight is applied, not folded, when noise
    # damps by weight: the result is continuous in the angle.
    obs = PauliTermSum({pauli(2, "Z", 0): 1.0})
    p = PauliPropagator(noise=UniformNoiseModel(0.1), n_threads=1)
    target = pauli(2, "YX", 0, 1)
    values = []
    for angle in (math.pi / 2, math.pi / 2 - 1e-7):
        out = p.propagate(obs, numbered([[], [(pauli(2, "XX", 0, 1), angle)]]))
        values.append(out[target])
    assert abs(abs(values[0]) - math.exp(-0.3)) < 1e-12
    assert abs(values[0] - values[1]) < 1e-6


def kicked_chain(n, steps, quarter):
    """RX(0.8) on every qubit, then a rotation about ZZ by `quarter` on every bond of an
    open chain, `steps` times."""
    layers = []
    for _ in range(steps):
        kicks = [(pauli(n, "X", q), 0.8) for q in range(n)]
        bonds = [(pauli(n, "ZZ", q, q + 1), quarter) for q in range(n - 1)]
        layers.append(kicks + bonds)
    return numbered(layers)


def assert_same_terms(a, b, tol):
    a, b = term_map(a), term_map(b)
    for k in a.keys() | b.keys():
        assert abs(a.get(k, 0.0) - b.get(k, 0.0)) < tol, (k, a.get(k), b.get(k))


FLOOR_CASES = [
    # X0 X1 at a quarter turn first (gates run last to first): Z0 becomes a weight-2 term
    # while the sum is below the floor, and the weight cutoff must judge that true term later.
    pytest.param(
        3, pauli(3, "Z", 0),
        lambda d: numbered([[(pauli(3, "X", 0), 0.3), (pauli(3, "XZ", 0, 2), 0.4),
                             (pauli(3, "XX", 0, 1), math.pi / 2 + d)]]),
        1, 2, id="three-qubit-floor-2"),
    *[pytest.param(8, pauli(8, "Z", 4), lambda d: kicked_chain(8, 4, -math.pi / 2 + d), 3, floor,
                   id=f"chain-floor-{floor}")
      for floor in (2, 5, 20, 50, 200)],
]


@pytest.mark.parametrize("n, observable, circuit, max_weight, floor", FLOOR_CASES)
@pytest.mark.parametrize("n_threads", [1, 3])
def test_quarter_turns_under_a_term_floor_act_as_the_nearby_angle(
        n, observable, circuit, max_weight, floor, n_threads):
    # A weight-changing quarter turn is never folded under a weight cutoff, below the term
    # floor included, so the cutoff always weighs true terms: an exact quarter turn gives what
    # the nearby angle, which is never folded, gives.
    p = PauliPropagator(truncation=[WeightTruncator(max_weight), TermBudget(min_terms=floor)],
                        n_threads=n_threads)
    obs = PauliTermSum({observable: 1.0})
    exact = p.propagate(obs, circuit(0.0))
    near = p.propagate(obs, circuit(1e-7))
    assert_same_terms(exact, near, 1e-6)
    # The cutoff did bite: the untruncated run holds more of the heavy terms' weight.
    full = PauliPropagator(n_threads=n_threads).propagate(obs, circuit(0.0))
    def heavy(s):
        return sum(c * c for t, c in s.items() if t.weight > max_weight)
    assert heavy(exact) < heavy(full) - 1e-3


@pytest.mark.parametrize(
    "generator, angle, n_terms",
    [
        ("Z", 0.7, 1),  # commutes
        ("X", 0.5e-9, 1),  # |sin| below 1e-9: a pure phase
        ("X", 2e-9, 2),
        ("X", math.pi, 1),
        ("X", math.pi / 2, 1),  # a quarter turn, folded into the frame
        ("X", -math.pi / 2, 1),
        ("X", math.pi / 2 + 2e-9, 2),
        ("XY", math.pi / 2, 1),
    ],
)
def test_angle_boundaries_against_dense(generator, angle, n_terms):
    n = 3
    obs = PauliTermSum({pauli(n, "Z", 0): 1.0})
    gen = pauli(n, generator, *range(len(generator)))
    circuit = numbered([[(gen, angle)], [(pauli(n, "Y", 2), 0.0)]])
    want = heisenberg(obs.items(), circuit, pauli_dense, 2**n)
    out = PauliPropagator(n_threads=2).propagate(obs, circuit)
    assert_terms_match(out.items(), want, pauli_dense, 1e-14)
    assert len(out) == n_terms


# ---------------------------------------------------------------------------------------
# Term files and the edge cases of a run

def small_circuit(n=3):
    return numbered([[(pauli(n, "X", 0), 0.3), (pauli(n, "ZZ", 0, 1), 0.8)], [(pauli(n, "Y", 2), 1.1)]])


def test_term_files_of_both_methods_are_identical(tmp_path):
    obs = {pauli(3, "Z", 0): 1.0, pauli(3, "X", 2): -0.5}
    circuit = small_circuit()
    p = PauliPropagator(n_threads=2)
    a, b, c = (str(tmp_path / name) for name in ("a.bin", "b.bin", "c.bin"))
    out = p.propagate(PauliTermSum(obs), circuit, a)
    p.expectation_value(PauliTermSum(obs), circuit, filename=b)
    assert Path(a).read_bytes() == Path(b).read_bytes()
    assert term_map(PauliTermSum.from_file(a)) == term_map(out)
    # A float32 run writes its coefficients widened exactly.
    out32 = p.propagate(PauliTermSum(obs, dtype="float32"), circuit, filename=c)
    assert out32.dtype == "float32"
    loaded = PauliTermSum.from_file(c)
    assert loaded.dtype == "float64" and term_map(loaded) == term_map(out32)
    assert all(float(np.float32(v)) == v for v in term_map(loaded).values())


def test_expectation_value_without_filename_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    PauliPropagator().expectation_value(PauliTermSum({pauli(3, "Z", 0): 1.0}), small_circuit())
    assert os.listdir(tmp_path) == []


def emptied(dtype, n=3):
    """An empty term sum that keeps its unit count (truncation rebuilds it empty)."""
    s = PauliTermSum({pauli(n, "Z", 0): 1.0}, dtype=dtype)
    s.truncate(TruncationPolicy(coeff_cutoff=2.0))
    assert len(s) == 0
    return s


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_empty_observable_runs(dtype):
    circuit = small_circuit()
    p = PauliPropagator()
    out = p.propagate(emptied(dtype), circuit)
    assert type(out) is PauliTermSum and len(out) == 0 and out.dtype == dtype
    r = p.expectation_value(emptied(dtype), circuit)
    assert r.expectation_value == 0.0 and r.n_terms == [0, 0, 0]


def test_empty_observable_converts_no_gate():
    # A new empty sum has no units at all; its gates are counted, never converted.
    circuit = small_circuit()
    assert PauliPropagator().expectation_value(PauliTermSum(), circuit).n_terms == [0, 0, 0]
    assert len(PauliPropagator().propagate(PauliTermSum(dtype="float32"), circuit)) == 0


def test_initial_state_forms():
    obs = PauliTermSum({pauli(3, "Z", 0): 1.0, pauli(3, "Z", 2): 0.25})
    circuit = small_circuit()
    p = PauliPropagator()
    base = p.expectation_value(obs, circuit).expectation_value
    assert p.expectation_value(obs, circuit, None).expectation_value == base
    assert p.expectation_value(obs, circuit, 0).expectation_value == base
    assert p.expectation_value(obs, circuit, initial_state=False).expectation_value == base
    with pytest.raises(OverflowError):
        p.expectation_value(obs, circuit, -1)
    with pytest.raises(AttributeError):
        p.expectation_value(obs, circuit, 1.0)


def test_observable_is_left_unchanged():
    terms = {pauli(3, "Z", 0): 1.0, pauli(3, "X", 1): 2.0}
    obs = PauliTermSum(terms)
    before = obs.items()
    PauliPropagator().propagate(obs, small_circuit())
    PauliPropagator().expectation_value(obs, small_circuit(), 3)
    assert obs.items() == before


# ---------------------------------------------------------------------------------------
# Failure order

class NoLayers:
    n_params = 0


def test_failure_order(tmp_path):
    obs = PauliTermSum({pauli(3, "Z", 0): 1.0})
    p = PauliPropagator()
    with pytest.raises(TypeError):
        p.propagate(obs)
    with pytest.raises(TypeError):
        p.expectation_value(obs, small_circuit(), None, None, None)
    with pytest.raises(TypeError) as info:
        p.propagate(MajoranaTermSum(), small_circuit(), filename=3)
    assert "'observable'" in str(info.value)
    with pytest.raises(TypeError) as info:
        p.expectation_value(obs, NoLayers(), initial_state=-1, filename=3)
    assert "'filename'" in str(info.value)
    with pytest.raises(OverflowError):
        p.expectation_value(obs, NoLayers(), initial_state=-1)
    with pytest.raises(AttributeError):
        p.expectation_value(obs, NoLayers())
    log = tmp_path / "log.jsonl"
    logged = PauliPropagator(logger=Logger(str(log)))
    with pytest.raises(AttributeError):
        logged.propagate(obs, NoLayers(), filename=str(tmp_path / "t.bin"))
    assert os.listdir(tmp_path) == []


def test_size_limits(tmp_path):
    p = PauliPropagator(n_threads=1)
    big = PauliTermSum({pauli(2049, "Z", 2048): 1.0})
    for method in (p.propagate, p.expectation_value):
        with pytest.raises(ValueError) as info:
            method(big, NoLayers())  # the circuit is never read
        assert str(info.value) == "quivex: 2049 qubits exceeds the engine's maximum of 2048"
    widest = PauliTermSum({pauli(2048, "Z", 2047): 1.0})
    circuit = numbered([[(pauli(2048, "X", 2047), 0.4)]])
    assert abs(p.expectation_value(widest, circuit).expectation_value - math.cos(0.4)) < 1e-12
    assert len(p.propagate(widest, circuit)) == 2


def test_refused_size_and_the_run_log(tmp_path):
    log = tmp_path / "log.jsonl"
    log.write_text("old\n")
    p = PauliPropagator(logger=Logger(str(log)), n_threads=2)
    big = PauliTermSum({pauli(2049, "Z", 0): 1.0})
    with pytest.raises(ValueError):
        p.expectation_value(big, NoLayers(), filename=str(tmp_path / "t.bin"))
    assert log.read_text() == "old\n"
    with pytest.raises(ValueError):
        p.propagate(big, NoLayers(), filename=str(tmp_path / "t.bin"))
    assert log.read_text() == (
        '{"event":"engine_phases","partitions":0,"scan_s":0.000000e0,"absorb_s":0.000000e0,'
        '"claims_s":0.000000e0,"scan_occupancy":0.0000,"absorb_occupancy":0.0000,"terms":0,'
        '"inline_positions":0,"overflow_rows":0,"overflow_share":0.0000,"visited":0,'
        '"emitted":0,"declined":0,"emitted_share":0.0000,"declined_share":0.0000,'
        '"exchange_hits":0,"exchange_hit_share":0.0000}\n'
    )
    assert sorted(os.listdir(tmp_path)) == ["log.jsonl"]


def test_unwritable_run_log_loses_the_result_and_writes_no_term_file(tmp_path):
    p = PauliPropagator(logger=Logger(str(tmp_path / "missing" / "log.jsonl")))
    obs = PauliTermSum({pauli(3, "Z", 0): 1.0})
    for method in (p.propagate, p.expectation_value):
        with pytest.raises(OSError) as info:
            method(obs, small_circuit(), filename=str(tmp_path / "t.bin"))
        assert str(info.value) == "No such file or directory (os error 2)"
        assert info.value.errno is None and info.value.filename is None
    assert os.listdir(tmp_path) == []


def test_unwritable_term_file(tmp_path):
    log = tmp_path / "log.jsonl"
    p = PauliPropagator(logger=Logger(str(log)))
    obs = PauliTermSum({pauli(3, "Z", 0): 1.0})
    with pytest.raises(OSError):
        p.propagate(obs, small_circuit(), filename=str(tmp_path / "missing" / "t.bin"))
    assert log.exists()


def test_generator_beyond_the_observable_is_refused(tmp_path):
    obs = PauliTermSum({pauli(3, "Z", 0): 1.0})
    circuit = numbered([[(pauli(3, "X", 0), 0.2)], [(pauli(5, "X", 4), 0.3), (pauli(3, "X", 1), 0.1)]])
    with pytest.raises(ValueError) as info:
        PauliPropagator().expectation_value(obs, circuit)
    # The gate is named by its place in the circuit.
    assert str(info.value) == "quivex: gate 0 of layer 1 acts on qubit 4, but the observable has 3 qubits"
    # Refused while the circuit is read, so no log is written.
    log = tmp_path / "log.jsonl"
    with pytest.raises(ValueError):
        PauliPropagator(logger=Logger(str(log))).propagate(obs, circuit)
    assert not log.exists()


# ---------------------------------------------------------------------------------------
# Progress bar


class FakeBar:
    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.updates = []
        self.postfixes = []
        self.closed = 0
        FakeBar.instances.append(self)

    def update(self, n):
        self.updates.append(n)

    def set_postfix(self, postfix, refresh=True):
        self.postfixes.append((dict(postfix), refresh))

    def refresh(self):
        pass

    def close(self):
        self.closed += 1


@pytest.fixture
def fake_tqdm(monkeypatch):
    package = types.ModuleType("tqdm")
    auto = types.ModuleType("tqdm.auto")
    auto.tqdm = FakeBar
    package.auto = auto
    monkeypatch.setitem(sys.modules, "tqdm", package)
    monkeypatch.setitem(sys.modules, "tqdm.auto", auto)
    FakeBar.instances = []
    return auto


def test_progress_bar_counts_every_gate(fake_tqdm):
    circuit = small_circuit()
    p = PauliPropagator(progress_bar=True, progress_every=2)
    p.expectation_value(PauliTermSum({pauli(3, "Z", 0): 1.0}), circuit)
    (bar,) = FakeBar.instances
    assert bar.kwargs == {"total": 3, "desc": "Propagating", "unit": "gate"}
    assert sum(bar.updates) == 3 and bar.closed == 1
    assert all(refresh is False and "terms" in pf for pf, refresh in bar.postfixes)
    # No bar asked for: nothing is created.
    PauliPropagator().propagate(PauliTermSum({pauli(3, "Z", 0): 1.0}), circuit)
    assert len(FakeBar.instances) == 1


def test_progress_bar_errors(fake_tqdm, tmp_path):
    class Broken:
        def __init__(self, **kwargs):
            raise RuntimeError("no bar")

    fake_tqdm.tqdm = Broken
    log = tmp_path / "log.jsonl"
    p = PauliPropagator(progress_bar=True, logger=Logger(str(log)))
    with pytest.raises(RuntimeError, match="no bar"):
        p.propagate(PauliTermSum({pauli(3, "Z", 0): 1.0}), small_circuit())
    assert not log.exists()

    # A failing noise callback still closes the bar.
    class BadNoise:
        def damping_factor_term(self, basis_kind, words, n_units, weight):
            raise ZeroDivisionError("noise")

    fake_tqdm.tqdm = FakeBar
    q = PauliPropagator(progress_bar=True, noise=BadNoise())
    with pytest.raises(ZeroDivisionError):
        q.propagate(PauliTermSum({pauli(3, "Z", 0): 1.0}), small_circuit())
    assert FakeBar.instances[-1].closed == 1


# ---------------------------------------------------------------------------------------
# Concurrency: a run releases the interpreter lock; its propagator stays held.


def test_second_thread_is_refused_while_a_run_holds_the_propagator(fake_tqdm):
    started, release = threading.Event(), threading.Event()

    class BlockingBar(FakeBar):
        def update(self, n):
            started.set()
            assert release.wait(30)
            super().update(n)

    fake_tqdm.tqdm = BlockingBar
    n = 4
    circuit = numbered([[(pauli(n, "X", q), 0.3) for q in range(n)]])
    obs = PauliTermSum({pauli(n, "Z", q): 1.0 for q in range(n)})
    p = PauliPropagator(progress_bar=True, n_threads=2)
    results = []
    worker = threading.Thread(target=lambda: results.append(p.expectation_value(obs, circuit)))
    worker.start()
    try:
        assert started.wait(30)
        for call in (
            lambda: p.propagate(obs, circuit),
            lambda: p.expectation_value(obs, circuit),
            lambda: p.set_noise(None),
            lambda: p.set_truncation(None),
        ):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == "Already borrowed"
        for name in ("noise", "truncators"):
            with pytest.raises(RuntimeError) as info:
                getattr(p, name)
            assert str(info.value) == "Already mutably borrowed"
        # The observable is shared by the run: it can be read, not changed.
        assert len(obs) == n
        with pytest.raises(RuntimeError) as info:
            obs.add(pauli(n, "Z", 0), 1.0)
        assert str(info.value) == "Already borrowed"
        # Another propagator runs at the same time on its own pool.
        other = PauliPropagator(n_threads=2).expectation_value(obs, circuit).expectation_value
        assert abs(other - n * math.cos(0.3)) < 1e-12
    finally:
        release.set()
        worker.join(30)
    assert not worker.is_alive()
    assert abs(results[0].expectation_value - n * math.cos(0.3)) < 1e-12
    assert p.truncators == []


def test_two_threads_racing_on_one_propagator_never_crash():
    rng = np.random.default_rng(11)
    circuit = random_pauli_circuit(rng, 8, n_layers=8, max_gates=12)
    obs = PauliTermSum(random_pauli_observable(rng, 8, 4))
    p = PauliPropagator(n_threads=2)
    want = p.expectation_value(obs, circuit).expectation_value
    outcomes = []

    def worker():
        for _ in range(20):
            try:
                outcomes.append(p.expectation_value(obs, circuit).expectation_value)
            except RuntimeError as e:
                outcomes.append(str(e))

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert len(outcomes) == 40
    assert all(o == want or o == "Already borrowed" for o in outcomes)
