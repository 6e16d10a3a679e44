"""run_quantum_circuit on the native backend: OpenQASM 2.0 text against the same
circuit as a zelvara.Circuit, so the figure is what reading the text costs a run.

Each row runs one circuit with the given qubits and gates, on one QPU and split
over four. "read" is one Circuit.from_qasm2 of the text; "reads" is what the
OpenQASM run costs beyond the native one, in such reads (1.0 when the text is
read once per run); "ratio" is the OpenQASM run's time over the native one's.
Times are the best of --repeat runs.

    python bench/qasm_native_run.py
    python bench/qasm_native_run.py --quick
"""

import argparse
import os
import random
import time

from zelvara import Circuit, run_quantum_circuit


def build(num_qubits, num_gates, seed=1):
    rng = random.Random(seed)
    c = Circuit(num_qubits)
    for _ in range(num_gates):
        a = rng.randrange(num_qubits)
        r = rng.random()
        if r < 0.4 or num_qubits == 1:
            c.rx(a, rng.uniform(-3.1, 3.1))
        elif r < 0.6:
            c.h(a)
        else:
            c.cx(a, (a + 1 + rng.randrange(num_qubits - 1)) % num_qubits)
    return c.measure_all()


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat (a smoke run)")
    args = parser.parse_args()
    sizes = [(4, 2000)] if args.quick else [(4, 100000), (12, 20000), (20, 2000)]
    repeat = 1 if args.quick else args.repeat
    print(f"{len(os.sched_getaffinity(0))} processors")
    print(f"{'qubits':>6} {'gates':>7} {'n_qpus':>6} {'read ms':>8} {'qasm ms':>9} {'native ms':>9} {'reads':>6} "
          f"{'ratio':>6}")
    for num_qubits, num_gates in sizes:
        circuit = build(num_qubits, num_gates)
        text = circuit.to_qasm2()
        read = best_of(repeat, lambda: Circuit.from_qasm2(text))
        for n_qpus in (1, 4):
            def run(qc):
                return lambda: run_quantum_circuit(qc, 100, "local", backend="zelvara", n_qpus=n_qpus, seed=7)

            assert run(text)().counts == run(circuit)().counts
            qasm = best_of(repeat, run(text))
            native = best_of(repeat, run(circuit))
            print(f"{num_qubits:>6} {num_gates:>7} {n_qpus:>6} {read * 1e3:>8.2f} {qasm * 1e3:>9.2f} "
                  f"{native * 1e3:>9.2f} {(qasm - native) / read:>6.2f} {qasm / native:>6.2f}")


if __name__ == "__main__":
    main()
