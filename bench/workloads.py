"""Whole-run workloads of PauliPropagator, timed by hand against the rates quivex aims at.

  W1     the 127-qubit heavy-hex kicked Ising circuit of examples/kicked_ising.py (20 steps,
         RX(0.3) then RZZ(-pi/2)), observable Z62, weight <= 8, |c| >= 1e-5;
  W1c    the same with |c| >= 1e-5 only;
  W2a    a 20-qubit open chain, 10 layers of RZZ(0.4) on the 19 edges then RX(0.3) on every
         qubit, observable Z10, |c| >= 1e-8;
  W3a5L  a 6x6 open grid, 5 layers of RZZ(0.4) on the 60 edges then RX(0.3) on every site,
         observable the mean of Z over the 36 sites, |c| >= 2^-20.

Every (workload, threads) run is a fresh process, so its peak resident memory is its own;
with --repeats N the row shows the median wall time of N runs. Columns: the wall time of
expectation_value and the target wall time, the final terms, the expectation value, the
rows the scans visited, visits per second per thread and the target rate (one thread),
the speed-up over one thread and its target (0.8 x threads), the peak resident memory, and
bytes per final term: of the key store by capacity (sparse_key_bytes) and of the peak
resident memory above the interpreter's own. With --busy N, N processes that spin on the CPU
(free to run anywhere the scheduler puts them) run beside every measurement, as on a shared
machine. Run by hand, from the repository root:

  PYTHONPATH=build/perf/pkg taskset -c 4-7 python3 -P bench/workloads.py --threads 1,2,4
  PYTHONPATH=build/perf/pkg python3 -P bench/workloads.py W1c W3a5L --threads 1,all --repeats 3
  PYTHONPATH=build/perf/pkg python3 -P bench/workloads.py W1c --threads all --busy 1
"""

import argparse
import json
import math
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))

WORKLOADS = ["W1", "W1c", "W2a", "W3a5L"]
# Wall seconds on one thread that quivex aims to reach or beat, and the visit rate per thread
# (None: no rate target for that workload).
TARGET_WALL = {"W1": 0.26, "W1c": 5.8, "W2a": 0.092, "W3a5L": 22.5}
TARGET_RATE = {"W1": None, "W1c": 30e6, "W2a": None, "W3a5L": 30e6}
SPEEDUP_SHARE = 0.8


def chain_edges(n):
    return [(q, q + 1) for q in range(n - 1)]


def ising_circuit(n, edges, layers, theta_zz=0.4, theta_x=0.3):
    from circuits import Circuit, pauli

    circuit = Circuit()
    for _ in range(layers):
        couplings = [(pauli(n, "ZZ", a, b), theta_zz) for a, b in edges]
        kicks = [(pauli(n, "X", q), theta_x) for q in range(n)]
        circuit.add_layer(couplings + kicks)
    return circuit


def build(name):
    """(observable, circuit, truncators) of a workload."""
    import quivex
    from circuits import grid_edges, pauli

    if name in ("W1", "W1c"):
        from kicked_ising import N_QUBITS, kicked_ising

        observable = quivex.PauliTermSum({pauli(N_QUBITS, "Z", 62): 1.0})
        truncation = [quivex.CoefficientTruncator(1e-5)]
        if name == "W1":
            truncation.insert(0, quivex.WeightTruncator(8))
        return observable, kicked_ising(), truncation
    if name == "W2a":
        n = 20
        observable = quivex.PauliTermSum({pauli(n, "Z", 10): 1.0})
        return observable, ising_circuit(n, chain_edges(n), 10), [quivex.CoefficientTruncator(1e-8)]
    if name == "W3a5L":
        side = 6
        n = side * side
        observable = quivex.PauliTermSum({pauli(n, "Z", q): 1.0 / n for q in range(n)})
        return observable, ising_circuit(n, grid_edges(side, side), 5), [quivex.CoefficientTruncator(2.0**-20)]
    raise SystemExit(f"unknown workload {name!r}; one of {', '.join(WORKLOADS)}")


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_one(name, threads):
    """One run in this process; prints its figures as one JSON line."""
    import quivex

    observable, circuit, truncation = build(name)
    base_rss = peak_rss_bytes()
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "run.jsonl")
        # Gate records every 10^9 gates: the engine_phases line is the one wanted.
        propagator = quivex.PauliPropagator(
            truncation=truncation, n_threads=threads, logger=quivex.Logger(log, 10**9)
        )
        start = time.perf_counter()
        result = propagator.expectation_value(observable, circuit)
        wall = time.perf_counter() - start
        phases = None
        with open(log) as f:
            for line in f:
                event = json.loads(line)
                if event.get("event") == "engine_phases":
                    phases = event
    print(
        json.dumps(
            {
                "wall": wall,
                "terms": result.n_terms[-1] if result.n_terms else phases["terms"],
                "value": result.expectation_value,
                "sparse_key_bytes": result.sparse_key_bytes,
                "peak_rss": peak_rss_bytes(),
                "base_rss": base_rss,
                "phases": phases,
            }
        )
    )


