"""Training throughput: circuits evaluated per second, side by side in one run.

    python bench/training_throughput.py [--qubits 12] [--generations 5] [--population 50] [--shots 1000]
                                         [--library-qubits 4] [--library-repeat 3] [--quick]

Runs the same DE training of a QAOA MaxCut circuit (population and shots as given) on
backend="zelvara", on backend="aer" with the same native circuit, and on Aer with the
same circuit built in Qiskit; then zelvara.qml.train on Aer. Every run uses every
processor this process may use. Prints seconds, circuits per second and each peer's
throughput against the native backend's. The next line gives the optimizer's own
share: the same training with a one-qubit circuit and one shot, where almost nothing
but the optimizer and the oracle's bookkeeping is left.

Last, Qiskit's library circuit classes (RealAmplitudes, ZZFeatureMap, which wrap their
gates in one gate of their own) against the same circuits from the library's functions
(real_amplitudes, zz_feature_map), for train and qml.train on Aer: small trainings on 2
qubits with 100 shots (DE population 5 for 3 generations, and 20 for 5), then
--library-qubits qubits with the DE and shots above; best of --library-repeat turns,
with the classes' time over the functions' and whether their results are the same.
"""

import argparse
import os
import time

import zelvara
from zelvara import DE, Circuit, Param, Qubo


