"""zelvara.train and zelvara.qml.train: arguments, checks in order, seeds, outcome and errors."""

import inspect
import itertools
import math
import re
import textwrap

import pytest

import zelvara
from zelvara import DE, PSO, QNG, CachedCost, Circuit, Ising, Param, Qubo, train

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"

# A 4-node ring with one chord: its best cut is 4 (the bipartition {0, 2} | {1, 3}).
EDGES = [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)]
NODES = 4


def maxcut_qubo(edges=EDGES, n=NODES):
    degree = [0] * n
    for i, j in edges:
        degree[i] += 1
        degree[j] += 1
    return Qubo(n, linear=[(k, float(d)) for k, d in enumerate(degree)], quadratic=[(i, j, -2.0) for i, j in edges])


def cut_of(bits, edges=EDGES):
    x = [int(b) for b in reversed(bits)]
    return sum(x[i] != x[j] for i, j in edges)


def best_cut(edges=EDGES, n=NODES):
    return max(cut_of("".join(bits), edges) for bits in itertools.product("01", repeat=n))


def ry_ansatz(n=NODES):
    c = Circuit(n)
    for q in range(n):
        c.ry(q, Param(q))
    return c.measure_all()


def small_de(**kwargs):
    return DE(generations=kwargs.pop("generations", 3), population_size=kwargs.pop("population_size", 6), **kwargs)


def native_train(qc=None, method=None, expectation=None, dimensions=None, shots=64, **kwargs):
    qc = ry_ansatz() if qc is None else qc
    kwargs.setdefault("backend", "zelvara")
    return train(qc, method or small_de(), shots, 1, qc.num_params if dimensions is None else dimensions,
                 expectation or maxcut_qubo(), "local", 1, 1, kwargs.pop("id", "t"), **kwargs)


def qiskit_ansatz(n=2):
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector

    theta = ParameterVector("theta", n)
    qc = QuantumCircuit(n)
    for q in range(n):
        qc.ry(theta[q], q)
    qc.measure_all()
    return qc


def test_signatures_and_registration():
    assert str(inspect.signature(zelvara.train)) == (
        "(qc, method, shots, n_qpus, dimensions, expectation_function, infrastructure, nodes, cores_per_qpu, id, "
        "sim_method='automatic', noise_model=None, backend='aer', seed=None, fusion=None)"
    )
    assert str(inspect.signature(zelvara.qml.train)) == (
        "(feature_map, ansatz, x_train, method, shots, n_qpus, dimensions, expectation_function, infrastructure, "
        "nodes, cores_per_qpu, id, sim_method='automatic', noise_model=None, backend='aer', seed=None)"
    )
    assert zelvara.qml.__all__ == ["train"]
    assert zelvara.__all__.index("train") < zelvara.__all__.index("run_quantum_circuit")
    for fn in (zelvara.train, zelvara.qml.train):
        assert "TrainResult" in fn.__doc__ and "Ctrl+C" in fn.__doc__


def invalid_char(char, prefix):
    return (f"id contains invalid character {char}; only ASCII letters, digits, '.', '_' and '-' are allowed "
            f"(got {prefix})")


NATIVE_NEEDS_CIRCUIT = (
    "the native 'zelvara' backend requires a native zelvara.Circuit; got a Qiskit circuit. Build it with "
    'zelvara.Circuit or use backend="aer"'
)
VORQ_NEEDS_CIRCUIT = (
    "the 'vorq' infrastructure requires a native zelvara.Circuit (GIL-free serialization); got a Qiskit circuit. "
    "Build it with zelvara.Circuit"
)
VORQ_REFUSED = "the 'vorq' infrastructure is not available: this build of zelvara has no support for real QPUs"
COST_TYPE = ("expectation_function must be a callable (bitstring -> float), a zelvara.CachedCost(callable), or a "
             "zelvara.Qubo / zelvara.Ising observable")
METHOD_TYPE = "method must be an instance of zelvara.DE, zelvara.PSO, or zelvara.QNG"


