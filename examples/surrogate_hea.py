"""A surrogate model of a hardware-efficient ansatz: build once, evaluate many parameter sets.

The circuit is a 2x4 grid of qubits and three layers, each an RX, an RZ and an RX rotation
on every qubit followed by an RYY rotation on every bond of the grid; every rotation has a
parameter of its own (102 in all). The observable Z on qubit 2 is back-propagated once,
without truncation, with symbolic coefficients (trigonometric polynomials in the
parameters) and compiled into a model that evaluates <Z_2> for any parameter vector without
the circuit. A batch of 1000 random parameter sets is evaluated at once, and one of them is
checked against a direct numeric `expectation_value` with the same angles: the two agree to
rounding. Exact models grow quickly with the circuit; larger ones need truncation (for
instance a FrequencyTruncator and a WeightTruncator), which the numeric run does not share.

Run after installing the package:  python3 examples/surrogate_hea.py
"""

import time

import numpy as np

from circuits import Circuit, grid_edges, pauli
from quivex import PauliPropagator, PauliSurrogatePropagator, PauliTermSum

ROWS, COLS = 2, 4
N_QUBITS = ROWS * COLS
LAYERS = 3
OBSERVED = 2
BONDS = grid_edges(ROWS, COLS)


def n_params():
    return LAYERS * (3 * N_QUBITS + len(BONDS))


def hardware_efficient(angles):
    """The ansatz with the given angles; gate k carries parameter k, in circuit order."""
    angles = iter(angles)
    circuit = Circuit()
    for _ in range(LAYERS):
        rotations = []
        for letter in "XZX":
            rotations += [(pauli(N_QUBITS, letter, q), next(angles)) for q in range(N_QUBITS)]
        rotations += [(pauli(N_QUBITS, "YY", a, b), next(angles)) for a, b in BONDS]
        circuit.add_layer(rotations)
    return circuit


def main():
    observable = PauliTermSum({pauli(N_QUBITS, "Z", OBSERVED): 1.0})

    # The surrogate reads each gate's parameter index; the angles it is built with play no part.
    start = time.perf_counter()
    model = PauliSurrogatePropagator().build(observable, hardware_efficient(np.zeros(n_params())))
    print(f"build: {time.perf_counter() - start:.2f} s, {model.n_terms} terms, {model.n_params} parameters")

    rng = np.random.default_rng(7)
    thetas = rng.uniform(-np.pi, np.pi, size=(1000, model.n_params))
    start = time.perf_counter()
    values = model.evaluate_batch(thetas.tolist())
    batch_seconds = time.perf_counter() - start
    print(f"1000 evaluations: {batch_seconds:.3f} s; "
          f"<Z_{OBSERVED}> ranges over [{min(values):.4f}, {max(values):.4f}]")

    start = time.perf_counter()
    direct = PauliPropagator().expectation_value(observable, hardware_efficient(thetas[0])).expectation_value
    direct_seconds = time.perf_counter() - start
    print(f"one direct expectation_value: {direct_seconds:.3f} s, "
          f"{direct_seconds / (batch_seconds / 1000):.0f} times one evaluation of the model")
    print(f"first set: surrogate {values[0]:.12f}, direct {direct:.12f}, "
          f"difference {abs(values[0] - direct):.1e}")


if __name__ == "__main__":
    main()
