"""Several processes at once, each running one propagator: what CPU pinning does to them.

The workload is a 20-qubit open chain, 10 layers of RZZ(0.4) on the 19 edges then RX(0.3)
on every qubit, observable Z10, |c| >= 1e-8, on n_threads=1. It runs once alone, then in
--processes worker processes of a multiprocessing "spawn" pool at once, each run timed in
its own process, in three set-ups:

  default    PauliPropagator(n_threads=1): pinning on, so every process puts its worker on
             the first CPU of its affinity mask, the same CPU for all of them;
  unpinned   PauliPropagator(n_threads=1, pin_threads=False): the kernel places the workers;
  own-cpu    pinning on, and the pool's initializer gives each process a CPU of its own with
             os.sched_setaffinity (the recipe in the README).

Each row shows the slowest and the fastest run of the set-up, over --rounds rounds of one run
per process. Run by hand, from the repository root:

  PYTHONPATH=build/perf/pkg python3 -P bench/processes.py --processes 6 --rounds 3
"""

import argparse
import math
import multiprocessing as mp
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from workloads import chain_edges, ising_circuit  # noqa: E402  (it puts examples/ on sys.path)

N, LAYERS = 20, 10


def workload():
    from circuits import pauli
    from quivex import CoefficientTruncator, PauliTermSum

    circuit = ising_circuit(N, chain_edges(N), LAYERS)
    return PauliTermSum({pauli(N, "Z", 10): 1.0}), circuit, CoefficientTruncator(1e-8)


def start(barrier, cpus):
    """Pool initializer: with `cpus` (a queue), this process takes the next CPU from it. Every
    process then waits for the others, so that each takes one run and all runs overlap."""
    if cpus is not None:
        os.sched_setaffinity(0, {cpus.get()})
    import quivex  # noqa: F401

    barrier.wait()


def run(pin):
    from quivex import PauliPropagator

    observable, circuit, truncation = workload()
    propagator = PauliPropagator(truncation=truncation, n_threads=1, pin_threads=pin)
    began = time.perf_counter()
    value = propagator.expectation_value(observable, circuit).expectation_value
    return time.perf_counter() - began, value


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--processes", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if args.processes > len(cpus):
        raise SystemExit(f"--processes {args.processes} is more than the {len(cpus)} CPUs this process may use")

    alone, value = run(True)
    print(f"{len(cpus)} CPUs; the run alone: {alone:.3f} s, <Z10> = {value:.6f}")
    ctx = mp.get_context("spawn")
    for name, pin in (("default", True), ("unpinned", False), ("own-cpu", True)):
        walls = []
        for _ in range(args.rounds):
            queue = None
            if name == "own-cpu":
                queue = ctx.Queue()
                for cpu in cpus[: args.processes]:
                    queue.put(cpu)
            with ctx.Pool(args.processes, initializer=start, initargs=(ctx.Barrier(args.processes), queue)) as pool:
                results = pool.map(run, [pin] * args.processes, chunksize=1)
            walls += [w for w, v in results]
            assert all(math.isclose(v, value, rel_tol=0, abs_tol=1e-12) for _, v in results)
        print(f"{args.processes} processes, {name:8}: each run {min(walls):.3f}-{max(walls):.3f} s")


if __name__ == "__main__":
    main()