def args_of(qc="native", shots=10, n_qpus=1, dimensions=4, cost=None, infrastructure="local", nodes=1, cores=1,
            id="ok", method=None, **kwargs):
    circuit = ry_ansatz() if qc == "native" else qc
    return (circuit, method or small_de(), shots, n_qpus, dimensions, cost or maxcut_qubo(), infrastructure, nodes,
            cores, id), kwargs


# Each case is built so that a check placed earlier or later than it should be
# would report a different message.
ORDER_CASES = [
    ("shots before a bad id", dict(shots=0, id="a b"), "shots must be >= 1, got 0"),
    ("n_qpus", dict(n_qpus=0, id=""), "n_qpus must be >= 1, got 0"),
    ("nalvo nodes", dict(infrastructure="nalvo", nodes=0, cores=0, id=""),
     "nodes must be >= 1 for the 'nalvo' infrastructure, got 0"),
    ("nalvo cores", dict(infrastructure="nalvo", cores=0, id=""),
     "cores_per_qpu must be >= 1 for the 'nalvo' infrastructure, got 0"),
    ("empty id", dict(id="", dimensions=9), "id must not be empty"),
    ("space in id", dict(id="a b", dimensions=9), invalid_char("' '", '"a b"')),
    ("a long id with a space is a character error", dict(id="x" * 99 + " "),
     invalid_char("' '", '"' + "x" * 99 + ' "')),
    ("65 characters", dict(id="y" * 65, dimensions=9), f"id must be at most 64 characters, got 65 (\"{'y' * 65}\")"),
    ("non-ASCII letter", dict(id="caf\u00e9"), invalid_char("'\u00e9'", '"caf\u00e9"')),
    ("escapes", dict(id='a"\\\t\''), invalid_char("'\"'", '"a\\"\\\\\\t\'"')),
    ("control characters", dict(id="a\x01"), invalid_char("'\\u{1}'", '"a\\u{1}"')),
    ("dimensions of a native circuit", dict(dimensions=3, backend="bogus"),
     "dimensions (3) does not match the circuit's free parameters (4)"),
    ("Qiskit circuit on a native backend, even on nalvo",
     dict(qc=object(), infrastructure="nalvo", backend="statevector", fusion=True), NATIVE_NEEDS_CIRCUIT),
    ("Qiskit circuit on vorq", dict(qc=object(), infrastructure="vorq", fusion=True), VORQ_NEEDS_CIRCUIT),
    ("native circuit on vorq", dict(infrastructure="vorq"), VORQ_REFUSED),
    ("backend name with a different case is the builder's", dict(qc=object(), backend="Statevector"),
     "unknown local backend 'Statevector'; expected \"aer\" or \"zelvara\""),
    ("fusion with aer after everything else", dict(fusion=True, method="not a method", cost=5),
     'fusion=True applies only to the native backend="zelvara"; backend "aer" on infrastructure "local" cannot '
     "fuse gates. Omit fusion, or pass fusion=False for a gate-by-gate run."),
    ("noise model on the native backend", dict(backend="zelvara", noise_model=object()),
     "the native 'zelvara' backend is a noiseless statevector simulator and does not accept a noise_model; use "
     'backend="aer"'),
]


