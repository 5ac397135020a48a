import collections.abc
import inspect
import math
import random
import subprocess
import sys

import numpy as np
import pytest

from quivex._native_core import PauliString, PauliTermSum, hybrid_expectation
from dense import pauli_matrix


def random_mps(rng, n_sites, bond):
    """Complex site tensors (chi_l, 2, chi_r) with size-1 outer bonds."""
    out = []
    for k in range(n_sites):
        chi_l = 1 if k == 0 else bond
        chi_r = 1 if k == n_sites - 1 else bond
        shape = (chi_l, 2, chi_r)
        out.append(rng.standard_normal(shape) + 1j * rng.standard_normal(shape))
    return out


def dense_state(arrays):
    """Amplitudes with qubit k as bit k of the basis index."""
    psi = arrays[0]
    for a in arrays[1:]:
        psi = np.tensordot(psi, a, axes=([-1], [0]))
    psi = psi.reshape([2] * len(arrays))  # axes s_0 .. s_{n-1}
    return psi.transpose(list(reversed(range(len(arrays))))).reshape(-1)


def apply_pauli(x, z, psi):
    """i^|x & z| X^x Z^z psi on basis indices, without building the matrix."""
    j = np.arange(psi.size)
    parity = np.array([bin(v).count("1") & 1 for v in (j ^ x) & z])
    return 1j ** bin(x & z).count("1") * (-1.0) ** parity * psi[j ^ x]


def dense_expectation(terms, arrays, matrices=True):
    """Re(sum_i c_i <psi|P_i|psi> / <psi|psi>) from the dense state vector, with dense
    Pauli matrices or (for long sums) their action on basis indices; qubits beyond the
    state count as the identity."""
    n = len(arrays)
    psi = dense_state(arrays)
    mask = (1 << n) - 1
    s = 0
    for (x, z), c in terms.items():
        x, z = x & mask, z & mask
        p_psi = pauli_matrix(x, z, n) @ psi if matrices else apply_pauli(x, z, psi)
        s += c * np.vdot(psi, p_psi)
    return (s / np.vdot(psi, psi)).real


def random_terms(rng, n_terms, n_qubits):
    """Distinct random strings (as many as there are when fewer than n_terms)."""
    n_terms = min(n_terms, 4**n_qubits)
    terms = {}
    while len(terms) < n_terms:
        terms[(rng.randrange(1 << n_qubits), rng.randrange(1 << n_qubits))] = rng.uniform(-1, 1)
    return terms


def term_sum(terms, n_qubits, dtype=None):
    return PauliTermSum({PauliString(x, z, n_qubits): c for (x, z), c in terms.items()}, dtype)


def z_on(q, n):
    return term_sum({(0, 1 << q): 1.0}, n)


# --- values against dense contraction -------------------------------------------------------


@pytest.mark.parametrize("bond", [1, 2, 3])
@pytest.mark.parametrize("n_sites", [2, 3, 5, 8])
def test_random_states_and_sums_match_dense(bond, n_sites):
    nrng = np.random.default_rng(100 * bond + n_sites)
    rng = random.Random(bond * n_sites)
    arrays = random_mps(nrng, n_sites, bond)
    terms = random_terms(rng, 30, n_sites)
    terms[(0, 0)] = 0.5  # the identity contributes its coefficient
    got = hybrid_expectation(term_sum(terms, n_sites), arrays)
    assert isinstance(got, float)
    want = dense_expectation(terms, arrays, matrices=n_sites <= 5)
    assert got == pytest.approx(want, abs=1e-10)


@pytest.mark.parametrize("n_terms", [511, 512, 1500])
def test_sums_from_512_terms_run_in_parallel_and_agree(n_terms):
    n = 6
    nrng = np.random.default_rng(n_terms)
    arrays = random_mps(nrng, n, 3)
    terms = random_terms(random.Random(n_terms), n_terms, n)
    obs = term_sum(terms, n)
    got = hybrid_expectation(obs, arrays)
    assert got == pytest.approx(dense_expectation(terms, arrays, matrices=False), abs=1e-9)
    # The parallel sum splits on a fixed tree: repeated calls give the same bits.
    assert hybrid_expectation(obs, arrays) == got


def test_float32_sum_gives_the_widened_coefficients_result():
    n = 4
    arrays = random_mps(np.random.default_rng(3), n, 2)
    terms = random_terms(random.Random(3), 40, n)
    f32 = term_sum(terms, n, "float32")
    widened = {k: float(np.float32(c)) for k, c in terms.items()}
    assert hybrid_expectation(f32, arrays) == hybrid_expectation(term_sum(widened, n), arrays)


