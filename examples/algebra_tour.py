"""A first look at quivex's operator algebra: Pauli strings and Majorana monomials.

Run after installing the package:  python3 examples/algebra_tour.py
"""

from quivex import MajoranaMonomial, PauliString

# Pauli strings on 3 qubits, given as x and z bit masks (bit k = qubit k).
x0 = PauliString(x=0b001, z=0b000, n_qubits=3)  # X on qubit 0
z0 = PauliString(x=0b000, z=0b001, n_qubits=3)  # Z on qubit 0
zz = PauliString(x=0b000, z=0b110, n_qubits=3)  # Z on qubits 1 and 2

phase, y0 = x0 @ z0
print(f"X0 @ Z0 = {phase} * {y0}")
print(f"X0 commutes with Z0: {x0.commutes_with(z0)}; with Z1 Z2: {x0.commutes_with(zz)}")
print(f"<011| Z1 Z2 |011> = {zz.trace_with_fock_state(0b011)}")

# Majorana monomials on 3 sites (6 modes); site k owns modes 2k and 2k+1.
g0 = MajoranaMonomial(0b000001, 6)  # gamma_0
g5 = MajoranaMonomial(0b100000, 6)  # gamma_5
phase, prod = g0 @ g5
print(f"gamma_0 @ gamma_5 = {phase} * modes {bin(prod.modes)}; Jordan-Wigner weight {prod.weight}")
pair = MajoranaMonomial(0b11, 6)  # i gamma_0 gamma_1 = -Z on site 0
print(f"<site 0 occupied| i g0 g1 |...> = {pair.trace_with_fock_state(0b1)}")