@pytest.mark.parametrize("name, overrides, message", ORDER_CASES, ids=[c[0] for c in ORDER_CASES])
def test_checks_in_order(name, overrides, message):
    keys = ("qc", "shots", "n_qpus", "dimensions", "cost", "infrastructure", "nodes", "cores", "id", "method")
    positional = {k: overrides.pop(k) for k in list(overrides) if k in keys}
    args, kwargs = args_of(**positional, **overrides)
    with pytest.raises(ValueError) as info:
        train(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "overrides, message",
    [
        (dict(cost=5), COST_TYPE),
        (dict(cost=CachedCost(len), method="DE"), METHOD_TYPE),
        (dict(cost=CachedCost(len), method=None), METHOD_TYPE),
    ],
)
def test_cost_and_method_types_are_checked_after_the_backend(overrides, message):
    method = overrides.pop("method", DE())
    args, kwargs = args_of(cost=overrides.pop("cost"), backend="zelvara")
    args = (args[0], method) + args[2:]
    with pytest.raises(TypeError) as info:
        train(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs, exc, pattern",
    [
        (dict(shots=1.5), TypeError, r"^argument 'shots': 'float' object cannot be interpreted as an integer$"),
        (dict(seed=-1), OverflowError, r"^(?!argument)"),
        (dict(dimensions=2**32), OverflowError, r"^(?!argument)"),
        (dict(seed=2**64), OverflowError, r"^(?!argument)"),
        (dict(sim_method=None), TypeError, r"^argument 'sim_method': "),
        (dict(backend=None), TypeError, r"^argument 'backend': "),
        (dict(infrastructure=None), TypeError, r"^argument 'infrastructure': "),
        (dict(fusion=1), TypeError, r"^argument 'fusion': "),
        (dict(id=b"x"), TypeError, r"^argument 'id': "),
    ],
)
def test_argument_conversion(kwargs, exc, pattern):
    base = dict(qc=ry_ansatz(), method=DE(), shots=10, n_qpus=1, dimensions=4, expectation_function=maxcut_qubo(),
                infrastructure="local", nodes=1, cores_per_qpu=1, id="x", backend="zelvara")
    base.update(kwargs)
    with pytest.raises(exc, match=pattern):
        train(**base)


def test_binding_errors():
    with pytest.raises(TypeError, match="missing required argument 'id'|'id'"):
        train(ry_ansatz(), DE(), 1, 1, 4, maxcut_qubo(), "local", 1, 1)
    with pytest.raises(TypeError):
        train(ry_ansatz(), DE(), 1, 1, 4, maxcut_qubo(), "local", 1, 1, "x", bogus=1)


def test_none_means_absent_where_the_default_is_none():
    result = native_train(noise_model=None, seed=None, fusion=None, id="nones")
    assert isinstance(result, zelvara.TrainResult)


def test_result_identity_and_seed_precedence():
    prefix = "p" * 64
    result = native_train(id=prefix, seed=0)
    assert result.seed == 0
    assert re.fullmatch(prefix + "_" + UUID, result.id) and len(result.id) == 64 + 37
    assert native_train(method=small_de(seed=7)).seed == 7
    assert native_train(method=small_de(seed=7), seed=5).seed == 5
    assert native_train().seed != native_train().seed
    # nodes 0 matters only for "nalvo".
    args, _ = args_of(nodes=0, cores=0, dimensions=4)
    assert train(*args, backend="zelvara", seed=1).seed == 1


def test_result_shape():
    result = native_train(method=small_de(generations=4), seed=3)
    assert len(result.best_params) == NODES
    assert result.iterations_run == len(result.fitness_history) <= 4
    assert result.best_fitness == max(result.fitness_history)
    assert isinstance(result.converged, bool)


@pytest.mark.parametrize(
    "method",
    [
        DE(generations=40, population_size=20, seed=11),
        PSO(generations=40, population_size=20, bounds=(0.0, 2 * math.pi), seed=11),
    ],
    ids=["DE", "PSO"],
)
def test_training_reaches_the_best_cut(method):
    # With one RY per qubit a basis state is reachable, so the fitness can equal the best cut.
    opt = best_cut()
    native = native_train(method=method, shots=256)
    assert native.best_fitness >= opt - 0.25
    assert native.best_fitness <= opt


def test_aer_reaches_a_comparable_fitness():
    opt = best_cut()
    method = DE(generations=25, population_size=16, seed=5)
    aer = train(ry_ansatz(), method, 256, 1, NODES, maxcut_qubo(), "local", 1, 1, "aer", seed=5)
    assert opt - 0.5 <= aer.best_fitness <= opt
    qiskit = train(qiskit_ansatz(NODES), method, 256, 1, NODES, maxcut_qubo(), "local", 1, 1, "qk", seed=5)
    assert opt - 0.5 <= qiskit.best_fitness <= opt


