"""Dense-matrix references for small systems: Pauli strings and Jordan-Wigner Majoranas.

Qubit (or site) k is bit k of a basis-state index, so kron products run from the highest
qubit down to qubit 0.
"""

import numpy as np

I2 = np.eye(2, dtype=complex)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Y = np.array([[0, -1j], [1j, 0]], dtype=complex)
Z = np.array([[1, 0], [0, -1]], dtype=complex)


def kron_sites(factors):
    """Tensor product of per-site 2x2 matrices, factors[k] acting on site k."""
    out = np.eye(1, dtype=complex)
    for f in reversed(factors):
        out = np.kron(out, f)
    return out


def pauli_site_factors(x, z, n):
    """Per-qubit matrices of i^(x.z) X^x Z^z."""
    out = []
    for k in range(n):
        xb, zb = (x >> k) & 1, (z >> k) & 1
        m = I2
        if xb and zb:
            m = 1j * X @ Z
        elif xb:
            m = X
        elif zb:
            m = Z
        out.append(m)
    return out


def pauli_matrix(x, z, n):
    return kron_sites(pauli_site_factors(x, z, n))


def majorana_site_factors(j, n_sites):
    """Per-site matrices of gamma_j: Z on sites below j//2, X (even j) or Y (odd j) on j//2."""
    k = j // 2
    return [Z if s < k else (X if j % 2 == 0 else Y) if s == k else I2 for s in range(n_sites)]


def majorana_factors(modes, n_sites):
    """Per-site factors and a scalar for i^h(m) gamma_j1 ... gamma_jm (ascending modes).

    The product of tensor products is the tensor product of the per-site products, so the
    image stays a per-site list however many sites there are."""
    js = [j for j in range(2 * n_sites) if (modes >> j) & 1]
    m = len(js)
    scalar = 1j ** ((m >> 1) & 1)
    sites = [I2] * n_sites
    for j in js:
        sites = [a @ b for a, b in zip(sites, majorana_site_factors(j, n_sites))]
    return scalar, sites


def majorana_matrix(modes, n_sites):
    scalar, sites = majorana_factors(modes, n_sites)
    return scalar * kron_sites(sites)


def jw_weight(modes, n_sites):
    """Number of sites on which the Jordan-Wigner image is not proportional to identity."""
    _, sites = majorana_factors(modes, n_sites)
    return sum(1 for s in sites if not np.allclose(s, s[0, 0] * I2))


def basis_expectation(matrix, state_index):
    return matrix[state_index, state_index]
