"""nalvo families through the companion package: raise time, per-call overhead, training throughput.

Speaks the package's three calls, and for the parts of a call its family's QPU actors and its
QPU class, so the same script measures any version of it since the move to Dask: put that
version's `zelvara_python` first on PYTHONPATH to compare two side by side.

  python bench/nalvo_bench.py [--qpus 1 2 4] [--repeat 3] [--quick]

raise:    connect_to_infrastructure("nalvo") until every QPU is ready, and the release after it
call:     one run_qcs of one 2-qubit circuit per QPU, 16 shots (the overhead of a call), beside what
          it is made of, measured in turns with it: the empty round trip to every QPU's actor, and
          the QPU's own work for that circuit (a QPU's Aer of one thread in this process); "rest" is the
          call less the two; "in call" is the QPUs' work within those calls as they timed it
          themselves (the slowest QPU's mean), and the second "rest" the call less it and the
          round trip
waves:    the calls of a training: a population of 32 bound 8-qubit ansatz circuits, sent in
          waves of one circuit per QPU as the sequential planner does, 256 shots, circuits/s
train:    zelvara.train of that ansatz on "nalvo" (DE, population 16, 4 generations, 256 shots),
          circuits/s over the whole call, raising and releasing its QPUs included
"""

import argparse
import math
import os
import random
import statistics
import time

import zelvara_python as zp

HEAD = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
TINY = HEAD + "qreg q[2];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\nmeasure q -> c;\n"


def ansatz(rng, qubits=8, layers=3):
    lines = [HEAD, f"qreg q[{qubits}];\ncreg c[{qubits}];\n"]
    for _ in range(layers):
        lines += [f"ry({rng.uniform(0, math.pi)}) q[{q}];\n" for q in range(qubits)]
        lines += [f"cx q[{q}],q[{q + 1}];\n" for q in range(qubits - 1)]
    lines.append("measure q -> c;\n")
    return "".join(lines)


def native_ansatz(qubits=8, layers=3):
    import zelvara

    circuit = zelvara.Circuit(qubits)
    for layer in range(layers):
        for q in range(qubits):
            circuit.ry(q, zelvara.Param(layer * qubits + q))
        for q in range(qubits - 1):
            circuit.cx(q, q + 1)
    return circuit.measure_all()


def train_rate(n, generations):
    import zelvara

    sent = []
    run_qcs = zp.run_qcs

    def counting(*args, **kwargs):
        sent.append(len(kwargs["qcs"]))
        return run_qcs(*args, **kwargs)

    circuit = native_ansatz()
    zp.run_qcs = counting
    try:
        start = time.perf_counter()
        zelvara.train(circuit, zelvara.DE(generations=generations, population_size=16), 256, n,
                      circuit.num_params, lambda bits: float(bits.count("1")), "nalvo", 1, 1, "bench", seed=3)
        return sum(sent) / (time.perf_counter() - start)
    finally:
        zp.run_qcs = run_qcs