def ring_with_chords(n):
    edges = [(q, (q + 1) % n) for q in range(n)]
    edges += [(q, (q + n // 2) % n) for q in range(0, n // 2, 3)]
    return edges


def maxcut(n, edges):
    degree = [sum(k in e for e in edges) for k in range(n)]
    return Qubo(n, linear=[(k, float(d)) for k, d in enumerate(degree)], quadratic=[(i, j, -2.0) for i, j in edges])


def native_qaoa(n, edges, layers):
    c = Circuit(n)
    for q in range(n):
        c.h(q)
    for layer in range(layers):
        for i, j in edges:
            c.rzz(i, j, Param(2 * layer))
        for q in range(n):
            c.rx(q, Param(2 * layer + 1))
    return c.measure_all()


def qiskit_qaoa(n, edges, layers):
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector

    theta = ParameterVector("theta", 2 * layers)
    qc = QuantumCircuit(n)
    qc.h(range(n))
    for layer in range(layers):
        for i, j in edges:
            qc.rzz(theta[2 * layer], i, j)
        for q in range(n):
            qc.rx(theta[2 * layer + 1], q)
    qc.measure_all()
    return qc


def timed(label, circuits, fn, reference=None):
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    rate = circuits(result) / seconds
    against = "" if reference is None else f"   {rate / reference:8.3f} of native"
    print(f"{label:<34} {seconds:8.2f} s  {rate:10.1f} circuits/s{against}", flush=True)
    return rate, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=12)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--generations", type=int, default=5)
    parser.add_argument("--population", type=int, default=50)
    parser.add_argument("--shots", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=4)
    parser.add_argument("--library-qubits", type=int, default=4)
    parser.add_argument("--library-repeat", type=int, default=3, help="best of this many for each form")
    parser.add_argument("--quick", action="store_true", help="a tiny run that only checks the script works")
    args = parser.parse_args()
    if args.quick:
        args.qubits, args.generations, args.population, args.shots, args.rows = 4, 1, 6, 50, 2
        args.library_qubits, args.library_repeat = 2, 1

    n, p, g, shots = args.qubits, args.population, args.generations, args.shots
    edges = ring_with_chords(n)
    cost = maxcut(n, edges)
    native = native_qaoa(n, edges, args.layers)
    dims = native.num_params
    print(f"{n} qubits, {len(edges)} edges, {args.layers} layers, DE population {p}, {g} generations, "
          f"{shots} shots, {len(os.sched_getaffinity(0))} processors")

    # Qiskit and Aer are imported before anything is timed.
    zelvara.run_quantum_circuit(Circuit(1).x(0).measure_all(), 1, "local", seed=1)

    def de():
        return DE(generations=g, population_size=p, tolerance=-1.0)

    def circuits(result):
        return p * (result.iterations_run + 1)

    def train(qc, backend):
        return lambda: zelvara.train(qc, de(), shots, 1, dims, cost, "local", 1, 1, "bench", backend=backend, seed=1)

    reference, native_seconds = timed("zelvara, native circuit", circuits, train(native, "zelvara"))
    timed("aer, native circuit", circuits, train(native, "aer"), reference)
    timed("aer, Qiskit circuit", circuits, train(qiskit_qaoa(n, edges, args.layers), "aer"), reference)

    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector

    x = ParameterVector("x", n)
    feature_map = QuantumCircuit(n)
    for q in range(n):
        feature_map.ry(x[q], q)
    ansatz = qiskit_qaoa(n, edges, args.layers).remove_final_measurements(inplace=False)
    rows = [[0.1 * (r + 1) * (q + 1) for q in range(n)] for r in range(args.rows)]
    timed(f"qml.train on aer, {args.rows} rows", lambda r: circuits(r) * args.rows,
          lambda: zelvara.qml.train(feature_map, ansatz, rows, de(), shots, 1, dims, cost, "local", 1, 1, "qml",
                                    seed=1),
          reference)

    tiny = Circuit(1)
    for k in range(dims):
        tiny.rz(0, Param(k))
    tiny.measure_all()
    start = time.perf_counter()
    zelvara.train(tiny, de(), 1, 1, dims, Qubo(1), "local", 1, 1, "overhead", backend="zelvara", seed=1)
    overhead = time.perf_counter() - start
    print(f"optimizer and oracle bookkeeping: {overhead:.3f} s, {100 * overhead / native_seconds:.2f}% of the "
          "native training")

    small = [(2, 100, 5, 3), (2, 100, 20, 5)] if not args.quick else [(2, 50, 4, 1)]
    library_against_functions(small + [(args.library_qubits, shots, p, g)], rows, args.library_repeat)


def library_against_functions(cases, rows, repeat):
    """Each case is (qubits, shots, DE population, generations); qml.train takes `rows` cut to the qubits."""
    import warnings

    from qiskit.circuit.library import RealAmplitudes, ZZFeatureMap, real_amplitudes, zz_feature_map

    warnings.filterwarnings("ignore", "The class ``qiskit.circuit.library", DeprecationWarning)

    def measured(qc):
        qc.measure_all()
        return qc

    def outcome(result):
        return result.best_fitness, result.best_params, result.fitness_history

    print(f"library classes against function forms on aer, {len(rows)} rows for qml.train, best of {repeat}:")
    # Qiskit's translation machinery is imported and warmed up before anything is timed.
    for warm in (measured(RealAmplitudes(2, reps=1)), measured(ZZFeatureMap(2).compose(RealAmplitudes(2)))):
        zelvara.run_quantum_circuit(warm.assign_parameters([0.1] * warm.num_parameters), 1, "local", seed=1)
    for n, shots, population, generations in cases:
        cost = Qubo(n, linear=[(k, 1.0) for k in range(n)])
        features = [row[:n] for row in rows]

        def de():
            return DE(generations=generations, population_size=population, tolerance=-1.0)

        def trained(ansatz):
            return lambda: zelvara.train(measured(ansatz(n, reps=1)), de(), shots, 1, 2 * n, cost, "local", 1, 1,
                                         "lib", seed=1)

        def qml_trained(feature_map, ansatz):
            return lambda: zelvara.qml.train(feature_map(n), ansatz(n), features, de(), shots, 1, 4 * n, cost,
                                             "local", 1, 1, "lib", seed=1)

        pairs = [
            ("train", trained(RealAmplitudes), trained(real_amplitudes)),
            ("qml.train", qml_trained(ZZFeatureMap, RealAmplitudes), qml_trained(zz_feature_map, real_amplitudes)),
        ]
        for label, classes, functions in pairs:
            seconds, results = [float("inf")] * 2, [None] * 2
            for _ in range(repeat):  # in turns, so that the machine's load weighs on both alike
                for k, run in enumerate((classes, functions)):
                    start = time.perf_counter()
                    results[k] = outcome(run())
                    seconds[k] = min(seconds[k], time.perf_counter() - start)
            same = "the same result" if results[0] == results[1] else "DIFFERENT RESULTS"
            print(f"{label:<10} {n} qubits, {shots:>4} shots, DE {population:>2} x {generations}   classes "
                  f"{seconds[0]:8.4f} s  functions {seconds[1]:8.4f} s  {seconds[0] / seconds[1]:6.2f}x, {same}",
                  flush=True)


if __name__ == "__main__":
    main()
