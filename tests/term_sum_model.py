"""A plain Python model of a term sum, to hold PauliTermSum and MajoranaTermSum against.

Rows are a dict in first-insertion order; float32 sums step with NumPy float32 arithmetic.
The model also replays the growth rule of the sparse key lists, so it predicts
`sparse_key_bytes` exactly.
"""

import math
from dataclasses import dataclass

import numpy as np

from quivex._native_core import (
    MajoranaMonomial,
    MajoranaTermSum,
    PauliString,
    PauliTermSum,
)


def stride_words(n):
    m = 1 if n < 2 else 1 << (n - 1).bit_length()
    return (m + 63) // 64


def prefix_parity(modes, n_modes):
    """The inclusive prefix parity of half-occupied sites below n_modes // 2."""
    p, parity = 0, 0
    for k in range(n_modes // 2):
        parity ^= ((modes >> (2 * k)) ^ (modes >> (2 * k + 1))) & 1
        p |= parity << k
    return p


@dataclass(frozen=True)
class Algebra:
    name: str
    cls: type

    def key(self, term):
        return (term.x, term.z) if self.name == "pauli" else term.modes

    def units(self, term):
        return term.n_qubits if self.name == "pauli" else term.n_modes

    def extent(self, term):
        """Highest set unit plus one."""
        if self.name == "pauli":
            return max(term.x.bit_length(), term.z.bit_length())
        return term.modes.bit_length()

    def positions(self, key, n):
        """Set bits of the two planes of a key stored in a sum of n units (the Majorana
        parity plane runs over the sum's sites, whatever the term's own mode count)."""
        if self.name == "pauli":
            return key[0].bit_count() + key[1].bit_count()
        return key.bit_count() + prefix_parity(key, n).bit_count()

    def weight(self, key, n):
        if self.name == "pauli":
            return (key[0] | key[1]).bit_count()
        return MajoranaMonomial(key, n).weight

    def make(self, key, n):
        return PauliString(key[0], key[1], n) if self.name == "pauli" else MajoranaMonomial(key, n)

    def random_key(self, rng, n):
        if self.name == "pauli":
            return (rng.getrandbits(n) if n else 0, rng.getrandbits(n) if n else 0)
        return rng.getrandbits(n) if n else 0

    def read(self, term):
        """What items() shows of a term."""
        return (self.key(term), self.units(term))


PAULI = Algebra("pauli", PauliTermSum)
MAJORANA = Algebra("majorana", MajoranaTermSum)


class _Capacity:
    """A list growing by the store's rule: double, or the needed length, at least 4."""

    def __init__(self, cap):
        self.len, self.cap = 0, cap

    def grow(self, needed):
        if needed > self.cap:
            self.cap = max(2 * self.cap, needed, 4)

    def push_one_by_one(self, k):
        for _ in range(k):
            self.grow(self.len + 1)
            self.len += 1

    def extend(self, k):
        self.grow(self.len + k)
        self.len += k


class Model:
    def __init__(self, algebra, dtype="float64"):
        self.algebra = algebra
        self.dtype = dtype
        self.rows = {}  # key -> [coefficient, positions]
        self.n = 0
        self._reset_lists()

    def _reset_lists(self):
        self.offsets = _Capacity(1)
        self.offsets.len = 1
        self.positions = _Capacity(0)

    def narrow(self, c):
        return np.float32(c) if self.dtype == "float32" else float(c)

    def key_bytes(self):
        return 8 * self.offsets.cap + 4 * self.positions.cap

    def _push(self, key, c, positions, one_by_one=True):
        if one_by_one:
            self.positions.push_one_by_one(positions)
        else:
            self.positions.extend(positions)
        self.offsets.push_one_by_one(1)
        self.rows[key] = [c, positions]

    def insert(self, term, c, assign=False):
        """The insertion rule; c already narrowed. Returns the exception type it predicts."""
        key = self.algebra.key(term)
        if not self.rows:
            # The first term is held against its own unit count, and sizes the sum.
            units = self.algebra.units(term)
            if self.algebra.extent(term) > units:
                return ValueError
            if units != self.n:
                self.n = units
                self._reset_lists()
            self._push(key, c, self.algebra.positions(key, self.n))
            return None
        if key in self.rows:
            row = self.rows[key]
            row[0] = c if assign else row[0] + c
            return None
        if self.algebra.extent(term) > self.n:
            return ValueError
        self._push(key, c, self.algebra.positions(key, self.n))
        return None

    def scale(self, f):
        f = self.narrow(f)
        for row in self.rows.values():
            row[0] = row[0] * f

    def keep_if(self, keep):
        kept = {k: r for k, r in self.rows.items() if keep(self.algebra.weight(k, self.n), abs(float(r[0])))}
        self.rows = {}
        self._reset_lists()
        for k, (c, pos) in kept.items():
            self._push(k, c, pos, one_by_one=False)

    def damp(self, damping):
        for k, row in self.rows.items():
            f = math.exp(self.algebra.weight(k, self.n) * -damping)
            row[0] = row[0] * self.narrow(f)

    def copy(self):
        out = Model(self.algebra, self.dtype)
        out.rows = {k: list(r) for k, r in self.rows.items()}
        out.n = self.n
        out.offsets = _Capacity(self.offsets.len)
        out.offsets.len = self.offsets.len
        out.positions = _Capacity(self.positions.len)
        out.positions.len = self.positions.len
        return out

    def items(self):
        return [((k, self.n), float(r[0])) for k, r in self.rows.items()]

    def norm_squared(self):
        acc = -0.0
        for r in self.rows.values():
            acc += float(r[0]) * float(r[0])
        return acc


def observed(algebra, s):
    return [(algebra.read(t), c) for t, c in s.items()]


def assert_matches(algebra, s, model):
    assert len(s) == len(model.rows)
    assert observed(algebra, s) == model.items()
    assert s.norm_squared() == model.norm_squared()
    assert math.copysign(1.0, s.norm_squared()) == math.copysign(1.0, model.norm_squared())
    assert s.sparse_key_bytes == model.key_bytes()
    assert s.dtype == model.dtype
