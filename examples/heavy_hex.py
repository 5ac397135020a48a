"""The coupling map of a 127-qubit heavy-hex processor.

Seven rows of qubits, each a chain, joined by four bridge qubits between every pair of
neighbouring rows: 127 qubits and 144 edges.
"""

# (first qubit, length) of each row.
_ROWS = [(0, 14), (18, 15), (37, 15), (56, 15), (75, 15), (94, 15), (113, 14)]
# Below each row but the last: (upper qubit, bridge qubit, lower qubit) of its first
# bridge; the other three follow 4 qubits further along both rows, on the next bridges.
_FIRST_BRIDGES = [(0, 14, 18), (20, 33, 39), (37, 52, 56), (58, 71, 77), (75, 90, 94), (96, 109, 114)]


def heavy_hex_127():
    """The 144 edges (a, b), a < b, of the 127-qubit heavy-hex coupling map."""
    edges = []
    for start, length in _ROWS:
        edges += [(q, q + 1) for q in range(start, start + length - 1)]
    for upper, bridge, lower in _FIRST_BRIDGES:
        for k in range(4):
            edges += [(upper + 4 * k, bridge + k), (bridge + k, lower + 4 * k)]
    return sorted(edges)
