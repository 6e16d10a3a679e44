"""Many calls in a row, with the caller's own work between them: all processors against one.

    python bench/pool_calls.py [--min 12] [--max 20] [--families qft,qaoa,hea,random]
                               [--pauses 0,0.2] [--rounds 3] [--budget 0.3]
                               [--shots-min 13] [--shots-max 16] [--train 13,14,15] [--population 8]
                               [--against BUILD ...] [--no-one] [--busy N] [--json FILE]
                               [--idle-cpu] [--quick]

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

--against BUILD adds a child on every processor running another build, in the same
turns: BUILD is a Python interpreter or a virtual environment that has it installed,
a directory holding the installed package (put first on its path), or a commit of
this repository, which is built once into build/bench-builds/<commit>. Its columns
and the ratio all / best(BUILD, one) follow. --no-one leaves out the one-processor
child. --busy N runs N processes of busy work beside the whole run (one per
processor loads the machine). --json appends each case's figures as a JSON line.

--idle-cpu measures instead the processor time that each build (this one and every
--against) burns in a process that sleeps 1 to 20 ms between calls, and while it
sleeps 1 s after its last call, per wall second.

To see a machine of 2 or 4 processors, restrict the whole run: taskset -c 0-1 python ...
"""

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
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
        if req.get("idle"):
            print(json.dumps(idle_cpu(call, req)), flush=True)
            continue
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


def idle_cpu(call, req):
    """Processor time per wall second: with sleeps of each pause between calls, then idle."""
    call()
    out = {}
    for pause_ms in req["sleeps_ms"]:
        wall0, cpu0 = time.perf_counter(), time.process_time()
        calls_cpu = 0.0
        end = wall0 + req["seconds"]
        while time.perf_counter() < end:
            c0 = time.process_time()
            call()
            calls_cpu += time.process_time() - c0
            time.sleep(pause_ms / 1e3)
        wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
        out[str(pause_ms)] = (cpu - calls_cpu) / wall  # burnt outside the calls
    cpu0 = time.process_time()
    time.sleep(1.0)
    out["idle"] = time.process_time() - cpu0
    return out


def resolve_build(spec):
    """The interpreter and extra path that run the build named by --against."""
    if os.path.isfile(spec) and os.access(spec, os.X_OK):
        return spec, None
    if os.path.isfile(os.path.join(spec, "bin", "python")):
        return os.path.join(spec, "bin", "python"), None
    if os.path.isdir(spec):
        return sys.executable, os.path.abspath(spec)
    repo = os.path.dirname(HERE)
    commit = subprocess.run(["git", "-C", repo, "rev-parse", "--short", spec], capture_output=True, text=True)
    if commit.returncode != 0:
        raise SystemExit(f"--against {spec}: not an interpreter, a directory or a commit of this repository")
    commit = commit.stdout.strip()
    target = os.path.join(repo, "build", "bench-builds", commit)
    if not os.path.isdir(os.path.join(target, "zelvara_python")):
        with tempfile.TemporaryDirectory() as tree:
            print(f"building {commit} into {target}", flush=True)
            subprocess.run(["git", "-C", repo, "worktree", "add", "--detach", tree, commit], check=True,
                           capture_output=True)
            try:
                subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", target,
                                f"--config-settings=build-dir={os.path.join(tree, 'build', 'wheel')}", tree],
                               check=True)
            finally:
                subprocess.run(["git", "-C", repo, "worktree", "remove", "--force", tree], capture_output=True)
    return sys.executable, target


class Child:
    def __init__(self, cpus, python=sys.executable, path=None):
        env = dict(os.environ)
        if path:
            env["PYTHONPATH"] = path + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        self.proc = subprocess.Popen(
            [python, os.path.abspath(__file__), "--child", ",".join(map(str, cpus))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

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
    parser.add_argument("--against", action="append", default=[], metavar="BUILD",
                        help="another build timed beside this one: interpreter, venv, package directory or commit")
    parser.add_argument("--no-one", action="store_true", help="no child bound to one processor")
    parser.add_argument("--busy", type=int, default=0, help="busy processes of our own beside the run")
    parser.add_argument("--json", help="append each case's figures to this file, a JSON object a line")
    parser.add_argument("--idle-cpu", action="store_true", help="processor time burnt between calls and idle")
    parser.add_argument("--quick", action="store_true", help="small sizes, one round (a smoke run)")
    args = parser.parse_args()
    if args.child is not None:
        return child([int(c) for c in args.child.split(",")])
    if args.quick:
        args.min, args.max, args.rounds, args.budget = 10, 11, 1, 0.01
        args.shots_min, args.shots_max, args.train, args.population = 10, 10, "6", 4

    cpus = sorted(os.sched_getaffinity(0))
    builds = [(spec, *resolve_build(spec)) for spec in args.against]
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.busy)]
    try:
        if args.idle_cpu:
            return idle_table(args, cpus, builds)
        return sweep(args, cpus, builds)
    finally:
        for b in busy:
            b.kill()
            b.wait()


