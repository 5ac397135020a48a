"""Kicked Ising dynamics on a 127-qubit heavy-hex processor.

Twenty Trotter steps, each an X rotation RX(0.3) on every qubit followed by RZZ(-pi/2) on
every edge of the coupling map; the observable is Z on qubit 62. It is back-propagated under
a weight cutoff of 8 and a coefficient cutoff of 1e-5: no child of weight above 8 is made,
and no new child below 1e-5. A parent keeps its cos branch however small it is, and with no
noise no truncation pass runs between layers.

The quarter-turn RZZ gates are Clifford, but they are not folded into a frame here: a fold
changes the weights of the terms it maps (X on one end of the edge becomes Y Z on both), so
the weight cutoff would judge the stored terms instead of the true ones. They run as
ordinary rotations: each term they touch moves whole (sin = 1) to its product with the
generator and leaves behind a parent scaled by cos(pi/2), about 6e-17. Those near-zero
parents stay stored rows; they make up most of the rows below the coefficient cutoff
printed at the end. No final term lies above the weight cutoff.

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
MAX_WEIGHT = 8
MIN_COEFF = 1e-5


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
        truncation=[WeightTruncator(MAX_WEIGHT), CoefficientTruncator(MIN_COEFF)],
        progress_bar=importlib.util.find_spec("tqdm") is not None,
    )
    observable = PauliTermSum({pauli(N_QUBITS, "Z", 62): 1.0})
    circuit = kicked_ising()

    start = time.perf_counter()
    terms = propagator.propagate(observable, circuit).items()
    elapsed = time.perf_counter() - start

    # In |0...0> a Pauli string is 1 when it has no X or Y, else 0.
    value = sum(c for p, c in terms if p.x == 0)
    print(f"<Z_62> after {STEPS} steps: {value:.6f}")
    print(f"final terms: {len(terms)}")
    print(f"  above weight {MAX_WEIGHT}: {sum(p.weight > MAX_WEIGHT for p, _ in terms)}")
    print(f"  below |c| {MIN_COEFF:g}: {sum(abs(c) < MIN_COEFF for _, c in terms)}")
    print(f"time: {elapsed:.2f} s")


if __name__ == "__main__":
    main()
