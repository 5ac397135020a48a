"""MajoranaPropagator: its doc strings, runs against Jordan-Wigner dense matrices, a
free-fermion circuit run both as Majorana and as Pauli, and its size refusals. The
configuration members are shared with PauliPropagator and tested there on both classes."""

import math

import numpy as np
import pytest

from circuits import (
    assert_terms_match,
    heisenberg,
    jordan_wigner,
    majorana_dense,
    numbered,
    pauli,
    random_majorana_circuit,
    random_majorana_observable,
    statevector_expectation,
)
from quivex._native_core import (
    Logger,
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaTermSum,
    PauliPropagator,
    PauliTermSum,
    TermBudget,
    TruncationPolicy,
    WeightTruncator,
)


def M(modes, n_modes):
    return MajoranaMonomial(sum(1 << m for m in modes), n_modes)


class NoLayers:
    n_params = 0


def test_majorana_docstrings():
    assert MajoranaPropagator.__doc__ == (
        "Back-propagates Majorana observables through quantum circuits in the Heisenberg picture.\n"
        "\n"
        "Arguments:\n"
        "    noise: Optional noise model (UniformNoiseModel, GateNoiseModel, or custom).\n"
        "    truncation: A list of truncators\n"
        "        (WeightTruncator, CoefficientTruncator, TermBudget), a single such\n"
        "        truncator, a legacy TruncationPolicy (decomposed), or None. The\n"
        "        symbolic-only FrequencyTruncator is rejected.\n"
        "    n_threads: Number of worker threads. Defaults to the system thread count.\n"
        "    logger: Optional Logger for verbose JSON Lines event logging.\n"
        "    pin_threads: Bind each worker to its own CPU.\n"
        "    progress_bar: Draw a tqdm bar over the gate loop.\n"
        "    progress_every: Gates between progress bar ticks. Defaults to 1.\n"
    )
    assert MajoranaPropagator.propagate.__doc__ == (
        "Back-propagate *circuit* through *observable*, returning the evolved term sum.\n"
        "\n"
        "Arguments:\n"
        "    observable: The Majorana observable to back-propagate.\n"
        "    circuit: A MajoranaCircuit whose rotations are applied in reverse.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."
    )
    assert MajoranaPropagator.expectation_value.__doc__ == (
        "Compute the expectation value of *observable* in the state prepared by *circuit*.\n"
        "\n"
        "Arguments:\n"
        "    observable: The Majorana observable.\n"
        "    circuit: A MajoranaCircuit applied to the reference state.\n"
        "    initial_state: Fock state as a bitstring integer.\n"
        "    filename: If given, save the final terms to a gzip-compressed binary file at this path."
    )
    assert MajoranaPropagator.set_noise.__doc__ is None
    assert MajoranaPropagator.set_noise.__text_signature__ == "($self, noise=None)"
    assert MajoranaPropagator.set_truncation.__doc__ == (
        "Replace the truncation pipeline (accepts the same forms as the\n"
        "constructor's `truncation`)."
    )
    assert MajoranaPropagator.noise.__doc__ == ""
    assert MajoranaPropagator.truncators.__doc__ == (
        "The active truncation pipeline as a list of truncator objects."
    )


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("n_threads", [1, 2, 4])
def test_expectation_value_matches_jordan_wigner(seed, n_threads):
    rng = np.random.default_rng(seed)
    n_modes = [4, 6, 8][seed % 3]
    dim = 2 ** (n_modes // 2)
    circuit = random_majorana_circuit(rng, n_modes, n_layers=4, max_gates=7)
    obs = random_majorana_observable(rng, n_modes, 3)
    state = int(rng.integers(0, dim))
    p = MajoranaPropagator(n_threads=n_threads)
    for initial_state in [None, state]:
        want = statevector_expectation(obs.items(), circuit, majorana_dense, dim, initial_state or 0)
        got = p.expectation_value(MajoranaTermSum(obs), circuit, initial_state)
        assert abs(got.expectation_value - want) < 1e-12
        f32 = p.expectation_value(MajoranaTermSum(obs, dtype="float32"), circuit, initial_state)
        assert abs(f32.expectation_value - want) < 1e-5


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("dtype, tol", [("float64", 1e-12), ("float32", 1e-5)])
def test_propagate_matches_the_dense_heisenberg_operator(seed, dtype, tol):
    rng = np.random.default_rng(50 + seed)
    n_modes = [2, 4, 6, 8][seed]
    circuit = random_majorana_circuit(rng, n_modes, n_layers=3, max_gates=6)
    obs = random_majorana_observable(rng, n_modes, 4)
    want = heisenberg(obs.items(), circuit, majorana_dense, 2 ** (n_modes // 2))
    out = MajoranaPropagator(n_threads=2).propagate(MajoranaTermSum(obs, dtype=dtype), circuit)
    assert type(out) is MajoranaTermSum and out.dtype == dtype
    assert_terms_match(out.items(), want, majorana_dense, tol)
    assert all(t.n_modes == n_modes for t, _ in out.items())


def free_fermion_circuit(rng, n_sites, n_layers):
    """Quadratic generators i g_a g_b: hopping and pairing between random modes."""
    n_modes = 2 * n_sites
    layers = []
    for _ in range(n_layers):
        layer = []
        for _ in range(n_sites):
            a, b = rng.choice(n_modes, size=2, replace=False)
            layer.append((M([int(a), int(b)], n_modes), float(rng.uniform(-math.pi, math.pi))))
        layers.append(layer)
    return layers


@pytest.mark.parametrize("n_sites, n_threads", [(3, 1), (6, 2), (10, 4)])
def test_free_fermion_circuit_agrees_as_pauli_and_as_majorana(n_sites, n_threads):
    rng = np.random.default_rng(n_sites)
    layers = free_fermion_circuit(rng, n_sites, 4)
    n_modes = 2 * n_sites
    obs = {M([2 * k, 2 * k + 1], n_modes): float(rng.normal()) for k in range(n_sites)}
    obs[M([0, 3], n_modes)] = 0.5
    # The same circuit and observable under Jordan-Wigner: a generator s P turns into P with
    # the angle times s, a term c m into c s P.
    pauli_layers = []
    for layer in layers:
        row = []
        for gen, angle in layer:
            string, sign = jordan_wigner(gen)
            row.append((string, sign * angle))
        pauli_layers.append(row)
    pauli_obs = {}
    for m, c in obs.items():
        string, sign = jordan_wigner(m)
        pauli_obs[string] = sign * c
    state = int(rng.integers(0, 2**n_sites))
    as_majorana = MajoranaPropagator(n_threads=n_threads).expectation_value(
        MajoranaTermSum(obs), numbered(layers), state)
    as_pauli = PauliPropagator(n_threads=n_threads).expectation_value(
        PauliTermSum(pauli_obs), numbered(pauli_layers), state)
    assert abs(as_majorana.expectation_value - as_pauli.expectation_value) < 1e-12
    if n_sites <= 6:
        want = statevector_expectation(obs.items(), numbered(layers), majorana_dense,
                                       2**n_sites, state)
        assert abs(as_majorana.expectation_value - want) < 1e-12


def interacting_chain(n_sites, steps, quarter):
    """Hopping g_{2k+1} g_{2k+2} at 0.8 on every bond, then the four modes of every bond
    (Z Z under Jordan-Wigner) rotated by `quarter`, `steps` times."""
    n_modes = 2 * n_sites
    layers = []
    for _ in range(steps):
        hops = [(M([2 * k + 1, 2 * k + 2], n_modes), 0.8) for k in range(n_sites - 1)]
        bonds = [(M([2 * k, 2 * k + 1, 2 * k + 2, 2 * k + 3], n_modes), quarter)
                 for k in range(n_sites - 1)]
        layers.append(hops + bonds)
    return numbered(layers)


def term_map(sum_):
    return {t.modes: c for t, c in sum_.items()}


@pytest.mark.parametrize("floor", [2, 5, 20, 50, 200])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_quarter_turns_under_a_term_floor_act_as_the_nearby_angle(floor, n_threads):
    # As for Pauli strings: a quarter turn that moves modes off their site is never folded
    # under a weight cutoff, below the term floor included.
    n_sites, max_weight = 6, 3
    obs = MajoranaTermSum({M([4, 5], 2 * n_sites): 1.0})
    p = MajoranaPropagator(truncation=[WeightTruncator(max_weight), TermBudget(min_terms=floor)],
                           n_threads=n_threads)
    circuit = interacting_chain(n_sites, 4, -math.pi / 2)
    exact = p.propagate(obs, circuit)
    a = term_map(exact)
    b = term_map(p.propagate(obs, interacting_chain(n_sites, 4, -math.pi / 2 + 1e-7)))
    for k in a.keys() | b.keys():
        assert abs(a.get(k, 0.0) - b.get(k, 0.0)) < 1e-6, (k, a.get(k), b.get(k))
    # The cutoff did bite: the untruncated run holds more of the heavy terms' weight.
    full = MajoranaPropagator(n_threads=n_threads).propagate(obs, circuit)
    def heavy(s):
        return sum(c * c for t, c in s.items() if t.weight > max_weight)
    assert heavy(exact) < heavy(full) - 1e-3


def test_size_limits_and_odd_mode_counts(tmp_path):
    p = MajoranaPropagator(n_threads=1)
    for n_modes, text in [
        (4098, "quivex: 4098 modes exceeds the engine's maximum of 4096"),
        (7, "quivex: 7 modes is odd; a Majorana observable needs an even mode count"),
    ]:
        obs = MajoranaTermSum({M([0, 1], n_modes): 1.0})
        for method in (p.propagate, p.expectation_value):
            with pytest.raises(ValueError) as info:
                method(obs, NoLayers())
            assert str(info.value) == text
    # A refused size still rewrites the log of `propagate` (and only of `propagate`).
    log = tmp_path / "log.jsonl"
    logged = MajoranaPropagator(logger=Logger(str(log)))
    odd = MajoranaTermSum({M([0, 1], 7): 1.0})
    with pytest.raises(ValueError):
        logged.expectation_value(odd, NoLayers())
    assert not log.exists()
    with pytest.raises(ValueError):
        logged.propagate(odd, NoLayers())
    assert log.read_text().startswith('{"event":"engine_phases","partitions":0,')

    widest = MajoranaTermSum({M([4094, 4095], 4096): 1.0})
    circuit = numbered([[(M([4093, 4094], 4096), 0.4)]])
    assert len(p.propagate(widest, circuit)) == 2
    value = p.expectation_value(widest, circuit, initial_state=1 << 2047).expectation_value
    assert abs(abs(value) - math.cos(0.4)) < 1e-12


def test_wrong_classes_are_refused():
    obs = MajoranaTermSum({M([0, 1], 4): 1.0})
    with pytest.raises(TypeError) as info:
        MajoranaPropagator().propagate(PauliTermSum(), numbered([]))
    assert "'observable'" in str(info.value)
    with pytest.raises(TypeError, match="MajoranaMonomial"):
        MajoranaPropagator().propagate(obs, numbered([[(pauli(2, "X", 0), 0.2)]]))


def test_generator_mode_beyond_the_observable_is_refused():
    obs = MajoranaTermSum({M([0, 1], 4): 1.0})
    circuit = numbered([[(M([1, 5], 6), 0.3)]])
    with pytest.raises(ValueError) as info:
        MajoranaPropagator().propagate(obs, circuit)
    assert "5" in str(info.value) and "4" in str(info.value)


def test_empty_observable_keeps_class_and_dtype():
    obs = MajoranaTermSum({M([0, 1], 4): 1.0}, dtype="float32")
    obs.truncate(TruncationPolicy(coeff_cutoff=2.0))  # empty, still of 4 modes
    circuit = numbered([[(M([0, 1], 4), 0.1), (M([1, 2], 4), 0.2)]])
    out = MajoranaPropagator().propagate(obs, circuit)
    assert type(out) is MajoranaTermSum and len(out) == 0 and out.dtype == "float32"
    r = MajoranaPropagator().expectation_value(obs, circuit)
    assert r.expectation_value == 0.0 and r.n_terms == [0, 0]