def idle_table(args, cpus, builds):
    sleeps = [1, 5, 20]
    print(f"processors: {len(cpus)}; load average at start: {os.getloadavg()[0]:.1f}")
    print("processor time burnt outside the calls, per wall second (sleeps between calls), and in 1 s idle")
    print(f"{'build':<28} {'case':<14} " + " ".join(f"{str(s) + ' ms':>8}" for s in sleeps) + f" {'idle':>8}")
    for label, python, path in [("this", sys.executable, None)] + builds:
        child = Child(cpus, python, path)
        try:
            for family, n in (("hea", 16), ("random", 18)):
                req = {"kind": "statevector", "family": family, "n": n, "idle": True, "sleeps_ms": sleeps,
                       "seconds": 2.0}
                out = child.ask(req)
                print(f"{label:<28} {family + ' ' + str(n):<14} " +
                      " ".join(f"{out[str(s)]:>8.4f}" for s in sleeps) + f" {out['idle']:>8.4f}", flush=True)
        finally:
            child.close()
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


def sweep(args, cpus, builds):
    print(f"processors: {len(cpus)} against 1 ({os.cpu_count()} on the machine); load average at start: "
          f"{os.getloadavg()[0]:.1f}; {args.rounds} rounds in turns; {args.busy} busy processes beside"
          + "".join(f"; B{i + 1} = {spec}" for i, (spec, _, _) in enumerate(builds)))
    cases = [("statevector", f, n) for f in args.families.split(",") for n in range(args.min, args.max + 1)]
    cases += [("shots", "hea", n) for n in range(args.shots_min, args.shots_max + 1)]
    cases += [("train", "qaoa", int(n)) for n in args.train.split(",") if n]
    children = {"all": Child(cpus)}
    if not args.no_one:
        children["one"] = Child(cpus[:1])
    for i, (_, python, path) in enumerate(builds):
        children[f"B{i + 1}"] = Child(cpus, python, path)
    names = list(children)
    others = [k for k in names if k != "all"]
    try:
        for pause in (float(p) for p in args.pauses.split(",")):
            print(f"\npause {pause} ms between calls; times in ms, median / 90th percentile")
            header = f"{'case':<22} " + " ".join(f"{k + ' med':>8} {k + ' p90':>8}" for k in names)
            header += " " + " ".join(f"{'all/' + k:>8}" for k in others)
            if len(others) > 1:
                header += f" {'all/best':>8} {'p90/best':>8}"
            print(header + f" {'same':>5}")
            for kind, family, n in cases:
                req = {"kind": kind, "family": family, "n": n, "pause_ms": pause, "budget": args.budget,
                       "min_calls": 3 if kind == "train" else 10, "max_calls": 400, "population": args.population}
                times = {k: [] for k in names}
                digests = set()
                for r in range(args.rounds):
                    shift = r % len(names)
                    for name in names[shift:] + names[:shift]:
                        answer = children[name].ask(req)
                        times[name] += answer["times"]
                        digests.add(answer["digest"])
                med = {k: statistics.median(v) * 1e3 for k, v in times.items()}
                p90 = {k: quantile(v, 0.9) * 1e3 for k, v in times.items()}
                label = {"statevector": f"{family} {n}", "shots": f"shots hea {n}",
                         "train": f"DE pop {args.population} qaoa {n}"}[kind]
                line = f"{label:<22} " + " ".join(f"{med[k]:>8.3f} {p90[k]:>8.3f}" for k in names)
                line += " " + " ".join(f"{med['all'] / med[k]:>8.2f}" for k in others)
                if len(others) > 1:
                    best = min(others, key=lambda k: med[k])
                    best90 = min(p90[k] for k in others)
                    line += f" {med['all'] / med[best]:>8.2f} {p90['all'] / best90:>8.2f}"
                print(line + f" {'yes' if len(digests) == 1 else 'NO':>5}", flush=True)
                if args.json:
                    with open(args.json, "a") as f:
                        f.write(json.dumps({"case": label, "kind": kind, "family": family, "n": n, "pause_ms": pause,
                                            "processors": len(cpus), "busy": args.busy, "median_ms": med,
                                            "p90_ms": p90, "same": len(digests) == 1,
                                            "builds": {f"B{i + 1}": spec for i, (spec, _, _) in enumerate(builds)},
                                            "load": os.getloadavg()[0]}) + "\n")
    finally:
        for c in children.values():
            c.close()
    print(f"\nload average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
