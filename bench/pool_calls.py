"""Many calls in a row, with the caller's own work between them: all processors against one.

    python bench/pool_calls.py [--min 12] [--max 20] [--families qft,qaoa,hea,random]
                               [--pauses 0,0.2] [--rounds 3] [--budget 0.3]
                               [--shots-min 13] [--shots-max 16] [--train 13,14,15] [--population 8]
                               [--quick]

A user's loop builds a circuit, calls zelvara.statevector, looks at the result and
calls again: between two calls the pool's workers have gone idle. Each case is
timed call by call in two child interpreters, one that may use every processor this
process may use and one bound to the first of them (os.sched_setaffinity before
zelvara is imported, which sizes its pool); the two take turns, case by case, for
--rounds rounds. Between two calls the caller spins for the pause (milliseconds of
busy work, not a sleep). Prints the median and 90th percentile of the calls of all
rounds and the ratios all / one: at most 1 means the pool costs nothing.

Cases: zelvara.statevector on the circuit families of peers_statevector.py;
run_quantum_circuit(c, 1000, "local", backend="zelvara") on hardware-efficient
circuits (--shots-min to --shots-max qubits); a DE training of a QAOA MaxCut circuit
with a population smaller than the pool (--train qubits, the circuits of
training_throughput.py), timed one training per call. Each case also checks that
both children give the same amplitudes or counts to the bit.

To see a machine of 2 or 4 processors, restrict the whole run: taskset -c 0-1 python ...
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(cpus):
    """Answers one JSON request a line: the per-call times of one case and a digest."""
    os.sched_setaffinity(0, cpus)
    sys.path.insert(0, HERE)
    import numpy as np

    import zelvara
    from circuit_families import FAMILIES, hea_gates, zelvara_circuit
    from training_throughput import maxcut, native_qaoa, ring_with_chords

    prepared = {}

    def case(req):
        key = (req["kind"], req.get("family"), req["n"])
        if key in prepared:
            return prepared[key]
        n = req["n"]
        if req["kind"] == "statevector":
            c = zelvara_circuit(n, FAMILIES[req["family"]](n))

            def call():
                return zelvara.statevector(c)

            call.digest = lambda result: np.asarray(result).tobytes()

        elif req["kind"] == "shots":
            c = zelvara_circuit(n, hea_gates(n)).measure_all()

            def call():
                return zelvara.run_quantum_circuit(c, 1000, "local", backend="zelvara", seed=5)

            call.digest = lambda result: repr(result.counts).encode()

        else:
            edges = ring_with_chords(n)
            cost, qc = maxcut(n, edges), native_qaoa(n, edges, 2)
            de = zelvara.DE

            def call():
                return zelvara.train(qc, de(generations=3, population_size=req["population"], tolerance=-1.0), 1000, 1,
                                     qc.num_params, cost, "local", 1, 1, "bench", backend="zelvara", seed=3)

            call.digest = lambda result: repr((result.best_fitness, result.best_params)).encode()

        prepared[key] = call
        return call

    for line in sys.stdin:
        req = json.loads(line)
        call = case(req)
        # Only the first call's result is looked at: copying a large state after
        # every call would time the allocator's fresh pages rather than the call.
        digest = hashlib.sha256(call.digest(call())).hexdigest()[:16]
        t0 = time.perf_counter()
        call()
        first = time.perf_counter() - t0
        calls = max(req["min_calls"], min(req["max_calls"], int(req["budget"] / max(first, 1e-6))))
        pause = req["pause_ms"] / 1e3
        times = []
        for _ in range(calls):
            end = time.perf_counter() + pause
            while time.perf_counter() < end:  # the caller's own work
                pass
            t0 = time.perf_counter()
            call()
            times.append(time.perf_counter() - t0)
        print(json.dumps({"times": times, "digest": digest}), flush=True)


class Child:
    def __init__(self, cpus):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--child", ",".join(map(str, cpus))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"a child interpreter ended (exit {self.proc.wait()})")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def quantile(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--min", type=int, default=12)
    parser.add_argument("--max", type=int, default=20)
    parser.add_argument("--families", default="qft,qaoa,hea,random")
    parser.add_argument("--pauses", default="0,0.2", help="milliseconds of the caller's busy work between calls")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--budget", type=float, default=0.3, help="seconds of calls per case, child and round")
    parser.add_argument("--shots-min", type=int, default=13)
    parser.add_argument("--shots-max", type=int, default=16)
    parser.add_argument("--train", default="13,14,15", help="qubits of the DE trainings; empty for none")
    parser.add_argument("--population", type=int, default=8)
    parser.add_argument("--quick", action="store_true", help="small sizes, one round (a smoke run)")
    args = parser.parse_args()
    if args.child is not None:
        return child([int(c) for c in args.child.split(",")])
    if args.quick:
        args.min, args.max, args.rounds, args.budget = 10, 11, 1, 0.01
        args.shots_min, args.shots_max, args.train, args.population = 10, 10, "6", 4

    cpus = sorted(os.sched_getaffinity(0))
    print(f"processors: {len(cpus)} against 1 ({os.cpu_count()} on the machine); load average at start: "
          f"{os.getloadavg()[0]:.1f}; {args.rounds} rounds in turns")
    cases = [("statevector", f, n) for f in args.families.split(",") for n in range(args.min, args.max + 1)]
    cases += [("shots", "hea", n) for n in range(args.shots_min, args.shots_max + 1)]
    cases += [("train", "qaoa", int(n)) for n in args.train.split(",") if n]
    children = {"all": Child(cpus), "one": Child(cpus[:1])}
    try:
        for pause in (float(p) for p in args.pauses.split(",")):
            print(f"\npause {pause} ms between calls; times in ms")
            print(f"{'case':<22} {'all med':>8} {'all p90':>8} {'one med':>8} {'one p90':>8} "
                  f"{'med all/one':>11} {'p90 all/one':>11} {'same':>5}")
            for kind, family, n in cases:
                req = {"kind": kind, "family": family, "n": n, "pause_ms": pause, "budget": args.budget,
                       "min_calls": 3 if kind == "train" else 10, "max_calls": 400, "population": args.population}
                times = {"all": [], "one": []}
                digests = set()
                for r in range(args.rounds):
                    for name in (("all", "one") if r % 2 == 0 else ("one", "all")):
                        answer = children[name].ask(req)
                        times[name] += answer["times"]
                        digests.add(answer["digest"])
                med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
                p90 = {k: quantile(v, 0.9) * 1e3 for k, v in times.items()}
                label = {"statevector": f"{family} {n}", "shots": f"shots hea {n}",
                         "train": f"DE pop {args.population} qaoa {n}"}[kind]
                print(f"{label:<22} {med['all']:>8.3f} {p90['all']:>8.3f} {med['one']:>8.3f} {p90['one']:>8.3f} "
                      f"{med['all'] / med['one']:>11.2f} {p90['all'] / p90['one']:>11.2f} "
                      f"{'yes' if len(digests) == 1 else 'NO':>5}", flush=True)
    finally:
        for c in children.values():
            c.close()
    print(f"\nload average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
