"""An exact surrogate build of a small Ising circuit, timed by hand on several thread counts.

The circuit is a 4x4 open grid, 3 layers, each an RZZ rotation on every one of the 24 bonds
followed by an RX rotation on every one of the 16 qubits; every gate has a parameter of its
own (120 in all). The observable Z on qubit 5 is back-propagated without truncation, so the
model is exact (201 terms). Every (threads) build is a fresh process, so its peak resident
memory is its own. Columns: threads, the build's wall time (the median of --repeats runs),
the speed-up over the first thread count given, the peak resident memory of the slowest
process, the model's terms and its tape instructions (read from the saved model file).
Run by hand, from the repository root:

  PYTHONPATH=build/dev/pkg python3 -P bench/surrogate_grid.py --threads 1,8
  PYTHONPATH=build/dev/pkg python3 -P bench/surrogate_grid.py --threads 1,2,4,all --repeats 3
"""

import argparse
import json
import os
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROWS, COLS, LAYERS, OBSERVED = 4, 4, 3, 5

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))


def ising_circuit(n):
    from circuits import Circuit, grid_edges, pauli

    circuit = Circuit()
    for _ in range(LAYERS):
        circuit.add_layer([(pauli(n, "ZZ", a, b), 0.0) for a, b in grid_edges(ROWS, COLS)]
                          + [(pauli(n, "X", q), 0.0) for q in range(n)])
    return circuit


def tape_instructions(path):
    """The instruction count of a saved model: the sum of the counts heading its tape blocks."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 4 + 4 + 8
    (blocks,) = struct.unpack_from("<Q", data, pos)
    pos += 8
    lengths = struct.unpack_from(f"<{blocks}Q", data, pos)
    pos += 8 * blocks
    total = 0
    for length in lengths:
        block = zlib.decompress(data[pos:pos + length], 16 + zlib.MAX_WBITS)
        total += struct.unpack_from("<Q", block, 0)[0]
        pos += length
    return total


def child(threads):
    from quivex import PauliString, PauliSurrogatePropagator, PauliTermSum

    n = ROWS * COLS
    observable = PauliTermSum({PauliString(x=0, z=1 << OBSERVED, n_qubits=n): 1.0})
    circuit = ising_circuit(n)
    propagator = PauliSurrogatePropagator(n_threads=threads)
    start = time.perf_counter()
    model = propagator.build(observable, circuit)
    seconds = time.perf_counter() - start
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.vksm")
        model.save(path)
        instructions = tape_instructions(path)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak, "terms": model.n_terms, "instructions": instructions}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", default="1,all", help="comma-separated thread counts; 'all' for every CPU")
    parser.add_argument("--repeats", type=int, default=1)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args.child)
        return
    counts = [len(os.sched_getaffinity(0)) if t == "all" else int(t) for t in args.threads.split(",")]
    print(f"{ROWS}x{COLS} grid, {LAYERS} layers of RZZ then RX, Z{OBSERVED}, no truncation; load {os.getloadavg()[0]:.1f}")
    print(f"{'threads':>7} {'seconds':>8} {'speed-up':>8} {'peak GiB':>8} {'terms':>6} {'instructions':>12}")
    base = None
    for threads in counts:
        runs = []
        for _ in range(args.repeats):
            out = subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--child", str(threads)],
                                 check=True, capture_output=True, text=True).stdout
            runs.append(json.loads(out.strip().splitlines()[-1]))
        seconds = statistics.median(r["seconds"] for r in runs)
        base = base or seconds
        peak = max(r["peak"] for r in runs) / 2**30
        print(f"{threads:>7} {seconds:>8.2f} {base / seconds:>8.2f} {peak:>8.2f} {runs[0]['terms']:>6} "
              f"{runs[0]['instructions']:>12}")


if __name__ == "__main__":
    main()
