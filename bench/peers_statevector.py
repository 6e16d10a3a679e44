"""zelvara.statevector side by side with other CPU statevector simulators.

    python bench/peers_statevector.py [--min 12] [--max 28] [--step 2] [--repeat 3]
                                      [--processors K] [--families qft,qaoa,hea,random]
                                      [--peers aer,qulacs,qsim] [--no-overhead] [--quick]

Peers, each used the way its documentation shows: Qiskit Aer (AerSimulator,
method "statevector", double precision, transpiled once before timing), Qulacs
(QuantumState and QuantumCircuit.update_quantum_state) and qsim through
qsimcirq (QSimSimulator.simulate on a Cirq circuit; qsim computes in float32,
half the bytes per amplitude). A peer that is not installed is left out; they
come with the project's optional "bench" extra.

Every simulator runs on the same K processors: the process is bound to them
(sched_setaffinity, which sizes zelvara's pool), OpenMP's thread count is set
to K before any peer loads, and Aer and qsim are also told K. Each time covers
building the state, the circuit's gates and reading the amplitudes back as a
NumPy array. The circuits are the same gates in every simulator's own terms;
each peer's final state is checked against ours (largest amplitude difference,
after matching qubit order) before it is timed.

Prints seconds and, per peer, its time over ours: above 1 means zelvara is
faster. Then the per-call overhead on small circuits. The load average is
printed too: figures taken while other work runs are worth little, and
--omp-wait-policy passive keeps the OpenMP peers from stalling on it. On a
host whose speed swings, --rounds R times every simulator R times in turns
(best of --repeat each time) and prints the median time and the median of the
rounds' ratios, with the share of rounds in which zelvara was faster.
"""

import argparse
import math
import os
import statistics
import sys
import time


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--min", type=int, default=12)
    parser.add_argument("--max", type=int, default=28)
    parser.add_argument("--step", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--rounds",
        type=int,
        default=1,
        help="time each size in this many rounds, the simulators in turns within each; prints the median round",
    )
    parser.add_argument("--processors", type=int, default=0, help="0: every processor this process may use")
    parser.add_argument("--families", default="qft,qaoa,hea,random")
    parser.add_argument("--peers", default="aer,qulacs,qsim", help="the peers to run beside zelvara")
    parser.add_argument("--no-overhead", action="store_true", help="leave out the per-call overhead table")
    parser.add_argument(
        "--omp-wait-policy",
        choices=["default", "passive"],
        default="default",
        help="passive: OpenMP threads sleep at once when idle. On a machine loaded by other work, spinning "
        "OpenMP teams stall on every preempted thread and measure the load rather than the simulator.",
    )
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (a smoke run)")
    args = parser.parse_args()
    if args.quick:
        args.min, args.max, args.repeat = 10, 12, 1
    return args


ARGS = parse_args()
_cpus = sorted(os.sched_getaffinity(0))
if ARGS.processors:
    _cpus = _cpus[: ARGS.processors]
    os.sched_setaffinity(0, _cpus)
THREADS = len(_cpus)
# OpenMP reads this when a peer's runtime starts, so it is set before any import.
os.environ["OMP_NUM_THREADS"] = str(THREADS)
if ARGS.omp_wait_policy == "passive":
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"

import numpy as np  # noqa: E402

import zelvara  # noqa: E402

from circuit_families import FAMILIES, hea_gates, zelvara_circuit  # noqa: E402

# ---------------------------------------------------------------- simulators


class Zelvara:
    name = "zelvara"

    def prepare(self, n, gates):
        return zelvara_circuit(n, gates)

    def run(self, prepared):
        return zelvara.statevector(prepared)


