import itertools
import random

import numpy as np
import pytest

from quivex._native_core import PauliString
from dense import basis_expectation, pauli_matrix


def all_strings(n):
    return [(x, z) for x in range(1 << n) for z in range(1 << n)]


# --- algebra against dense matrices -------------------------------------------------------


@pytest.mark.parametrize("n", [1, 2])
def test_product_matches_dense_for_all_pairs(n):
    for (xa, za), (xb, zb) in itertools.product(all_strings(n), repeat=2):
        a, b = PauliString(xa, za, n), PauliString(xb, zb, n)
        phase, prod = a @ b
        assert isinstance(phase, complex)
        assert phase in (1, -1, 1j, -1j)
        assert (prod.x, prod.z) == (xa ^ xb, za ^ zb)
        np.testing.assert_allclose(
            phase * pauli_matrix(prod.x, prod.z, n),
            pauli_matrix(xa, za, n) @ pauli_matrix(xb, zb, n),
            atol=1e-12,
        )


def test_product_commutation_and_trace_match_dense_on_random_strings():
    rng = random.Random(7)
    n = 4
    for _ in range(200):
        xa, za, xb, zb = (rng.randrange(1 << n) for _ in range(4))
        a, b = PauliString(xa, za, n), PauliString(xb, zb, n)
        ma, mb = pauli_matrix(xa, za, n), pauli_matrix(xb, zb, n)
        phase, prod = a @ b
        np.testing.assert_allclose(phase * pauli_matrix(prod.x, prod.z, n), ma @ mb, atol=1e-12)
        assert a.commutes_with(b) == np.allclose(ma @ mb, mb @ ma)
        assert a.weight == sum(1 for k in range(n) if ((xa | za) >> k) & 1)
        state = rng.randrange(1 << n)
        assert a.trace_with_fock_state(state) == pytest.approx(
            basis_expectation(ma, state).real, abs=1e-12
        )


def test_wide_strings_keep_every_bit():
    a = PauliString(1 << 300, (1 << 300) | 1, 2)
    b = PauliString(1, 1 << 300, 2)
    phase, prod = a @ b
    assert prod.x == (1 << 300) | 1
    assert prod.z == 1
    # Qubit 300: Y.Z = iX; qubit 0: Z.X = iY  =>  phase -1.
    assert phase == -1
    assert prod.weight == 2
    assert prod.n_qubits == 2


# --- worked values ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, x, z, weight, text",
    [
        ((5, 3, 3), 5, 3, 3, "PauliString(x=0b101, z=0b11, n_qubits=3)"),
        ((0, 0, 2), 0, 0, 0, "PauliString(x=0b0, z=0b0, n_qubits=2)"),
        ((1 << 70, 0, 3), 1 << 70, 0, 1, "PauliString(x=0b1" + "0" * 70 + ", z=0b0, n_qubits=3)"),
    ],
)
def test_fields_and_repr(args, x, z, weight, text):
    p = PauliString(*args)
    assert (p.x, p.z, p.n_qubits, p.weight) == (x, z, args[2], weight)
    assert repr(p) == text
    assert str(p) == text


def test_keyword_construction():
    assert PauliString(z=3, n_qubits=3, x=5) == PauliString(5, 3, 3)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0, 0, 0), 2700012472261027750),
        ((0, 0, 17), 2700012472261027750),
        ((1, 0, 1), -6356663506038852293),
        ((0, 1, 1), -5906064337807818934),
        ((1, 1, 1), 3484003757668961504),
        ((5, 3, 3), -2766703315905245135),
    ],
)
def test_hash_values(args, expected):
    assert hash(PauliString(*args)) == expected


def test_equality_ignores_qubit_count_and_works_in_sets():
    assert PauliString(1, 0, 1) == PauliString(1, 0, 64)
    assert hash(PauliString(1, 0, 1)) == hash(PauliString(1, 0, 64))
    assert PauliString(1, 0, 1) != PauliString(1, 2, 1)
    assert not (PauliString(1, 0, 1) == 1)
    assert PauliString(1, 0, 1) != "X"
    assert len({PauliString(1, 0, 1), PauliString(1, 0, 5), PauliString(0, 1, 1)}) == 2


