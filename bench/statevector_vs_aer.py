"""zelvara.statevector against Qiskit Aer's statevector method on the same circuits.

    python bench/statevector_vs_aer.py [--min 16] [--max 26] [--step 2] [--repeat 3] [--quick]

Both simulators use every processor this process may run on (taskset limits them
alike) and fuse gates. Aer's time covers run, result and reading the statevector
back; circuits are transpiled for Aer before timing. Prints seconds and the ratio
zelvara / Aer (below 1 means zelvara is faster).
"""

import argparse
import os
import statistics
import time

import numpy as np
from qiskit import QuantumCircuit, transpile
from qiskit.synthesis.qft import synth_qft_full
from qiskit_aer import AerSimulator

import zelvara
from zelvara import Circuit
from zelvara.circuits.templates import qft


def qft_family(n):
    return qft(n), synth_qft_full(n)


def qaoa_family(n, layers=4):
    """H on every qubit, then Rzz on a ring and an Rx layer, repeated."""
    native, ref = Circuit(n), QuantumCircuit(n)
    for q in range(n):
        native.h(q)
        ref.h(q)
    for layer in range(layers):
        gamma, beta = 0.3 + 0.1 * layer, 0.7 - 0.05 * layer
        for q in range(n):
            native.rzz(q, (q + 1) % n, gamma)
            ref.rzz(gamma, q, (q + 1) % n)
        for q in range(n):
            native.rx(q, beta)
            ref.rx(beta, q)
    return native, ref


def hea_family(n, layers=4):
    """Ry on every qubit and a Cx ladder, repeated."""
    native, ref = Circuit(n), QuantumCircuit(n)
    for layer in range(layers):
        for q in range(n):
            theta = 0.1 * (q + 1) + layer
            native.ry(q, theta)
            ref.ry(theta, q)
        for q in range(n - 1):
            native.cx(q, q + 1)
            ref.cx(q, q + 1)
    return native, ref


def random_family(n, gates_per_qubit=20, seed=7):
    rng = np.random.default_rng(seed + n)
    native, ref = Circuit(n), QuantumCircuit(n)
    for _ in range(gates_per_qubit * n):
        kind = rng.integers(8)
        a, b = (int(x) for x in rng.choice(n, size=2, replace=False))
        t = float(rng.uniform(-3, 3))
        if kind == 0:
            native.h(a), ref.h(a)
        elif kind == 1:
            native.rx(a, t), ref.rx(t, a)
        elif kind == 2:
            native.ry(a, t), ref.ry(t, a)
        elif kind == 3:
            native.rz(a, t), ref.rz(t, a)
        elif kind == 4:
            native.cx(a, b), ref.cx(a, b)
        elif kind == 5:
            native.cz(a, b), ref.cz(a, b)
        elif kind == 6:
            native.rzz(a, b, t), ref.rzz(t, a, b)
        else:
            native.cp(a, b, t), ref.cp(t, a, b)
    return native, ref


FAMILIES = {"qft": qft_family, "qaoa": qaoa_family, "hea": hea_family, "random": random_family}


def best_of(repeat, f):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--min", type=int, default=16)
    parser.add_argument("--max", type=int, default=26)
    parser.add_argument("--step", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="small sizes only, one repeat (a smoke run)")
    args = parser.parse_args()
    if args.quick:
        args.min, args.max, args.repeat = 10, 12, 1

    threads = len(os.sched_getaffinity(0))
    aer = AerSimulator(method="statevector", max_parallel_threads=threads, precision="double")
    print(f"processors: {threads}")

    def aer_statevector(compiled):
        return np.asarray(aer.run(compiled, shots=1).result().get_statevector())

    for name, family in FAMILIES.items():
        print(f"\n{name}")
        print(f"{'qubits':>6} {'zelvara s':>10} {'aer s':>10} {'ratio':>6} {'max |diff|':>11}")
        for n in range(args.min, args.max + 1, args.step):
            native, ref = family(n)
            ref = ref.copy()
            ref.save_statevector()
            compiled = transpile(ref, aer, optimization_level=0)
            ours = zelvara.statevector(native)
            theirs = aer_statevector(compiled)
            diff = float(np.max(np.abs(ours - theirs)))
            del ours, theirs
            t_ours = best_of(args.repeat, lambda: zelvara.statevector(native))
            t_aer = best_of(args.repeat, lambda: aer_statevector(compiled))
            print(f"{n:>6} {t_ours:>10.4f} {t_aer:>10.4f} {t_ours / t_aer:>6.2f} {diff:>11.1e}")

    print("\nper-call overhead, small hardware-efficient circuits (2 layers)")
    print(f"{'qubits':>6} {'zelvara us':>11} {'aer us':>10} {'ratio':>6}")
    for n in range(2, 11, 2):
        native, ref = hea_family(n, layers=2)
        ref.save_statevector()
        compiled = transpile(ref, aer, optimization_level=0)
        calls = 200 if not args.quick else 20
        t_ours = best_of(3, lambda: [zelvara.statevector(native) for _ in range(calls)]) / calls
        t_aer = best_of(3, lambda: [aer_statevector(compiled) for _ in range(calls)]) / calls
        print(f"{n:>6} {t_ours * 1e6:>11.1f} {t_aer * 1e6:>10.1f} {t_ours / t_aer:>6.2f}")


if __name__ == "__main__":
    main()
