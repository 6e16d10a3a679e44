"""The circuit families that the statevector benchmarks share.

A circuit is a list of (kind, qubits, angle); qubit 0 is the least significant
bit of the basis index, as in zelvara and Qiskit. Importing this module loads
NumPy: a benchmark that must set thread counts first imports it afterwards.
"""

import math

import numpy as np


def qft_gates(n):
    """H and controlled phases from the highest qubit down, then the swaps."""
    gates = []
    for j in reversed(range(n)):
        gates.append(("h", (j,), None))
        for k in reversed(range(j)):
            gates.append(("cp", (j, k), math.pi / 2 ** (j - k)))
    for i in range(n // 2):
        gates.append(("swap", (i, n - 1 - i), None))
    return gates


def qaoa_gates(n, layers=4):
    gates = [("h", (q,), None) for q in range(n)]
    for layer in range(layers):
        gamma, beta = 0.3 + 0.1 * layer, 0.7 - 0.05 * layer
        gates += [("rzz", (q, (q + 1) % n), gamma) for q in range(n)]
        gates += [("rx", (q,), beta) for q in range(n)]
    return gates


def hea_gates(n, layers=4):
    gates = []
    for layer in range(layers):
        gates += [("ry", (q,), 0.1 * (q + 1) + layer) for q in range(n)]
        gates += [("cx", (q, q + 1), None) for q in range(n - 1)]
    return gates


def random_gates(n, gates_per_qubit=20, seed=7):
    rng = np.random.default_rng(seed + n)
    kinds = ["h", "rx", "ry", "rz", "cx", "cz", "rzz", "cp"]
    gates = []
    for _ in range(gates_per_qubit * n):
        kind = kinds[int(rng.integers(8))]
        a, b = (int(x) for x in rng.choice(n, size=2, replace=False))
        t = float(rng.uniform(-3, 3))
        one = kind in ("h", "rx", "ry", "rz")
        angle = None if kind in ("h", "cx", "cz") else t
        gates.append((kind, (a,) if one else (a, b), angle))
    return gates


FAMILIES = {"qft": qft_gates, "qaoa": qaoa_gates, "hea": hea_gates, "random": random_gates}


def zelvara_circuit(n, gates):
    """The gates as a zelvara.Circuit (zelvara is imported here, on first use)."""
    from zelvara import Circuit

    c = Circuit(n)
    for kind, q, t in gates:
        if kind == "h":
            c.h(q[0])
        elif kind in ("rx", "ry", "rz"):
            getattr(c, kind)(q[0], t)
        elif kind in ("cx", "cz", "swap"):
            getattr(c, kind)(q[0], q[1])
        else:
            getattr(c, kind)(q[0], q[1], t)
    return c
