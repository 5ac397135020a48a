"""The JSON Lines run log that a propagator with a Logger rewrites after every run, parsed
line by line with json and checked field by field against the run."""

import json
import math
import os
import re

import pytest

from circuits import Circuit, Gate, numbered, pauli
from quivex._native_core import (
    CoefficientTruncator,
    Logger,
    PauliPropagator,
    PauliTermSum,
    WeightTruncator,
)

GATE_KEYS = ["event", "gate_idx", "layer_idx", "qiskit_gate_idx", "map_terms", "outbox_terms",
             "avg_ms_per_gate"]
TRUNCATION_KEYS = ["event", "gate_idx", "layer_idx", "qiskit_gate_idx", "trigger",
                   "truncation_model", "terms_before", "terms_after", "terms_discarded",
                   "discarded_coeff_l1", "discarded_coeff_max", "weight_cutoff", "coeff_cutoff",
                   "elapsed_ms"]
PHASE_KEYS = ["event", "partitions", "scan_s", "absorb_s", "claims_s", "scan_occupancy",
              "absorb_occupancy", "terms", "inline_positions", "overflow_rows", "overflow_share",
              "visited", "emitted", "declined", "emitted_share", "declined_share", "exchange_hits",
              "exchange_hit_share"]
E3 = r"-?\d\.\d{3}e-?\d+"
E6 = r"-?\d\.\d{6}e-?\d+"
F4 = r"-?\d+\.\d{4}"


def strict_json(line):
    """json.loads without its NaN and Infinity extensions, which JSON does not have."""
    def refuse(name):
        raise ValueError(f"not JSON: {name}")
    return json.loads(line, parse_constant=refuse)


def read_log(path):
    text = path.read_text()
    assert text.endswith("\n") and text.isascii() and " " not in text
    lines = text.splitlines()
    return lines, [strict_json(line) for line in lines]


def raw_field(line, key):
    return re.search(f'"{key}":([^,}}]*)', line).group(1)


class NoIndex:
    def __init__(self, generator, angle):
        self.generator = generator
        self.angle = angle


def logged_circuit(n=3):
    # Circuit order: X0 (index 10), ZZ01 (no index attribute), an empty layer, Y2 (index 12),
    # a folded quarter turn X1 (index None).
    return Circuit([
        [Gate(pauli(n, "X", 0), 0.3, 0, 10), NoIndex(pauli(n, "ZZ", 0, 1), 0.8)],
        [],
        [Gate(pauli(n, "Y", 2), 1.1, 2, 12), Gate(pauli(n, "X", 1), math.pi / 2, 3, None)],
    ])


def test_every_field_of_every_line(tmp_path):
    log = tmp_path / "run.jsonl"
    truncation = [WeightTruncator(3), CoefficientTruncator(1e-6)]
    p = PauliPropagator(logger=Logger(str(log)), truncation=truncation, n_threads=2)
    obs = PauliTermSum({pauli(3, "Z", 0): 1.0, pauli(3, "Z", 1): 0.5})
    result = p.expectation_value(obs, logged_circuit())
    lines, events = read_log(log)
    assert len(events) == 2 * 4 + 1
    # Processing order: last layer first, last gate first.
    expected = [(0, 0, None), (1, 0, 12), (2, 2, None), (3, 2, 10)]
    terms_before = len(obs)
    for k, (gate_idx, layer_idx, qiskit) in enumerate(expected):
        gate, trunc = events[2 * k], events[2 * k + 1]
        assert list(gate) == GATE_KEYS and list(trunc) == TRUNCATION_KEYS
        assert gate["event"] == "gate" and trunc["event"] == "truncation"
        for e in (gate, trunc):
            assert (e["gate_idx"], e["layer_idx"], e["qiskit_gate_idx"]) == (gate_idx, layer_idx, qiskit)
        assert gate["map_terms"] == trunc["terms_after"] == result.n_terms[k]
        assert gate["outbox_terms"] == 0
        assert trunc["trigger"] == "emit" and trunc["truncation_model"] == "emit_gate"
        assert trunc["terms_before"] == terms_before  # no noise: nothing happens between gates
        terms_before = trunc["terms_after"]
        assert isinstance(trunc["terms_discarded"], int) and trunc["terms_discarded"] >= 0
        assert raw_field(lines[2 * k + 1], "discarded_coeff_l1") == "0.0e0"
        assert raw_field(lines[2 * k + 1], "discarded_coeff_max") == "0.0e0"
        assert trunc["weight_cutoff"] == 3
        assert raw_field(lines[2 * k + 1], "coeff_cutoff") == "1.000000e-6"
        ms = raw_field(lines[2 * k], "avg_ms_per_gate")
        assert re.fullmatch(E3, ms) and raw_field(lines[2 * k + 1], "elapsed_ms") == ms
        assert 0 <= gate["avg_ms_per_gate"] < 1e4
    # The quarter turn is folded: no term changes and nothing is declined.
    assert events[1]["terms_before"] == events[1]["terms_after"]
    assert events[1]["terms_discarded"] == 0

    phases = events[-1]
    assert list(phases) == PHASE_KEYS and phases["event"] == "engine_phases"
    assert phases["partitions"] == 2
    final = p.propagate(obs, logged_circuit())
    assert phases["terms"] == len(final) == result.n_terms[-1]
    for key in ("scan_s", "absorb_s", "claims_s"):
        assert re.fullmatch(E6, raw_field(lines[-1], key)) and phases[key] >= 0
    for key in ("scan_occupancy", "absorb_occupancy", "overflow_share", "emitted_share",
                "declined_share", "exchange_hit_share"):
        assert re.fullmatch(F4, raw_field(lines[-1], key))
    assert phases["emitted_share"] == round(phases["emitted"] / max(phases["visited"], 1), 4)
    assert phases["declined_share"] == round(phases["declined"] / max(phases["visited"], 1), 4)
    assert phases["overflow_share"] == round(phases["overflow_rows"] / max(phases["terms"], 1), 4)
    assert phases["exchange_hit_share"] == round(phases["exchange_hits"] / max(phases["emitted"], 1), 4)
    assert phases["visited"] > 0 and phases["inline_positions"] > 0