def test_native_and_aer_agree_on_a_deterministic_circuit():
    # The parameter only adds a phase: every candidate measures "01".
    exact = Circuit(2).x(0).rz(0, Param(0)).measure_all()
    cost = Qubo(2, linear=[(0, 1.0), (1, 10.0)])
    for backend in ("zelvara", "aer"):
        result = train(exact, small_de(), 32, 1, 1, cost, "local", 1, 1, "fixed", backend=backend, seed=1)
        assert result.best_fitness == 1.0
        assert result.fitness_history == [1.0] * result.iterations_run


def test_callable_cost_ising_and_cached_cost():
    calls = []

    def cost(bits):
        calls.append(bits)
        return float(cut_of(bits))

    by_callable = native_train(expectation=cost, seed=2)
    assert len(calls) > len(set(calls))  # called again in every batch
    by_qubo = native_train(expectation=maxcut_qubo(), seed=2)
    assert by_callable.best_fitness == by_qubo.best_fitness
    # The same cut as an Ising model: cut = sum over edges of (1 - z_i z_j) / 2.
    ising = Ising(NODES, couplings=[(i, j, -0.5) for i, j in EDGES], constant=len(EDGES) / 2)
    assert native_train(expectation=ising, seed=2).best_fitness == pytest.approx(by_qubo.best_fitness, abs=1e-12)

    seen = []
    cached = CachedCost(lambda bits: seen.append(bits) or float(cut_of(bits)))
    native_train(expectation=cached, seed=2)
    assert len(seen) == len(set(seen)) > 0
    first = set(seen)
    seen.clear()
    native_train(expectation=cached, seed=2)
    assert len(seen) == len(set(seen)) and set(seen) == first  # a new cache for each training


def test_a_cost_callable_exception_surfaces_as_itself():
    error = RuntimeError("cost failed")
    calls = []

    def cost(bits):
        calls.append(bits)
        raise error

    with pytest.raises(RuntimeError) as info:
        native_train(expectation=cost, method=small_de(generations=5))
    assert info.value is error
    assert info.value.__traceback__ is not None
    assert len(calls) == 1  # nothing runs after the first failure


@pytest.mark.parametrize(
    "cost, exc, text",
    [
        (lambda bits: "x", TypeError, None),
        (lambda bits: math.nan, zelvara.EvaluationError, "oracle returned a non-finite expectation value NaN at index 0; "
         "contract C-5 requires every output to be a finite f64"),
        (Qubo(9), zelvara.EvaluationError, None),
    ],
    ids=["str result", "NaN", "too few bits"],
)
def test_evaluation_failures(cost, exc, text):
    with pytest.raises(exc) as info:
        native_train(expectation=cost)
    if text:
        assert str(info.value) == text
    if isinstance(cost, Qubo):
        # The observable's own text, as a run would report it, without the evaluation prefix.
        assert not str(info.value).startswith("expectation evaluation failed")


def test_qiskit_binding_failures_surface_after_the_optimizer():
    # None is taken as a Qiskit circuit: its first binding fails with Python's own error.
    with pytest.raises(AttributeError, match="assign_parameters"):
        train(None, small_de(), 10, 1, 2, maxcut_qubo(), "local", 1, 1, "none", seed=1)
    # Too many values for the circuit's parameters: Qiskit's own error.
    with pytest.raises(ValueError, match="^Mismatching number of values and parameters"):
        train(qiskit_ansatz(2), small_de(), 10, 1, 3, Qubo(2), "local", 1, 1, "dims", seed=1)


def test_optimizer_rejections_are_value_errors():
    with pytest.raises(ValueError) as info:
        native_train(method=DE(population_size=2))
    assert str(info.value) == ("population_size must be at least 4 (each trial mutation samples 3 distinct other "
                               "members), got 2")
    with pytest.raises(ValueError, match=r"^invalid max_iters: must be at least 1"):
        native_train(method=QNG(variance_of(1.0), max_iters=0))