def start_busy(n):
    """n processes spinning on the CPU until stopped; started a moment before the runs."""
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]
    time.sleep(0.2 if n else 0)
    return busy


def stop_busy(busy):
    for p in busy:
        p.kill()
    for p in busy:
        p.wait()


def spawn(name, threads):
    cmd = [sys.executable, "-P", os.path.abspath(__file__), "--one", name, str(threads)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def fmt_rate(x):
    return "-" if x is None else f"{x / 1e6:.1f}M"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("workloads", nargs="*", default=WORKLOADS)
    parser.add_argument("--threads", default="1,2,4,all", help="comma-separated counts; 'all' = every allowed CPU")
    parser.add_argument("--repeats", type=int, default=1, help="runs per row; the median wall time is shown")
    parser.add_argument("--busy", type=int, default=0, metavar="N",
                        help="run N CPU-spinning processes beside the measurements")
    parser.add_argument("--one", nargs=2, metavar=("WORKLOAD", "THREADS"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        run_one(args.one[0], int(args.one[1]))
        return

    all_cpus = len(os.sched_getaffinity(0))
    counts = []
    for item in args.threads.split(","):
        t = all_cpus if item.strip() == "all" else int(item)
        if t not in counts:
            counts.append(t)

    header = (
        f"{'load':6} {'thr':>3} {'wall s':>8} {'target':>7} {'terms':>10} {'value':>14} {'visits':>12} "
        f"{'visits/s/thr':>12} {'target':>7} {'speed-up':>8} {'target':>6} {'RSS MiB':>8} "
        f"{'key B/term':>10} {'RSS B/term':>10}"
    )
    if args.busy:
        print(f"beside {args.busy} busy process{'es' if args.busy > 1 else ''}")
    print(header)
    busy = start_busy(args.busy)
    try:
        run_rows(args, counts)
    finally:
        stop_busy(busy)


def run_rows(args, counts):
    for name in args.workloads:
        base_wall = None
        for t in counts:
            runs = [spawn(name, t) for _ in range(max(args.repeats, 1))]
            wall = statistics.median(r["wall"] for r in runs)
            r = runs[0]
            visits = r["phases"]["visited"]
            rate = visits / wall / t
            if t == 1:
                base_wall = wall
            speedup = base_wall / wall if base_wall is not None and t != 1 else float("nan")
            terms = max(r["terms"], 1)
            target_rate = TARGET_RATE[name] if t == 1 else None
            target_wall = f"{TARGET_WALL[name]:.3g}" if t == 1 else "-"
            target_speedup = "-" if t == 1 else f"{SPEEDUP_SHARE * t:.1f}"
            print(
                f"{name:6} {t:3d} {wall:8.3f} {target_wall:>7} {r['terms']:10d} {r['value']:14.10f} {visits:12d} "
                f"{fmt_rate(rate):>12} {fmt_rate(target_rate):>7} "
                f"{'-' if math.isnan(speedup) else f'{speedup:.2f}':>8} {target_speedup:>6} "
                f"{r['peak_rss'] / 2**20:8.0f} {r['sparse_key_bytes'] / terms:10.1f} "
                f"{(r['peak_rss'] - r['base_rss']) / terms:10.1f}",
                flush=True,
            )


if __name__ == "__main__":
    main()