@pytest.mark.parametrize("log_every, logged", [(0, list(range(7))), (1, list(range(7))), (3, [0, 3, 6])])
def test_log_every_selects_gate_records(tmp_path, log_every, logged):
    log = tmp_path / "run.jsonl"
    p = PauliPropagator(logger=Logger(str(log), log_every))
    circuit = numbered([[(pauli(4, "X", q % 4), 0.1 * (q + 1)) for q in range(7)]])
    p.propagate(PauliTermSum({pauli(4, "Z", 0): 1.0}), circuit)
    _, events = read_log(log)
    assert [e["gate_idx"] for e in events[:-1:2]] == logged
    assert [e["event"] for e in events] == ["gate", "truncation"] * len(logged) + ["engine_phases"]


def test_no_truncators_and_no_gates(tmp_path):
    log = tmp_path / "run.jsonl"
    p = PauliPropagator(logger=Logger(str(log)), n_threads=1)
    obs = PauliTermSum({pauli(2, "Z", 0): 1.0})
    p.propagate(obs, numbered([[(pauli(2, "X", 0), 0.2)]]))
    lines, events = read_log(log)
    assert events[1]["weight_cutoff"] is None
    assert raw_field(lines[1], "coeff_cutoff") == "0.000000e0"
    # The file holds the last run only; a circuit without gates leaves the phases line alone.
    p.expectation_value(obs, Circuit([[], []]))
    _, events = read_log(log)
    assert [e["event"] for e in events] == ["engine_phases"]
    assert events[0]["partitions"] == 1 and events[0]["terms"] == 1 and events[0]["visited"] == 0
    assert events[0]["emitted_share"] == 0.0 and events[0]["declined_share"] == 0.0


@pytest.mark.parametrize("cutoff", [math.inf, -math.inf, math.nan])
def test_a_non_finite_coefficient_cutoff_keeps_every_line_json(tmp_path, cutoff):
    log = tmp_path / "run.jsonl"
    p = PauliPropagator(logger=Logger(str(log)), truncation=CoefficientTruncator(cutoff), n_threads=1)
    p.propagate(PauliTermSum({pauli(2, "Z", 0): 1.0}), numbered([[(pauli(2, "X", 0), 0.2)]]))
    lines, events = read_log(log)
    assert [e["event"] for e in events] == ["gate", "truncation", "engine_phases"]
    assert raw_field(lines[1], "coeff_cutoff") == "null"


def test_default_pool_size_shows_as_partitions(tmp_path):
    log = tmp_path / "run.jsonl"
    PauliPropagator(logger=Logger(str(log)), n_threads=0).propagate(
        PauliTermSum({pauli(2, "Z", 0): 1.0}), Circuit([]))
    _, events = read_log(log)
    assert events[0]["partitions"] == len(os.sched_getaffinity(0))


def test_without_logger_no_file_is_touched(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    PauliPropagator().propagate(PauliTermSum({pauli(2, "Z", 0): 1.0}), numbered([[(pauli(2, "X", 0), 0.2)]]))
    assert os.listdir(tmp_path) == []


def test_log_in_a_missing_directory(tmp_path):
    p = PauliPropagator(logger=Logger(str(tmp_path / "no" / "run.jsonl")))
    with pytest.raises(OSError) as info:
        p.expectation_value(PauliTermSum({pauli(2, "Z", 0): 1.0}), Circuit([]))
    assert str(info.value) == "No such file or directory (os error 2)"
    assert info.value.errno is None and info.value.strerror is None