@pytest.mark.parametrize(
    "method, message",
    [
        (PSO(bounds=(1.0, 1.0)), "bounds must be a non-empty interval with lb < ub, got (1, 1)"),
        (PSO(bounds=(-1e308, 1e308)),
         "invalid bounds: (-1e308, 1e308) spans more than the largest double: ub - lb overflows"),
        (QNG(lambda params, index: 1.0, bounds=(-1e308, 1e308)),
         "invalid bounds: (-1e308, 1e308) spans more than the largest double: ub - lb overflows"),
        (PSO(bounds=(5e-324, 1e-323)),
         "invalid bounds: (5e-324, 1e-323) is too narrow for particles to move in: a tenth of its span rounds to 0"),
    ],
)
def test_bounds_that_leave_nothing_to_draw_say_why(method, message):
    with pytest.raises(ValueError) as info:
        native_train(method=method)
    assert str(info.value) == message


def variance_of(value):
    return lambda params, index: value


@pytest.mark.parametrize(
    "value, text",
    [
        (-1e-12, "variance_function returned an invalid value -0.000000000001 for parameter index 0; a QFIM diagonal "
                 "element must be a finite, non-negative number"),
        (math.nan, "variance_function returned an invalid value NaN for parameter index 0; a QFIM diagonal element "
                   "must be a finite, non-negative number"),
        (math.inf, "variance_function returned an invalid value inf for parameter index 0; a QFIM diagonal element "
                   "must be a finite, non-negative number"),
    ],
)
def test_qng_invalid_variances(value, text):
    with pytest.raises(zelvara.EvaluationError) as info:
        native_train(method=QNG(variance_of(value), max_iters=3))
    assert str(info.value) == text


def test_qng_trains_with_a_python_variance_function():
    seen = []

    def variance(params, index):
        seen.append((type(params), len(params), index))
        return -0.0 if index == 0 else 1

    result = native_train(method=QNG(variance, max_iters=5, bounds=(0.0, math.pi)), seed=4)
    assert result.iterations_run >= 1
    assert seen and all(kind is list and n == NODES for kind, n, _ in seen)
    assert {index for _, _, index in seen} == set(range(NODES))
    error = KeyError("v")

    def failing(params, index):
        raise error

    with pytest.raises(KeyError) as info:
        native_train(method=QNG(failing, max_iters=3))
    assert info.value is error


def test_settings_are_copied_when_a_training_starts():
    method = small_de(generations=2)
    calls = []

    def cost(bits):
        if not calls:
            method.generations = 50  # reaches no running training
        calls.append(bits)
        return 0.0

    result = native_train(method=method, expectation=cost)
    assert result.iterations_run <= 2


# ---- qml.train ----------------------------------------------------------------------------------


def feature_map(n=2):
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector

    x = ParameterVector("x", n)
    qc = QuantumCircuit(n)
    for q in range(n):
        qc.rx(x[q], q)
    return qc


def weights(n=2, measured=False):
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector

    w = ParameterVector("w", n)
    qc = QuantumCircuit(n, n) if measured else QuantumCircuit(n)
    for q in range(n):
        qc.ry(w[q], q)
    if measured:
        qc.measure(range(n), range(n))
    return qc


class CountingMap:
    """A feature map whose composition counts measure_all calls on a real Qiskit circuit."""

    def __init__(self, inner):
        self.inner = inner
        self.parameters = inner.parameters
        self.measure_all_calls = 0

    def compose(self, other):
        from qiskit import QuantumCircuit

        owner = self

        class Counting(QuantumCircuit):
            def measure_all(self, *args, **kwargs):
                owner.measure_all_calls += 1
                return super().measure_all(*args, **kwargs)

        composed = Counting(*self.inner.qregs, *self.inner.cregs)
        composed.compose(self.inner, inplace=True)
        return _compose_into(composed, other)


def _compose_into(target, other):
    if other.num_clbits and not target.num_clbits:
        for reg in other.cregs:
            target.add_register(reg)
    target.compose(other, qubits=range(other.num_qubits), clbits=range(other.num_clbits), inplace=True)
    return target


def qml_train(fm, ansatz, x, method=None, dimensions=2, cost=None, **kwargs):
    return zelvara.qml.train(fm, ansatz, x, method or small_de(), 64, 1, dimensions, cost or Qubo(2, linear=[(0, 1.0)]),
                             "local", 1, 1, kwargs.pop("id", "qml"), **kwargs)


