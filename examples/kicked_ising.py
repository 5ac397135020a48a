"""Kicked Ising dynamics on a 127-qubit heavy-hex processor.

Twenty Trotter steps, each an X rotation RX(0.3) on every qubit followed by RZZ(-pi/2) on
every edge of the coupling map; the observable is Z on qubit 62, back-propagated with terms
of weight above 8 or with |coefficient| below 1e-5 dropped. The quarter-turn RZZ gates
are Clifford and cost almost nothing: they are folded into a frame instead of splitting
terms.

Run after installing the package:  python3 examples/kicked_ising.py
(A progress bar is drawn when tqdm is installed.)
"""

import importlib.util
import math
import time

from circuits import Circuit, pauli
from heavy_hex import heavy_hex_127
from quivex import CoefficientTruncator, PauliPropagator, PauliTermSum, WeightTruncator

N_QUBITS = 127
STEPS = 20


def kicked_ising(theta_h=0.3, theta_zz=-math.pi / 2, steps=STEPS):
    edges = heavy_hex_127()
    circuit = Circuit()
    for _ in range(steps):
        kicks = [(pauli(N_QUBITS, "X", q), theta_h) for q in range(N_QUBITS)]
        couplings = [(pauli(N_QUBITS, "ZZ", a, b), theta_zz) for a, b in edges]
        circuit.add_layer(kicks + couplings)
    return circuit


def main():
    propagator = PauliPropagator(
        truncation=[WeightTruncator(8), CoefficientTruncator(1e-5)],
        progress_bar=importlib.util.find_spec("tqdm") is not None,
    )
    observable = PauliTermSum({pauli(N_QUBITS, "Z", 62): 1.0})
    circuit = kicked_ising()

    start = time.perf_counter()
    result = propagator.expectation_value(observable, circuit)
    elapsed = time.perf_counter() - start

    print(f"<Z_62> after {STEPS} steps: {result.expectation_value:.6f}")
    print(f"final terms: {result.n_terms[-1]}")
    print(f"time: {elapsed:.2f} s")


if __name__ == "__main__":
    main()