def test_one_site_bloch_components():
    a0, a1 = 0.6 + 0.2j, -0.3 + 0.7j
    arrays = [np.array([a0, a1]).reshape(1, 2, 1)]
    norm = abs(a0) ** 2 + abs(a1) ** 2
    cross = np.conj(a0) * a1
    assert hybrid_expectation(z_on(0, 1), arrays) == pytest.approx((abs(a0) ** 2 - abs(a1) ** 2) / norm)
    assert hybrid_expectation(term_sum({(1, 0): 1.0}, 1), arrays) == pytest.approx(2 * cross.real / norm)
    assert hybrid_expectation(term_sum({(1, 1): 1.0}, 1), arrays) == pytest.approx(2 * cross.imag / norm)


def test_unnormalised_state_gives_the_normalised_value_and_zero_state_nan():
    n = 3
    arrays = random_mps(np.random.default_rng(5), n, 2)
    terms = random_terms(random.Random(5), 10, n)
    obs = term_sum(terms, n)
    scaled = [arrays[0] * (3 - 4j)] + arrays[1:]
    assert hybrid_expectation(obs, scaled) == pytest.approx(hybrid_expectation(obs, arrays), abs=1e-12)
    zero = [np.zeros_like(a) for a in arrays]
    assert math.isnan(hybrid_expectation(obs, zero))


class DropAll:
    def should_truncate(self, weight, coeff):
        return True


def test_sum_without_terms_gives_zero():
    arrays = random_mps(np.random.default_rng(9), 3, 2)
    obs = z_on(1, 3)
    obs.truncate(DropAll())
    assert len(obs) == 0
    assert hybrid_expectation(obs, arrays) == 0.0


def test_sum_being_changed_by_its_own_method_is_refused():
    arrays = random_mps(np.random.default_rng(10), 2, 2)
    obs = z_on(0, 2)
    seen = []

    class Probe:
        def should_truncate(self, weight, coeff):
            try:
                hybrid_expectation(obs, arrays)
            except RuntimeError as e:
                seen.append(str(e))
            return False

    obs.truncate(Probe())
    assert seen == ["Already mutably borrowed"]
    # The call held the sum only while it ran.
    assert hybrid_expectation(obs, arrays) == pytest.approx(dense_expectation({(0, 1): 1.0}, arrays))


# --- array layouts -----------------------------------------------------------------------------


def layouts(a):
    """The same values as `a` in other memory layouts."""
    fortran = np.asfortranarray(a)
    big = np.zeros((a.shape[0], 2 * a.shape[1], a.shape[2] + 1), dtype=complex)
    big[:, ::2, 1:] = a
    sliced = big[:, ::2, 1:]
    reversed_storage = np.ascontiguousarray(a[::-1, ::-1, ::-1])
    negative = reversed_storage[::-1, ::-1, ::-1]
    transposed = np.ascontiguousarray(a.transpose(2, 1, 0)).transpose(2, 1, 0)
    unaligned_buf = np.zeros(a.size * 16 + 1, dtype=np.uint8)[1:]
    unaligned = unaligned_buf.view(complex).reshape(a.shape)
    unaligned[...] = a
    return {
        "fortran": fortran,
        "sliced": sliced,
        "negative": negative,
        "transposed": transposed,
        "unaligned": unaligned,
    }


@pytest.mark.parametrize("layout", ["fortran", "sliced", "negative", "transposed", "unaligned"])
def test_any_strides_read_as_python_indexes_the_array(layout):
    n = 4
    arrays = random_mps(np.random.default_rng(11), n, 3)
    terms = random_terms(random.Random(11), 25, n)
    obs = term_sum(terms, n)
    want = hybrid_expectation(obs, arrays)
    other = [layouts(a)[layout] for a in arrays]
    for a, b in zip(arrays, other):
        np.testing.assert_array_equal(a, b)
    if layout in ("negative", "sliced"):
        assert any(s < 0 for s in other[1].strides) == (layout == "negative")
        assert not other[1].flags.c_contiguous
    assert hybrid_expectation(obs, other) == want


def test_sequences_other_than_lists_and_array_subclasses_are_accepted():
    class Arr(np.ndarray):
        pass

    class Seq(collections.abc.Sequence):
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    n = 3
    arrays = random_mps(np.random.default_rng(12), n, 2)
    obs = term_sum(random_terms(random.Random(12), 8, n), n)
    want = hybrid_expectation(obs, arrays)
    assert hybrid_expectation(obs, tuple(arrays)) == want
    assert hybrid_expectation(obs, Seq(arrays)) == want
    assert hybrid_expectation(obs, [a.view(Arr) for a in arrays]) == want
    assert hybrid_expectation(observable=obs, mps_arrays=arrays) == want
    assert hybrid_expectation(obs, mps_arrays=arrays) == want


# --- errors ------------------------------------------------------------------------------------


def site(chi_l, phys, chi_r):
    return np.ones((chi_l, phys, chi_r), dtype=complex)