@pytest.mark.parametrize("measured, calls", [(False, 1), (True, 0)])
def test_qml_measures_the_composed_circuit_only_when_it_measures_nothing(measured, calls):
    fm = CountingMap(feature_map())
    result = qml_train(fm, weights(measured=measured), [[0.1, 0.2], [0.3, 0.4], [1.0, 2.0]], seed=3)
    assert fm.measure_all_calls == calls
    assert 0.0 <= result.best_fitness <= 1.0
    assert len(result.best_params) == 2


def test_qml_trains_toward_the_rewarded_outcome():
    import numpy as np

    x = np.array([[0.0, 0.0], [0.1, -0.1]])
    result = qml_train(feature_map(), weights(), x, method=DE(generations=20, population_size=12, seed=2), seed=2)
    assert result.best_fitness >= 0.9  # qubit 0 measured as 1 in almost every shot


@pytest.mark.parametrize(
    "fm, ansatz, x, kwargs, message",
    [
        (object(), object(), [], dict(backend="zelvara", infrastructure="x"),
         "the native 'zelvara' backend is not supported for qml.train (feature maps and ans\u00e4tze are Qiskit "
         'circuits); use backend="aer"'),
        ("fm", "w6", [[1, 2]], dict(dimensions=4), "dimensions (4) does not match the ansatz's free parameters (6)"),
        ("fm3", "w", [[1, 2]], {}, "x_train row 0 has 2 features, but feature_map expects 3 "
                                   "(len(feature_map.parameters))"),
        ("fm3", "w", [[1, 2, 3], [1, 2]], {}, "x_train row 1 has 2 features, but feature_map expects 3 "
                                              "(len(feature_map.parameters))"),
        ("fm", "w", [], {}, "x_train must contain at least one training sample"),
        ("fm", "w", iter([]), dict(infrastructure="vorq"), "x_train must contain at least one training sample"),
        ("fm", "w", [[1, 2]], dict(infrastructure="vorq"), VORQ_REFUSED),
    ],
)
def test_qml_checks(fm, ansatz, x, kwargs, message):
    def resolve(v):
        if v == "fm":
            return feature_map()
        if v == "fm3":
            from qiskit.circuit import Parameter

            qc = feature_map(2)
            qc.rz(Parameter("z"), 0)
            return qc
        if v == "w":
            return weights()
        if v == "w6":
            return weights_many(6)
        return v

    infrastructure = kwargs.pop("infrastructure", "local")
    with pytest.raises(ValueError) as info:
        zelvara.qml.train(resolve(fm), resolve(ansatz), x, small_de(), 10, 1, kwargs.pop("dimensions", 2), Qubo(2),
                          infrastructure, 1, 1, "q", **kwargs)
    assert str(info.value) == message


def weights_many(k):
    from qiskit import QuantumCircuit
    from qiskit.circuit import ParameterVector

    w = ParameterVector("w", k)
    qc = QuantumCircuit(2)
    for i in range(k):
        qc.ry(w[i], i % 2)
    return qc


def test_qml_row_values_reach_qiskit_unconverted():
    with pytest.raises(TypeError):
        qml_train(feature_map(), weights(), [["a", "b"]])


def test_qml_cached_cost_and_failures():
    seen = []
    cached = CachedCost(lambda bits: seen.append(bits) or float(bits[-1] == "1"))
    qml_train(feature_map(), weights(), [[0.1, 0.2]], cost=cached, seed=1)
    assert len(seen) == len(set(seen))
    error = ValueError("from the cost")

    def failing(bits):
        raise error

    with pytest.raises(ValueError) as info:
        qml_train(feature_map(), weights(), [[0.1, 0.2]], cost=failing)
    assert info.value is error


@pytest.mark.parametrize("method", [small_de(), PSO(generations=2, population_size=3), QNG(variance_of(1.0), max_iters=2)],
                         ids=["DE", "PSO", "QNG"])
