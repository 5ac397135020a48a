"""Small circuit classes for quivex's propagators.

A propagator reads a circuit by attribute only: `layers`, a list of layers that are lists
of gates, and `n_params`. Each gate is a rotation exp(-i angle/2 G) about its `generator`
G (a PauliString, or a MajoranaMonomial for the Majorana propagator), with its `angle` in
radians, the `param_index` of its circuit parameter and an optional `qiskit_gate_idx`
that the run log reports.
"""

from dataclasses import dataclass
from typing import Optional

from quivex import PauliString


@dataclass
class Rotation:
    generator: object
    angle: float
    param_index: Optional[int] = None
    qiskit_gate_idx: Optional[int] = None


class Circuit:
    """Layers of rotations, applied first layer first; every gate gets its own parameter."""

    def __init__(self):
        self.layers = []
        self.n_params = 0

    def add_layer(self, rotations):
        """Appends a layer of (generator, angle) pairs."""
        layer = []
        for generator, angle in rotations:
            layer.append(Rotation(generator, angle, self.n_params, self.n_params))
            self.n_params += 1
        self.layers.append(layer)
        return self


def pauli(n_qubits, letters, *qubits):
    """The Pauli string with letters[i] ("X", "Y" or "Z") on qubits[i], e.g. pauli(5, "ZZ", 0, 3)."""
    if len(letters) != len(qubits):
        raise ValueError("one letter per qubit")
    x = z = 0
    for letter, q in zip(letters, qubits):
        if letter in "XY":
            x |= 1 << q
        if letter in "YZ":
            z |= 1 << q
    return PauliString(x=x, z=z, n_qubits=n_qubits)


def grid_edges(rows, cols):
    """The nearest-neighbour bonds (a, b) of a rows x cols open grid, qubit r * cols + c."""
    edges = []
    for r in range(rows):
        for c in range(cols):
            q = r * cols + c
            if c + 1 < cols:
                edges.append((q, q + 1))
            if r + 1 < rows:
                edges.append((q, q + cols))
    return edges