@pytest.mark.parametrize(
    "arrays, n_qubits, message",
    [
        ([], 0, "Mps must have at least one site"),
        ([], 2, "Mps must have at least one site"),
        ([site(2, 2, 1)], 1, "left boundary bond must be 1, got 2"),
        ([site(1, 2, 2), site(2, 2, 3)], 2, "right boundary bond must be 1, got 3"),
        ([site(1, 3, 1)], 1, "site 0 has physical dimension 3, expected 2"),
        ([site(1, 2, 2), site(3, 2, 1)], 2, "bond mismatch between site 0 (chi_r=2) and site 1 (chi_l=3)"),
        ([site(1, 2, 2), site(2, 4, 1)], 2, "site 1 has physical dimension 4, expected 2"),
        ([site(1, 2, 1)] * 3, 2, "mps_arrays has 3 sites but observable is defined on 2 qubits"),
        ([site(1, 2, 1)] * 2, 3, "mps_arrays has 2 sites but observable is defined on 3 qubits"),
    ],
)
def test_shape_and_size_errors(arrays, n_qubits, message):
    obs = PauliTermSum() if n_qubits == 0 else z_on(0, n_qubits)
    with pytest.raises(ValueError) as e:
        hybrid_expectation(obs, arrays)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "observable, arrays, message",
    [
        (5, [site(1, 2, 1)], "argument 'observable': 'int' object cannot be cast as 'PauliTermSum'"),
        # The observable is converted first.
        ("x", "y", "argument 'observable': 'str' object cannot be cast as 'PauliTermSum'"),
        (None, "ab", "argument 'mps_arrays': Can't extract `str` to `Vec`"),
        (None, 7, "argument 'mps_arrays': 'int' object cannot be cast as 'Sequence'"),
        (None, {0: site(1, 2, 1)}, "argument 'mps_arrays': 'dict' object cannot be cast as 'Sequence'"),
        (None, [np.ones((1, 2, 1))], "argument 'mps_arrays': 'numpy.ndarray' object cannot be cast as 'ndarray'"),
        (None, [np.ones((2, 1), dtype=complex)], "argument 'mps_arrays': 'numpy.ndarray' object cannot be cast as 'ndarray'"),
        (None, [np.ones((1, 2, 1, 1), dtype=complex)], "argument 'mps_arrays': 'numpy.ndarray' object cannot be cast as 'ndarray'"),
        (None, [np.ones((1, 2, 1), dtype=np.complex64)], "argument 'mps_arrays': 'numpy.ndarray' object cannot be cast as 'ndarray'"),
        (None, [np.ones((1, 2, 1), dtype=">c16")], "argument 'mps_arrays': 'numpy.ndarray' object cannot be cast as 'ndarray'"),
        (None, [[[[1j], [0j]]]], "argument 'mps_arrays': 'list' object cannot be cast as 'ndarray'"),
        (None, [site(1, 2, 1), 3.0], "argument 'mps_arrays': 'float' object cannot be cast as 'ndarray'"),
    ],
)
def test_argument_type_errors(observable, arrays, message):
    if observable is None:
        observable = z_on(0, 1)
    with pytest.raises(TypeError) as e:
        hybrid_expectation(observable, arrays)
    assert str(e.value) == message


def test_errors_raised_by_the_sequence_itself():
    class Broken(collections.abc.Sequence):
        def __init__(self, exc):
            self.exc = exc

        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise self.exc

    obs = z_on(0, 1)
    with pytest.raises(TypeError) as e:
        hybrid_expectation(obs, Broken(TypeError("bad item")))
    assert str(e.value) == "argument 'mps_arrays': bad item"
    with pytest.raises(KeyError):  # only type errors are renamed
        hybrid_expectation(obs, Broken(KeyError("k")))


def test_binding_errors_and_signature():
    obs = z_on(0, 1)
    arrays = [site(1, 2, 1)]
    with pytest.raises(TypeError):
        hybrid_expectation(obs)
    with pytest.raises(TypeError):
        hybrid_expectation(obs, arrays, 1)
    with pytest.raises(TypeError):
        hybrid_expectation(obs, arrays, extra=1)
    with pytest.raises(TypeError):
        hybrid_expectation(obs, arrays, observable=obs)
    assert str(inspect.signature(hybrid_expectation)) == "(observable, mps_arrays)"
    assert r"Computes \(\sum_i c_i \langle\Psi|P_i|\Psi\rangle\) over every term in `observable`," in (
        hybrid_expectation.__doc__
    )


def test_numpy_is_imported_on_first_use_only():
    code = (
        "import sys\n"
        "import quivex._native_core as m\n"
        "assert 'numpy' not in sys.modules\n"
        "try:\n"
        "    m.hybrid_expectation(m.PauliTermSum(), [])\n"
        "except ValueError as e:\n"
        "    print(e)\n"
        "assert 'numpy' not in sys.modules\n"
        "m.hybrid_expectation(m.PauliTermSum({m.PauliString(0, 1, 1): 1.0}), [[[[1j], [0j]]]])\n"
    )
    r = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    # The empty list fails its shape check without reading an array; a list item then
    # imports NumPy to test it.
    assert r.stdout == "Mps must have at least one site\n", r.stderr
    assert "'list' object cannot be cast as 'ndarray'" in r.stderr