@pytest.mark.parametrize(
    "a, b, phase, x, z",
    [
        ((1, 0, 1), (0, 1, 1), -1j, 1, 1),  # X.Z = -iY
        ((0, 1, 1), (1, 0, 1), 1j, 1, 1),  # Z.X = iY
        ((1, 1, 1), (1, 0, 1), -1j, 0, 1),  # Y.X = -iZ
        ((3, 1, 2), (3, 1, 2), 1, 0, 0),
    ],
)
def test_products(a, b, phase, x, z):
    got_phase, prod = PauliString(*a) @ PauliString(*b)
    assert got_phase == phase
    assert (prod.x, prod.z) == (x, z)
    assert prod.weight == bin(x | z).count("1")


def test_product_takes_left_qubit_count():
    assert (PauliString(1, 0, 2) @ PauliString(0, 1, 5))[1].n_qubits == 2


@pytest.mark.parametrize(
    "a, b, commutes",
    [((1, 0, 1), (0, 1, 1), False), ((3, 0, 2), (0, 3, 2), True), ((5, 3, 3), (5, 3, 3), True)],
)
def test_commutes_with(a, b, commutes):
    assert PauliString(*a).commutes_with(PauliString(*b)) is commutes
    assert PauliString(*a).commutes_with(other=PauliString(*b)) is commutes


@pytest.mark.parametrize(
    "p, state, value",
    [((0, 5, 3), 1, -1.0), ((0, 5, 3), 2, 1.0), ((1, 0, 1), 0, 0.0), ((0, 1 << 80, 1), 1 << 80, -1.0)],
)
def test_trace_with_fock_state(p, state, value):
    assert PauliString(*p).trace_with_fock_state(state) == value
    assert PauliString(*p).trace_with_fock_state(fock_state=state) == value


@pytest.mark.parametrize(
    "args, data",
    [
        ((5, 3, 3), b"\x05\x03"),
        ((0xFF, 0, 12), b"\xff\x00\x00\x00"),
        ((0xFF, 0x100, 12), b"\xff\x00\x00\x01"),
        ((1 << 9, 0, 3), b"\x00\x00"),
        ((1, 1, 0), b""),
    ],
)
def test_to_bytes(args, data):
    assert PauliString(*args).to_bytes() == data


# --- errors and protocol ------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, error, name",
    [
        ((-1, 0, 1), OverflowError, None),
        ((1, 0, -1), OverflowError, None),
        ((1, 0, 2**64), OverflowError, None),
        ((1.5, 0, 1), AttributeError, None),
        ((1, 0, 1.5), TypeError, "n_qubits"),
        ((1, None, 1), AttributeError, None),
    ],
)
def test_constructor_errors(args, error, name):
    with pytest.raises(error) as info:
        PauliString(*args)
    if name:
        assert name in str(info.value)


def test_conversion_order_reports_n_qubits_first():
    with pytest.raises(TypeError, match="n_qubits"):
        PauliString(-1, 0, "3")
    with pytest.raises(OverflowError):
        PauliString(-1, 1.5, 3)  # x is converted before z


@pytest.mark.parametrize(
    "call",
    [
        lambda: PauliString(1, 0),
        lambda: PauliString(1, 0, 1, 2),
        lambda: PauliString(1, 0, 1, x=1),
        lambda: PauliString(1, 0, 1, q=1),
        lambda: PauliString(1, 0, 1).to_bytes(1),
        lambda: PauliString(1, 0, 1).commutes_with(),
    ],
)
def test_argument_binding_errors(call):
    with pytest.raises(TypeError):
        call()


def test_foreign_operands():
    p = PauliString(1, 0, 1)
    with pytest.raises(TypeError, match="other"):
        p.commutes_with(3)
    with pytest.raises(TypeError):
        p @ 3
    with pytest.raises(TypeError):
        p < p
    with pytest.raises(OverflowError):
        p.trace_with_fock_state(-1)
    with pytest.raises(AttributeError):
        p.x = 3