def test_a_circuit_without_parameters_trains_only_with_dimensions_0(method):
    fixed = Circuit(1).x(0).measure_all()
    with pytest.raises(ValueError, match=r"^dimensions \(1\) does not match the circuit's free parameters \(0\)$"):
        native_train(qc=fixed, method=method, dimensions=1)
    result = native_train(qc=fixed, method=method, dimensions=0, expectation=Qubo(1, linear=[(0, 1.0)]))
    assert result.best_params == [] and result.best_fitness == 1.0


def outcome(result):
    return (result.best_fitness, result.best_params, result.converged, result.fitness_history, result.iterations_run,
            result.seed)


@pytest.mark.filterwarnings("ignore:The class ``qiskit.circuit.library:DeprecationWarning")
@pytest.mark.parametrize("infrastructure", ["local", "nalvo"])
def test_library_classes_train_as_their_function_forms(infrastructure):
    # The classes hand Aer circuits it must translate first; the functions' circuits it runs as they are.
    from qiskit.circuit.library import RealAmplitudes, ZZFeatureMap, real_amplitudes, zz_feature_map

    def measured(qc):
        qc.measure_all()
        return qc

    cost = Qubo(2, linear=[(0, 1.0), (1, -0.5)], quadratic=[(0, 1, 0.25)])
    rows = [[0.1, 0.2], [0.3, 0.5], [0.7, 0.1]]
    shared = (small_de(generations=2, population_size=4), 100, 2)

    def trained(ansatz):
        return train(ansatz, *shared, 4, cost, infrastructure, 1, 1, "lib", seed=4)

    def qml_trained(fm, ansatz):
        return zelvara.qml.train(fm, ansatz, rows, *shared, 8, cost, infrastructure, 1, 1, "lib", seed=4)

    ansatz, feature_map, weights = measured(RealAmplitudes(2, reps=1)), ZZFeatureMap(2), RealAmplitudes(2)
    before = [qc.copy() for qc in (ansatz, feature_map, weights)]
    assert outcome(trained(ansatz)) == outcome(trained(measured(real_amplitudes(2, reps=1))))
    assert outcome(qml_trained(feature_map, weights)) == outcome(qml_trained(zz_feature_map(2), real_amplitudes(2)))
    # The trainings bound circuits of their own: the caller's objects are still the classes, unbound and unchanged.
    assert [type(qc) for qc in (ansatz, feature_map, weights)] == [RealAmplitudes, ZZFeatureMap, RealAmplitudes]
    assert [ansatz, feature_map, weights] == before
    assert ansatz.num_parameters == 4 and weights.num_parameters == 8


@pytest.mark.filterwarnings("ignore:The class ``qiskit.circuit.library:DeprecationWarning")
def test_a_library_class_binds_its_sorted_parameters_whatever_their_insertion_order():
    # Value k binds the k-th parameter in sorted order ("a" first), not the k-th inserted ("d" first).
    from qiskit import QuantumCircuit
    from qiskit.circuit import Parameter
    from qiskit.circuit.library import RealAmplitudes

    d, c, b, a = (Parameter(name) for name in "dcba")

    def library_class():
        qc = RealAmplitudes(2, reps=1)
        qc.ordered_parameters = [d, c, b, a]
        return qc

    def by_hand():
        qc = QuantumCircuit(2)
        qc.ry(d, 0)
        qc.ry(c, 1)
        qc.cx(0, 1)
        qc.ry(b, 0)
        qc.ry(a, 1)
        return qc

    def measured(qc):
        qc.measure_all()
        return qc

    cost = Qubo(2, linear=[(0, 1.0), (1, -0.5)])
    rows = [[0.2], [0.9]]
    x = Parameter("x")
    encoding = QuantumCircuit(2)
    encoding.rx(x, 0)
    method = small_de(generations=2, population_size=4)

    def trained(qc):
        return train(qc, method, 200, 1, 4, cost, "local", 1, 1, "order", seed=6)

    def qml_trained(ansatz):
        return zelvara.qml.train(encoding, ansatz, rows, method, 200, 1, 4, cost, "local", 1, 1, "order", seed=6)

    assert outcome(trained(measured(library_class()))) == outcome(trained(measured(by_hand())))
    assert outcome(qml_trained(library_class())) == outcome(qml_trained(by_hand()))
