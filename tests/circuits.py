"""Circuits for the propagator tests, and their dense references.

The propagators read a circuit by attribute only (`layers`, `n_params`; gates with
`generator`, `angle`, `param_index`, `qiskit_gate_idx`); the classes here have exactly
those. A gate is the rotation exp(-i angle/2 G) about its generator G, layers are applied
first to last, and the propagators back-propagate an observable O to U^dagger O U.
"""

import math

import numpy as np

from dense import I2, X, Y, Z, majorana_factors, majorana_matrix, pauli_matrix
from quivex import MajoranaMonomial, PauliString


class Gate:
    def __init__(self, generator, angle, param_index=None, qiskit_gate_idx=None):
        self.generator = generator
        self.angle = angle
        self.param_index = param_index
        self.qiskit_gate_idx = qiskit_gate_idx


class Circuit:
    def __init__(self, layers=(), n_params=None):
        self.layers = [list(layer) for layer in layers]
        self.n_params = sum(len(layer) for layer in self.layers) if n_params is None else n_params

    def gates(self):
        return [g for layer in self.layers for g in layer]


def numbered(layers):
    """A circuit whose gates carry their position in circuit order as index and parameter."""
    out, k = [], 0
    for layer in layers:
        row = []
        for generator, angle in layer:
            row.append(Gate(generator, angle, k, k))
            k += 1
        out.append(row)
    return Circuit(out)


def pauli(n_qubits, letters, *qubits):
    """The Pauli string with letters[i] ("X", "Y" or "Z") on qubits[i]."""
    x = z = 0
    for letter, q in zip(letters, qubits, strict=True):
        x |= (letter in "XY") << q
        z |= (letter in "YZ") << q
    return PauliString(x=x, z=z, n_qubits=n_qubits)


# ---------------------------------------------------------------------------------------
# Random circuits

def random_angle(rng):
    """30% quarter turns, some exact 0 and pi, otherwise any angle."""
    r = rng.random()
    if r < 0.3:
        return float(rng.choice([math.pi / 2, -math.pi / 2, 3 * math.pi / 2]))
    if r < 0.4:
        return float(rng.choice([0.0, math.pi, -math.pi]))
    return float(rng.uniform(-math.pi, math.pi))


def random_layers(rng, n_layers, max_gates, generator):
    """Layers of 0..max_gates gates (empty layers included) as (generator, angle) pairs."""
    return [
        [(generator(), random_angle(rng)) for _ in range(int(rng.integers(0, max_gates + 1)))]
        for _ in range(n_layers)
    ]


def random_pauli_generator(rng, n_qubits, max_support=3):
    k = int(rng.integers(1, min(max_support, n_qubits) + 1))
    qubits = rng.choice(n_qubits, size=k, replace=False)
    letters = "".join(rng.choice(list("XYZ"), size=k))
    return pauli(n_qubits, letters, *map(int, qubits))


def random_monomial(rng, n_modes, max_modes=4):
    k = int(rng.integers(1, min(max_modes, n_modes) + 1))
    modes = rng.choice(n_modes, size=k, replace=False)
    return MajoranaMonomial(sum(1 << int(m) for m in modes), n_modes)


def random_pauli_circuit(rng, n_qubits, n_layers=4, max_gates=6):
    return numbered(random_layers(rng, n_layers, max_gates,
                                  lambda: random_pauli_generator(rng, n_qubits)))


def random_majorana_circuit(rng, n_modes, n_layers=4, max_gates=6):
    return numbered(random_layers(rng, n_layers, max_gates,
                                  lambda: random_monomial(rng, n_modes)))


def random_pauli_observable(rng, n_qubits, n_terms):
    return {random_pauli_generator(rng, n_qubits, n_qubits): float(rng.normal())
            for _ in range(n_terms)}


def random_majorana_observable(rng, n_modes, n_terms):
    return {random_monomial(rng, n_modes, n_modes): float(rng.normal()) for _ in range(n_terms)}


# ---------------------------------------------------------------------------------------
# Dense references. Pauli terms act on n qubits, Majorana ones on n_modes / 2 sites.

def pauli_dense(p):
    return pauli_matrix(p.x, p.z, p.n_qubits)


def majorana_dense(m):
    return majorana_matrix(m.modes, m.n_modes // 2)


def dense_sum(terms, dense):
    """The matrix of a term sum given as (term, coefficient) pairs."""
    terms = list(terms)
    return sum(c * dense(t) for t, c in terms)


def circuit_unitary(circuit, dense, dim):
    u = np.eye(dim, dtype=complex)
    for gate in circuit.gates():
        g = dense(gate.generator)
        t = gate.angle / 2
        u = (math.cos(t) * np.eye(dim) - 1j * math.sin(t) * g) @ u
    return u


def heisenberg(observable_terms, circuit, dense, dim):
    """U^dagger O U for the circuit's unitary U."""
    u = circuit_unitary(circuit, dense, dim)
    return u.conj().T @ dense_sum(observable_terms, dense) @ u


def basis_state_value(matrix, state):
    return matrix[state, state].real


def statevector_expectation(observable_terms, circuit, dense, dim, state=0):
    """<state| U^dagger O U |state> by evolving the state vector gate by gate."""
    psi = np.zeros(dim, dtype=complex)
    psi[state] = 1.0
    for gate in circuit.gates():
        t = gate.angle / 2
        psi = math.cos(t) * psi - 1j * math.sin(t) * (dense(gate.generator) @ psi)
    o = dense_sum(observable_terms, dense)
    return float(np.vdot(psi, o @ psi).real)


def coefficient_in(matrix, term, dense):
    """The coefficient of a Hermitian unitary basis term in `matrix`: Tr(T M) / dim."""
    t = dense(term)
    return complex(np.trace(t @ matrix)) / matrix.shape[0]


def assert_terms_match(result_terms, matrix, dense, tol):
    """Every returned term carries its coefficient in `matrix`, and together they hold all of
    it (the squared norms agree), so nothing is missing or extra."""
    norm = 0.0
    for t, c in result_terms:
        want = coefficient_in(matrix, t, dense)
        assert abs(want.imag) < tol and abs(c - want.real) < tol, (t, c, want)
        norm += c * c
    dim = matrix.shape[0]
    total = float(np.trace(matrix.conj().T @ matrix).real) / dim
    assert abs(norm - total) < tol * max(1.0, total), (norm, total)


# ---------------------------------------------------------------------------------------
# Jordan-Wigner: a Majorana monomial as a signed Pauli string on the same sites

_LETTER = {0: (0, 0), 1: (1, 0), 2: (1, 1), 3: (0, 1)}  # I, X, Y, Z as (x, z)


def jordan_wigner(m):
    """(PauliString, sign) with majorana_dense(m) == sign * pauli_dense(string)."""
    n_sites = m.n_modes // 2
    scalar, sites = majorana_factors(m.modes, n_sites)
    x = z = 0
    for k, f in enumerate(sites):
        for letter, p in enumerate((I2, X, Y, Z)):
            phase = np.trace(p @ f) / 2
            if abs(phase) > 0.5:
                scalar *= phase
                bx, bz = _LETTER[letter]
                x |= bx << k
                z |= bz << k
                break
    sign = float(np.real_if_close(scalar))
    assert abs(abs(sign) - 1) < 1e-12, scalar
    return PauliString(x=x, z=z, n_qubits=n_sites), sign