class Aer:
    name = "aer"

    def __init__(self):
        from qiskit import QuantumCircuit, transpile
        from qiskit_aer import AerSimulator

        self.QuantumCircuit, self.transpile = QuantumCircuit, transpile
        self.sim = AerSimulator(method="statevector", max_parallel_threads=THREADS, precision="double")

    def prepare(self, n, gates):
        c = self.QuantumCircuit(n)
        for kind, q, t in gates:
            if t is None:
                getattr(c, kind)(*q)
            else:
                getattr(c, kind)(t, *q)
        c.save_statevector()
        return self.transpile(c, self.sim, optimization_level=0)

    def run(self, prepared):
        return np.asarray(self.sim.run(prepared, shots=1).result().get_statevector())


class Qulacs:
    name = "qulacs"

    def __init__(self):
        import qulacs
        import qulacs.gate

        self.qulacs = qulacs

    def prepare(self, n, gates):
        q = self.qulacs
        c = q.QuantumCircuit(n)
        for kind, ops, t in gates:
            if kind == "h":
                c.add_H_gate(ops[0])
            elif kind == "rx":
                c.add_RotX_gate(ops[0], t)
            elif kind == "ry":
                c.add_RotY_gate(ops[0], t)
            elif kind == "rz":
                c.add_RotZ_gate(ops[0], t)
            elif kind == "cx":
                c.add_CNOT_gate(ops[0], ops[1])
            elif kind == "cz":
                c.add_CZ_gate(ops[0], ops[1])
            elif kind == "swap":
                c.add_SWAP_gate(ops[0], ops[1])
            elif kind == "rzz":
                # exp(i angle/2 Z Z) in Qulacs' sign convention.
                c.add_multi_Pauli_rotation_gate([ops[0], ops[1]], [3, 3], -t)
            elif kind == "cp":
                g = q.gate.U1(ops[1], t)
                g.add_control_qubit(ops[0], 1)
                c.add_gate(g)
        return n, c

    def run(self, prepared):
        n, c = prepared
        state = self.qulacs.QuantumState(n)
        c.update_quantum_state(state)
        return state.get_vector()


class Qsim:
    name = "qsim"

    def __init__(self):
        import cirq
        import qsimcirq

        self.cirq = cirq
        self.sim = qsimcirq.QSimSimulator(qsim_options=qsimcirq.QSimOptions(cpu_threads=THREADS))

    def prepare(self, n, gates):
        cirq = self.cirq
        # Cirq's first qubit is the most significant: name them from the top.
        qs = cirq.LineQubit.range(n)[::-1]
        ops = []
        for kind, q, t in gates:
            if kind == "h":
                ops.append(cirq.H(qs[q[0]]))
            elif kind == "rx":
                ops.append(cirq.rx(t)(qs[q[0]]))
            elif kind == "ry":
                ops.append(cirq.ry(t)(qs[q[0]]))
            elif kind == "rz":
                ops.append(cirq.rz(t)(qs[q[0]]))
            elif kind == "cx":
                ops.append(cirq.CNOT(qs[q[0]], qs[q[1]]))
            elif kind == "cz":
                ops.append(cirq.CZ(qs[q[0]], qs[q[1]]))
            elif kind == "swap":
                ops.append(cirq.SWAP(qs[q[0]], qs[q[1]]))
            elif kind == "rzz":
                ops.append(cirq.ZZPowGate(exponent=t / math.pi, global_shift=-0.5)(qs[q[0]], qs[q[1]]))
            elif kind == "cp":
                ops.append(cirq.CZPowGate(exponent=t / math.pi)(qs[q[0]], qs[q[1]]))
        circuit = cirq.Circuit(ops)
        return circuit, cirq.LineQubit.range(n)

    def run(self, prepared):
        circuit, order = prepared
        return self.sim.simulate(circuit, qubit_order=order).final_state_vector


def peers():
    found = []
    for cls in (Aer, Qulacs, Qsim):
        if cls.name not in ARGS.peers.split(","):
            continue
        try:
            found.append(cls())
        except ImportError as e:
            print(f"{cls.name}: not installed ({e.name}); left out")
    return found


