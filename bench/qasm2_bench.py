"""OpenQASM 2.0 reading and writing: zelvara against Qiskit on the same texts and circuits.

Reading: the same program text through zelvara.Circuit.from_qasm2 and qiskit.qasm2.loads
(with the legacy custom instructions, so rzz, rxx, cp and swap resolve as in qelib1.inc).
Writing: the circuit each of them read, through Circuit.to_qasm2 and qiskit.qasm2.dumps.
Ratios are Qiskit's time over ours: above 1 means zelvara is faster.

    python bench/qasm2_bench.py                  # 10^5 and 10^6 gates, best of 3
    python bench/qasm2_bench.py --sizes 1000 --repeat 1
"""

import argparse
import gc
import random
import sys
import time

import qiskit
import qiskit.qasm2

import zelvara

NUM_QUBITS = 20


def program(num_gates, seed=1):
    """A program of `num_gates` gate statements over every kind both readers know,
    with angles written as writers write them, then a measurement of every qubit."""
    rng = random.Random(seed)
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{NUM_QUBITS}];", f"creg c[{NUM_QUBITS}];"]
    one = ["h", "x", "y", "z", "s", "t", "sdg", "tdg"]
    rot = ["rx", "ry", "rz", "p"]
    two = ["cx", "cz", "swap"]
    rot2 = ["rzz", "rxx", "cp"]

    def angle():
        return f"{rng.uniform(-6.3, 6.3):.12f}" if rng.random() < 0.8 else rng.choice(["pi/2", "-pi/4", "3*pi/4"])

    for _ in range(num_gates):
        a = rng.randrange(NUM_QUBITS)
        b = (a + 1 + rng.randrange(NUM_QUBITS - 1)) % NUM_QUBITS
        r = rng.random()
        if r < 0.3:
            lines.append(f"{rng.choice(one)} q[{a}];")
        elif r < 0.55:
            lines.append(f"{rng.choice(rot)}({angle()}) q[{a}];")
        elif r < 0.65:
            lines.append(f"u3({angle()},{angle()},{angle()}) q[{a}];")
        elif r < 0.9:
            lines.append(f"{rng.choice(two)} q[{a}],q[{b}];")
        else:
            lines.append(f"{rng.choice(rot2)}({angle()}) q[{a}],q[{b}];")
    lines.append("measure q -> c;")
    return "\n".join(lines) + "\n"


def best_of(repeat, fn):
    best = float("inf")
    result = None
    for _ in range(repeat):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def qiskit_loads(text):
    return qiskit.qasm2.loads(text, custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000], help="gate counts")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement; the best is kept")
    args = parser.parse_args(argv)

    print(f"zelvara {getattr(zelvara, '__version__', '?')}, qiskit {qiskit.__version__}, "
          f"python {sys.version.split()[0]}; {NUM_QUBITS} qubits; best of {args.repeat}")
    print(f"{'gates':>9} {'op':<6} {'text MB':>8} {'zelvara s':>10} {'qiskit s':>10} {'ratio':>7}")
    for size in args.sizes:
        text = program(size)
        mb = len(text) / 1e6

        ours_read, ours = best_of(args.repeat, lambda: zelvara.Circuit.from_qasm2(text))
        theirs_read, theirs = best_of(args.repeat, lambda: qiskit_loads(text))
        if len(ours) != size + 1 or theirs.size() != size + NUM_QUBITS:
            raise SystemExit(f"unexpected circuit sizes: {len(ours)}, {theirs.size()}")
        print(f"{size:>9} {'read':<6} {mb:>8.1f} {ours_read:>10.4f} {theirs_read:>10.4f} "
              f"{theirs_read / ours_read:>7.1f}")

        ours_write, ours_text = best_of(args.repeat, ours.to_qasm2)
        theirs_write, theirs_text = best_of(args.repeat, lambda: qiskit.qasm2.dumps(theirs))
        print(f"{size:>9} {'write':<6} {len(ours_text) / 1e6:>8.1f} {ours_write:>10.4f} {theirs_write:>10.4f} "
              f"{theirs_write / ours_write:>7.1f}")
        del ours, theirs, ours_text, theirs_text


if __name__ == "__main__":
    main()
