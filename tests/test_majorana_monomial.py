import itertools
import random

import numpy as np
import pytest

from quivex._native_core import MajoranaMonomial
from dense import basis_expectation, jw_weight, majorana_matrix

M = MajoranaMonomial


# --- algebra against the Jordan-Wigner matrices -------------------------------------------


def test_operators_are_hermitian():
    for modes in range(1 << 6):
        m = majorana_matrix(modes, 3)
        np.testing.assert_allclose(m, m.conj().T, atol=1e-12)


@pytest.mark.parametrize("n_sites", [1, 2])
def test_product_matches_dense_for_all_pairs(n_sites):
    n_modes = 2 * n_sites
    for a, b in itertools.product(range(1 << n_modes), repeat=2):
        phase, prod = M(a, n_modes) @ M(b, n_modes)
        assert prod.modes == a ^ b
        assert phase in (1, -1, 1j, -1j)
        np.testing.assert_allclose(
            phase * majorana_matrix(prod.modes, n_sites),
            majorana_matrix(a, n_sites) @ majorana_matrix(b, n_sites),
            atol=1e-12,
        )


def test_random_products_commutation_and_traces_match_dense():
    rng = random.Random(3)
    n_sites = 4
    n_modes = 2 * n_sites
    for _ in range(150):
        a, b = rng.randrange(1 << n_modes), rng.randrange(1 << n_modes)
        ma, mb = majorana_matrix(a, n_sites), majorana_matrix(b, n_sites)
        x, y = M(a, n_modes), M(b, n_modes)
        phase, prod = x @ y
        np.testing.assert_allclose(phase * majorana_matrix(prod.modes, n_sites), ma @ mb, atol=1e-12)
        assert x.commutes_with(y) == np.allclose(ma @ mb, mb @ ma)
        assert prod.weight == jw_weight(a ^ b, n_sites)
        assert x.resulting_weight(y) == prod.weight
        assert x.overlap(y) == bin(a & b).count("1")
        state = rng.randrange(1 << n_sites)
        assert x.trace_with_fock_state(state) == pytest.approx(
            basis_expectation(ma, state).real, abs=1e-12
        )


def test_weight_is_jordan_wigner_weight_for_every_mode_set_on_four_sites():
    for modes in range(1 << 8):
        assert M(modes, 8).weight == jw_weight(modes, 4), bin(modes)


def test_weight_on_many_sites_matches_reference():
    rng = random.Random(11)
    for n_sites in (31, 32, 33, 64, 65, 130):
        for _ in range(10):
            modes = rng.getrandbits(2 * n_sites)
            assert M(modes, 2 * n_sites).weight == jw_weight(modes, n_sites)


# --- worked values ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "modes, n_modes, weight",
    [(0b100001, 8, 3), (0b11, 8, 1), (0b110, 8, 2), (0b10001, 8, 3), (0b1100, 8, 1), (0b100, 3, 2)],
)
def test_weights(modes, n_modes, weight):
    assert M(modes, n_modes).weight == weight


def test_empty_monomial():
    m = M(0, 0)
    assert (m.weight, m.length, m.is_number_preserving, m.modes, m.n_modes) == (0, 0, True, 0, 0)
    assert m.to_bytes() == b""
    assert m.trace_with_fock_state(12345) == 1.0


def test_number_preserving_flag():
    assert M(1, 2).is_number_preserving is True  # the constructor stores the caller's flag
    assert M(1, 2, False).is_number_preserving is False
    assert M(1, 2, is_number_preserving=False).is_number_preserving is False
    # Products compute the flag from the modes.
    assert (M(0, 2) @ M(1, 2))[1].is_number_preserving is False
    assert (M(1, 2) @ M(2, 2))[1].is_number_preserving is True


@pytest.mark.parametrize(
    "a, b, phase, modes, weight",
    [((1, 2), (2, 2), -1j, 0b11, 1), ((2, 2), (1, 2), 1j, 0b11, 1), ((3, 2), (3, 2), 1, 0, 0)],
)
def test_products(a, b, phase, modes, weight):
    got, prod = M(*a) @ M(*b)
    assert got == phase
    assert (prod.modes, prod.weight, prod.n_modes) == (modes, weight, a[1])