def test_class_shape():
    with pytest.raises(TypeError):
        type("Sub", (PauliString,), {})
    assert PauliString.__module__ == "quivex._native_core"
    assert PauliString.__text_signature__ == "(x, z, n_qubits)"
    assert PauliString.__doc__.startswith("An n-qubit Pauli operator encoded as two integer bitmasks.")
    assert PauliString.commutes_with.__text_signature__ == "($self, other)"
    assert PauliString.trace_with_fock_state.__text_signature__ == "($self, fock_state)"
    assert PauliString.to_bytes.__doc__ == (
        "Serialize the monomial as little-endian X bytes concatenated with Z bytes."
    )
    assert PauliString.commutes_with.__doc__.endswith("   True if self and other commute, False otherwise.")
    assert PauliString.weight.__doc__ == "Number of non-identity single-qubit Pauli operators (popcount of x | z)."
    assert PauliString.n_qubits.__doc__ in ("", None)
    with pytest.raises(TypeError):
        import pickle

        pickle.dumps(PauliString(1, 0, 1))


# --- masks from int-like objects ----------------------------------------------------------


class IntLike:
    """Answers only the two methods the mask conversion calls."""

    def __init__(self, value, result=None):
        self.value, self.result = value, result
        self.asked = None

    def bit_length(self):
        return self.value.bit_length()

    def to_bytes(self, length, byteorder):
        self.asked = (length, byteorder)
        data = self.value.to_bytes(length, byteorder)
        return data if self.result is None else self.result(data)


@pytest.mark.parametrize(
    "wrap", [None, bytearray, list, lambda d: [np.uint8(b) for b in d], memoryview]
)
def test_masks_from_int_like_objects(wrap):
    v = (1 << 200) | 0b1011
    obj = IntLike(v, wrap)
    assert PauliString(obj, 0, 3).x == v
    assert obj.asked == ((v.bit_length() + 7) // 8, "little")


def test_mask_conversion_of_bool_and_int_subclass():
    class Big(int):
        pass

    assert PauliString(True, False, 1).x == 1
    assert PauliString(Big(1 << 70), 0, 1).x == 1 << 70


def test_mask_conversion_refuses_a_str_result():
    with pytest.raises(TypeError):
        PauliString(IntLike(5, lambda d: "abc"), 0, 3)


@pytest.mark.parametrize("v", [0, 1, 2**64 - 1, 2**64, 2**256 - 1, 2**256, 3**400])
def test_mask_round_trip(v):
    assert PauliString(v, v, 1).x == v
    assert PauliString(v, v, 1).z == v


def test_full_docstrings():
    assert PauliString.__doc__ == (
        "An n-qubit Pauli operator encoded as two integer bitmasks.\n\n"
        "`x` and `z` together encode the single-qubit Pauli on each qubit:\n\n"
        "00 -> I, 01 -> X, 10 -> Z, 11 -> Y\n\n"
        "Arguments:\n"
        "    x: Integer bitmask where bit k is set if qubit k has an X or Y component.\n"
        "    z: Integer bitmask where bit k is set if qubit k has a Z or Y component.\n"
        "    n_qubits: Total number of qubits in the system."
    )
    assert PauliString.commutes_with.__doc__ == (
        "Return True if this Pauli string commutes with *other*.\n\n"
        "Two Pauli strings commute iff the number of positions where they\n"
        "anticommute is even.\n\n"
        "Arguments:\n"
        "    other: Another PauliString to check commutation with.\n\n"
        "Returns:\n"
        "   True if self and other commute, False otherwise."
    )
    assert PauliString.trace_with_fock_state.__doc__ == (
        r"Compute \(\langle \psi | P | \psi \rangle\) for this Pauli string P."
        "\n\n"
        "Returns 0.0 if P has any X or Y components (off-diagonal).\n"
        r"For Z-only P, returns \((-1)^{\text{popcount}(z \text{ AND } \psi)}\)."
        "\n\n"
        "Arguments:\n"
        "    fock_state: Computational basis state as a bitstring integer.\n"
        "Returns:\n"
        "    Expectation value of the Pauli string in the given Fock state."
    )
    assert PauliString.x.__doc__ == "X-component bitmask as a Python int."
    assert PauliString.z.__doc__ == "Z-component bitmask as a Python int."