def best_of(repeat, f):
    # Let the previous simulator's spinning worker threads fall asleep first.
    time.sleep(0.25)
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ours = Zelvara()
    others = peers()
    lscpu_cache = []
    for level in ("L1d", "L2", "L3"):
        try:
            idx = {"L1d": "index0", "L2": "index2", "L3": "index3"}[level]
            with open(f"/sys/devices/system/cpu/cpu{_cpus[0]}/cache/{idx}/size") as f:
                lscpu_cache.append(f"{level} {f.read().strip()}")
        except OSError:
            pass
    print(f"processors: {THREADS} ({os.cpu_count()} on the machine); caches per core or shared: {', '.join(lscpu_cache)}")
    print(f"load average at start: {os.getloadavg()[0]:.1f}; OpenMP wait policy: {ARGS.omp_wait_policy}")
    names = [p.name for p in others]
    header = f"{'qubits':>6} {'zelvara s':>10}" + "".join(f" {n + ' s':>10}" for n in names)
    header += "".join(f" {n + '/ours':>11}" for n in names) + "".join(f" {'diff ' + n:>11}" for n in names)
    if ARGS.rounds > 1:
        header += "".join(f" {'won vs ' + n:>14}" for n in names)
    for family_name in ARGS.families.split(","):
        family = FAMILIES[family_name]
        print(f"\n{family_name}")
        print(header)
        for n in range(ARGS.min, ARGS.max + 1, ARGS.step):
            gates = family(n)
            mine = ours.prepare(n, gates)
            reference = ours.run(mine)
            row_diffs = []
            prepared = {}
            for p in others:
                prepared[p.name] = p.prepare(n, gates)
                theirs = np.asarray(p.run(prepared[p.name]))
                row_diffs.append(float(np.max(np.abs(reference - theirs))))
                del theirs
            del reference
            repeat = ARGS.repeat if n < 26 else 1
            rounds = ARGS.rounds if n < 26 else 1
            runners = [lambda: ours.run(mine)] + [lambda p=p: p.run(prepared[p.name]) for p in others]
            samples = [[] for _ in runners]
            for r in range(rounds):
                # Turns rotate so that no simulator always follows the same one.
                for k in range(len(runners)):
                    i = (k + r) % len(runners)
                    samples[i].append(best_of(repeat, runners[i]))
            t_ours = statistics.median(samples[0])
            row_times = [statistics.median(s) for s in samples[1:]]
            ratios = [statistics.median(t / o for t, o in zip(s, samples[0])) for s in samples[1:]]
            line = f"{n:>6} {t_ours:>10.4f}" + "".join(f" {t:>10.4f}" for t in row_times)
            line += "".join(f" {q:>11.2f}" for q in ratios)
            line += "".join(f" {d:>11.1e}" for d in row_diffs)
            if rounds > 1:
                line += "".join(
                    f" {sum(t > o for t, o in zip(s, samples[0])) / rounds:>14.0%}" for s in samples[1:]
                )
            print(line, flush=True)

    if ARGS.no_overhead:
        return 0
    print("\nper-call overhead, small hardware-efficient circuits (2 layers), microseconds")
    print(f"{'qubits':>6} {'zelvara':>10}" + "".join(f" {n:>10}" for n in names) + "".join(f" {n + '/ours':>11}" for n in names))
    calls = 20 if ARGS.quick else 300
    for n in range(2, 11, 2):
        gates = hea_gates(n, layers=2)
        mine = ours.prepare(n, gates)
        t_ours = best_of(3, lambda: [ours.run(mine) for _ in range(calls)]) / calls
        row = []
        for p in others:
            prep = p.prepare(n, gates)
            row.append(best_of(3, lambda: [p.run(prep) for _ in range(calls)]) / calls)
        print(f"{n:>6} {t_ours * 1e6:>10.1f}" + "".join(f" {t * 1e6:>10.1f}" for t in row) + "".join(f" {t / t_ours:>11.2f}" for t in row), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