def test_product_of_different_mode_counts_has_the_weight_of_its_own_mode_count():
    prod = (M(0, 2) @ M(1, 8))[1]
    assert prod.n_modes == 2
    assert prod.weight == M(1, 2).weight == 1
    wide = (M(0b100000, 12) @ M(0b1, 4))[1]
    assert wide.weight == M(0b100001, 12).weight == jw_weight(0b100001, 6)


@pytest.mark.parametrize(
    "modes, n_modes, state, value",
    [(0b11, 2, 0, -1.0), (0b11, 2, 1, 1.0), (0b1111, 4, 0, -1.0), (0b1111, 4, 0b01, 1.0), (1, 2, 0, 0.0), (0b100, 3, 0, 1.0)],
)
def test_trace_with_fock_state(modes, n_modes, state, value):
    assert M(modes, n_modes).trace_with_fock_state(state) == value


@pytest.mark.parametrize(
    "a, b, commutes",
    [((1, 2), (2, 2), False), ((3, 2), (1, 2), False), ((3, 4), (12, 4), True), ((7, 4), (7, 4), True)],
)
def test_commutes_with(a, b, commutes):
    assert M(*a).commutes_with(M(*b)) is commutes


def test_overlap_and_length():
    assert M(0b11, 4).overlap(M(0b110, 4)) == 1
    assert M(0b1011, 4).length == 3


@pytest.mark.parametrize(
    "modes, n_modes, data", [(0x100, 8, b"\x00"), (1, 20, b"\x01\x00\x00"), (3, 4, b"\x03"), (1 << 9, 4, b"\x00")]
)
def test_to_bytes(modes, n_modes, data):
    assert M(modes, n_modes).to_bytes() == data


@pytest.mark.parametrize(
    "args, expected",
    [((0, 0), -840252934345773679), ((0, 40), -840252934345773679), ((1, 2), 9000414329294931254), ((3, 4), 6710898913033165604)],
)
def test_hash_values(args, expected):
    assert hash(M(*args)) == expected


def test_equality_uses_modes_only():
    assert M(3, 4) == M(3, 8, False)
    assert hash(M(3, 4)) == hash(M(3, 8, False))
    assert M(3, 4) != M(1, 4)
    assert M(3, 4) != 3
    assert len({M(3, 4), M(3, 8), M(1, 4)}) == 2


def test_hash_is_never_minus_one():
    for modes in range(2048):
        assert hash(M(modes, 12)) != -1


# --- errors and protocol ------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, error, name",
    [
        ((1, 1.5), {}, TypeError, "n_modes"),
        ((1, -2), {}, OverflowError, None),
        ((1, 2, 1), {}, TypeError, "is_number_preserving"),
        ((1, 2), {"is_number_preserving": None}, TypeError, "is_number_preserving"),
        ((-1, 2), {}, OverflowError, None),
        ((1.0, 2), {}, AttributeError, None),
        ((1,), {}, TypeError, None),
        ((1, 2, True, 4), {}, TypeError, None),
    ],
)
def test_constructor_errors(args, kwargs, error, name):
    with pytest.raises(error) as info:
        M(*args, **kwargs)
    if name:
        assert name in str(info.value)


@pytest.mark.parametrize("method", ["overlap", "commutes_with", "resulting_weight"])
def test_other_must_be_a_monomial(method):
    with pytest.raises(TypeError, match="other") as info:
        getattr(M(1, 2), method)(3)
    assert "MajoranaMonomial" in str(info.value)


def test_protocol():
    m = M(1, 2)
    with pytest.raises(TypeError):
        m @ 1
    with pytest.raises(TypeError):
        m < m
    with pytest.raises(TypeError):
        len(m)
    with pytest.raises(OverflowError):
        m.trace_with_fock_state(-1)
    assert repr(m).startswith("<quivex._native_core.MajoranaMonomial object at ")
    with pytest.raises(TypeError):
        type("Sub", (MajoranaMonomial,), {})