def mean_ms(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls * 1e3


def in_call_work(actors):
    """Each QPU's runs so far and its seconds spent in them, or None from a QPU that does not count."""
    try:
        return [actor.work_done().result() for actor in actors]
    except AttributeError:
        return None


def call_parts(family, name, n, calls):
    """Per-call ms of run_qcs, of an empty round trip to every QPU's actor, of a QPU's own work in
    this process, and of the QPUs' work within those calls as they timed it (None when they do not)."""
    from zelvara_python import _qpu

    try:
        from zelvara_python._simulator import Simulator
    except ImportError:  # a version whose actor runs Aer itself
        Simulator = _qpu.Qpu
    actors = [qpu.actor for qpu in family._qpus]
    local_qpu = Simulator(1)
    payloads = [_qpu.encode_circuit(TINY)]

    def call():
        zp.run_qcs("nalvo", family_id=name, qcs=[TINY] * n, shots=16, seed=1)

    def round_trip():
        for future in [actor.info() for actor in actors]:
            future.result()

    def work():
        local_qpu.run("automatic", 16, payloads, [1])

    parts = ([], [], [], [])
    for _ in range(5):  # in turns, so that the machine's load weighs on all three alike
        for samples, fn in zip(parts, (call, round_trip, work)):
            fn()
            before = in_call_work(actors) if fn is call else None
            samples.append(mean_ms(fn, calls))
            if before is not None:
                after = in_call_work(actors)
                # The QPUs work side by side: a call waits for the slowest.
                parts[3].append(max((a["seconds"] - b["seconds"]) / max(a["runs"] - b["runs"], 1) * 1e3
                                    for a, b in zip(after, before)))
    return [statistics.median(samples) if samples else None for samples in parts]


def bench(n, repeat, calls, generations):
    raises, releases, per_call, throughput, parts = [], [], [], [], []
    rng = random.Random(5)
    population = [ansatz(rng) for _ in range(32)]
    for attempt in range(repeat):
        name = f"bench-{os.getpid()}-{n}-{attempt}"
        start = time.perf_counter()
        family = zp.connect_to_infrastructure("nalvo", n=n, t="01:00:00", n_nodes=1, family_name=name,
                                              cores_per_qpu=1)
        raises.append(time.perf_counter() - start)
        try:
            zp.run_qcs("nalvo", family_id=name, qcs=[TINY] * n, shots=16, seed=1)  # warm
            start = time.perf_counter()
            for call in range(calls):
                zp.run_qcs("nalvo", family_id=name, qcs=[TINY] * n, shots=16, seed=call)
            per_call.append((time.perf_counter() - start) / calls)
            parts.append(call_parts(family, name, n, calls))
            start = time.perf_counter()
            sent = 0
            for generation in range(generations):
                for wave in range(0, len(population), n):
                    batch = population[wave:wave + n]
                    zp.run_qcs("nalvo", family_id=name, qcs=batch, shots=256, seed=generation)
                    sent += len(batch)
            throughput.append(sent / (time.perf_counter() - start))
        finally:
            start = time.perf_counter()
            zp.disconnect_from_infrastructure("nalvo", family=family)
            releases.append(time.perf_counter() - start)
    trained = [train_rate(n, generations) for _ in range(repeat)]
    medians = [None if parts[0][k] is None else statistics.median(p[k] for p in parts) for k in range(4)]
    return statistics.median(raises), statistics.median(releases), statistics.median(per_call), medians, \
        statistics.median(throughput), statistics.median(trained)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qpus", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="one small pass, to keep the script working")
    args = parser.parse_args()
    if args.quick:
        args.qpus, args.repeat = [1], 1
    calls, generations = (5, 1) if args.quick else (50, 4)
    print(f"zelvara_python from {os.path.dirname(zp.__file__)}; {os.cpu_count()} processors, "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"{'QPUs':>4} {'raise s':>8} {'release s':>9} {'call ms':>8} | {'in turns: call':>14} {'round trip':>10} "
          f"{'QPU work':>8} {'rest':>6} {'in call':>7} {'rest':>6} | {'waves circuits/s':>17} "
          f"{'train circuits/s':>17}")
    for n in args.qpus:
        raise_s, release_s, call_s, (turn_call, trip, work, in_call), rate, trained = bench(n, args.repeat, calls,
                                                                                           generations)
        timed = "      -      -" if in_call is None else f"{in_call:>7.2f} {turn_call - trip - in_call:>6.2f}"
        print(f"{n:>4} {raise_s:>8.2f} {release_s:>9.3f} {call_s * 1e3:>8.2f} | {turn_call:>14.2f} {trip:>10.2f} "
              f"{work:>8.2f} {turn_call - trip - work:>6.2f} {timed} | {rate:>17.1f} {trained:>17.1f}", flush=True)
    print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