def test_docstrings():
    assert MajoranaMonomial.__module__ == "quivex._native_core"
    assert MajoranaMonomial.__text_signature__ == "(modes, n_modes, is_number_preserving=True)"
    assert MajoranaMonomial.__doc__.endswith("(default True). ")
    assert MajoranaMonomial.overlap.__text_signature__ == "($self, other)"
    assert MajoranaMonomial.to_bytes.__doc__ == "Serialize the mode bitmask as a little-endian byte string. "
    assert MajoranaMonomial.n_modes.__doc__ == "The number of Majorana modes in the system"
    assert MajoranaMonomial.weight.__doc__ == "Pauli weight of this monomial under the Jordan-Wigner mapping."


@pytest.mark.parametrize(
    "args, error, name",
    [((-1, 2.0), TypeError, "n_modes"), ((-1, 2, 1), TypeError, "is_number_preserving"), ((-1, 2, True), OverflowError, None)],
)
def test_conversion_order(args, error, name):
    with pytest.raises(error) as info:
        M(*args)
    if name:
        assert name in str(info.value)


def test_full_docstrings():
    assert MajoranaMonomial.__doc__ == (
        "A Majorana monomial, a product of Majorana operators encoded as a mode bitmask.\n\n"
        r"Bit 2k is set if \(\gamma_{2k}\) (even mode) is active on site k."
        "\n"
        r"Bit 2k+1 is set if \(\gamma_{2k+1}\) (odd mode) is active on site k."
        "\n\nArguments:\n"
        "    modes: Integer bitmask encoding occupied Majorana modes.\n"
        "    n_modes: Total number of Majorana modes (must be even, equal to 2 * n_qubits).\n"
        "    is_number_preserving: Whether the monomial preserves particle number (default True). "
    )
    assert MajoranaMonomial.overlap.__doc__ == (
        "Number of Majorana modes shared with *other* (popcount of modes & other.modes).\n"
        "Arguments:\n    other: Another MajoranaMonomial to compare with.\n"
        "Returns:\n    The number of Majorana modes that are active in both self and other. "
    )
    assert MajoranaMonomial.commutes_with.__doc__ == (
        "Return True if this monomial commutes with *other*.\n"
        "Arguments:\n    other: Another MajoranaMonomial to check commutation with.\n"
        "Returns:\n    True if self and other commute, False otherwise. "
    )
    assert MajoranaMonomial.resulting_weight.__doc__ == (
        "Pauli weight of the product monomial self @ other, without computing the full product.\n"
        "Arguments:\n    other: Another MajoranaMonomial to multiply with.\n"
        "Returns:\n    The Pauli weight of the resulting monomial from multiplying self and other. "
    )
    assert MajoranaMonomial.trace_with_fock_state.__doc__ == (
        r"Compute \(\langle \psi |M| \psi \rangle\) for this Majorana monomial M."
        "\n\nReturns 0.0 if M has any unpaired modes.\n"
        r"For paired modes, returns the product of \((2n_k - 1)\) values for each occupied pair."
        "\n\nArguments:\n    fock_state: Computational basis state as a bitstring integer.\n"
        "Returns:\n    Expectation value of the Majorana monomial in the given Fock state. "
    )
    for name, doc in [
        ("modes", "The active mode indices as a Python integer bitmask."),
        ("is_number_preserving", "Whether or not the monomial preserves particle number (i.e. fully paired)."),
        ("length", "Number of active Majorana modes in the monomial (popcount of the mode bitmask)."),
    ]:
        assert getattr(MajoranaMonomial, name).__doc__ == doc


@pytest.mark.parametrize(
    "positions, n_modes, weight",
    [([0], 2**34, 1), ([], 2**40, 0), ([0], 2**40, 1), ([0, 2], 2**40, 2), ([2**21 - 1], 2**21, 2**20)],
)
def test_cost_follows_the_set_modes_not_n_modes(positions, n_modes, weight):
    # Each of these used to build masks of n_modes / 2 bits (gigabytes, or a MemoryError).
    modes = sum(1 << j for j in positions)
    m = MajoranaMonomial(modes, n_modes)
    assert m.weight == weight
    assert m.resulting_weight(MajoranaMonomial(0, n_modes)) == weight
    phase, product = m @ MajoranaMonomial(modes, n_modes)
    assert (phase, product.modes, product.weight) == (1 + 0j, 0, 0)
    assert m.trace_with_fock_state(0) == (1.0 if modes == 0 else 0.0)
