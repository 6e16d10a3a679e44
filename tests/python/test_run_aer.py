import pytest

import zelvara
from zelvara import Circuit, run_quantum_circuit

# run_quantum_circuit on Qiskit Aer and on emulated nalvo QPUs, through the
# companion package.


def native(qc, shots=100, **kwargs):
    return run_quantum_circuit(qc, shots, "local", backend="zelvara", **kwargs)


def qiskit_bell():
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure_all()
    return qc


@pytest.mark.parametrize("backend", ["aer", "AerSimulator"])
def test_qiskit_circuit_on_aer_is_reproducible_from_the_seed(backend):
    first = run_quantum_circuit(qiskit_bell(), 400, "local", backend=backend, seed=5)
    assert isinstance(first.counts, list) and len(first.counts) == 1
    assert set(first.counts[0]) == {"00", "11"}
    assert sum(first.counts[0].values()) == 400
    assert (first.backend, first.seed) == (backend, 5)
    assert run_quantum_circuit(qiskit_bell(), 400, "local", backend=backend, seed=5).counts == first.counts


@pytest.mark.parametrize(
    "qc, expected",
    [
        (Circuit(3).x(0).measure_all(), {"001": 50}),
        ('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg c[2];\nx q[1];\nmeasure q -> c;\n', {"10": 50}),
    ],
)
def test_native_circuits_and_text_run_on_aer_like_on_the_native_backend(qc, expected):
    assert run_quantum_circuit(qc, 50, "local", seed=1, fusion=False).counts == [expected]
    assert native(qc, shots=50, seed=1).counts == [expected]


def test_several_qpus_on_aer_merge_into_one_dict():
    result = run_quantum_circuit(qiskit_bell(), 101, "local", n_qpus=3, seed=2)
    assert isinstance(result.counts, dict)
    assert set(result.counts) <= {"00", "11"}
    assert sum(result.counts.values()) == 101


def test_noise_model_reaches_aer():
    from qiskit_aer.noise import NoiseModel, ReadoutError

    flip = NoiseModel()
    flip.add_all_qubit_readout_error(ReadoutError([[0.0, 1.0], [1.0, 0.0]]))
    qc = Circuit(2).measure_all()
    assert run_quantum_circuit(qc, 30, "local", seed=1).counts == [{"00": 30}]
    assert run_quantum_circuit(qc, 30, "local", seed=1, noise_model=flip).counts == [{"11": 30}]


def test_nalvo_runs_on_emulated_qpus_and_releases_them():
    result = run_quantum_circuit(qiskit_bell(), 100, "nalvo", n_qpus=2, cores_per_qpu=1, seed=3)
    assert isinstance(result.counts, dict)
    assert set(result.counts) <= {"00", "11"} and sum(result.counts.values()) == 100
    assert result.id.startswith("run_2_nalvo_")
    assert (result.backend, result.infrastructure) == ("aer", "nalvo")
    single = run_quantum_circuit(Circuit(2).x(1).measure_all(), 10, "nalvo", cores_per_qpu=1, seed=3)
    assert single.counts == [{"10": 10}]
    assert zelvara.backend_cleanup_failures() == 0


def test_none_is_handed_on_as_a_qiskit_circuit():
    # The companion package refuses it with its own exception, which surfaces unchanged.
    with pytest.raises(TypeError, match="NoneType"):
        run_quantum_circuit(None, 10, "local")


# ---- the same keys on every backend, and independent replicas ---------------------------------

# Where a circuit can run: Aer in this interpreter, emulated nalvo QPUs, the native simulator.
BACKENDS = {
    "aer": dict(infrastructure="local"),
    "nalvo": dict(infrastructure="nalvo", cores_per_qpu=1),
    "native": dict(infrastructure="local", backend="zelvara"),
}


def run_on(where, qc, shots, **kwargs):
    options = dict(BACKENDS[where])
    return run_quantum_circuit(qc, shots, options.pop("infrastructure"), **options, **kwargs)


def two_register_qiskit():
    from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister

    qc = QuantumCircuit(QuantumRegister(3), ClassicalRegister(1, "a"), ClassicalRegister(2, "b"))
    qc.x(0)
    qc.x(2)
    qc.measure([0, 1, 2], [0, 1, 2])
    return qc


def unmeasured_qiskit(clbits=0):
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(3, clbits)
    qc.x(0)
    qc.x(1)
    return qc


HEAD = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
TWO_REGISTER_QASM = HEAD + "qreg q[3];\ncreg a[1];\ncreg b[2];\nx q[0];\nx q[2];\nmeasure q[0] -> a[0];\n" \
    "measure q[1] -> b[0];\nmeasure q[2] -> b[1];\n"
UNMEASURED_QASM = HEAD + "qreg q[3];\nx q[0];\nx q[1];\n"


@pytest.mark.parametrize(
    "qc, expected, where",
    [
        # Registers joined, the last declared most significant, as the native backend writes them.
        (two_register_qiskit, "101", ["aer", "nalvo"]),
        (lambda: TWO_REGISTER_QASM, "101", ["aer", "nalvo", "native"]),
        # Nothing measured: every qubit is, one character per qubit.
        (unmeasured_qiskit, "011", ["aer", "nalvo"]),
        (lambda: unmeasured_qiskit(clbits=2), "011", ["aer", "nalvo"]),
        (lambda: UNMEASURED_QASM, "011", ["aer", "nalvo", "native"]),
        (lambda: Circuit(3).x(0).x(1), "011", ["aer", "nalvo", "native"]),
    ],
    ids=["qiskit-registers", "qasm-registers", "qiskit-unmeasured", "qiskit-unmeasured-clbits",
         "qasm-unmeasured", "native-unmeasured"],
)
@pytest.mark.parametrize("n_qpus", [1, 2])
def test_every_backend_writes_plain_bitstrings(qc, expected, where, n_qpus):
    for backend in where:
        result = run_on(backend, qc(), 20, n_qpus=n_qpus, seed=4)
        assert result.counts == ({expected: 20} if n_qpus > 1 else [{expected: 20}]), backend


def test_an_unmeasured_qiskit_circuit_is_measured_as_a_copy():
    qc = unmeasured_qiskit()
    before = (qc.num_clbits, len(qc.data), len(qc.cregs))
    for backend in ("aer", "nalvo"):
        assert run_on(backend, qc, 5).counts == [{"011": 5}]
        assert (qc.num_clbits, len(qc.data), len(qc.cregs)) == before


@pytest.mark.parametrize("where", ["aer", "nalvo", "native"])
def test_circuits_run_from_a_deleted_working_directory(where, tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    # rzz comes from qelib1.inc, which is read as before; the QPU's worker starts in the same directory.
    text = HEAD + "qreg q[2];\ncreg c[2];\nx q[1];\nrzz(0.5) q[0],q[1];\nmeasure q -> c;\n"
    for qc in (text, Circuit(2).x(1).rzz(0, 1, 0.5).measure_all()):
        assert run_on(where, qc, 7, seed=2).counts == [{"10": 7}]


def uniform(n):
    from qiskit import QuantumCircuit

    qc = QuantumCircuit(n)
    qc.h(range(n))
    qc.measure_all()
    return qc


@pytest.mark.parametrize("where", ["aer", "nalvo", "native"])
def test_split_shots_are_independent_samples_reproduced_by_the_seed(where):
    # 41 shots of 1024 equally likely outcomes over 2 QPUs: replicas of 21 and 20 shots.
    # Independent draws repeat about one outcome; replicas repeating one stream, about 20.
    qc = uniform(10) if where != "native" else spread(10)
    runs = [run_on(where, qc, 41, n_qpus=2, seed=13).counts for _ in "ab"]
    assert runs[0] == runs[1]
    assert sum(runs[0].values()) == 41
    assert 41 - len(runs[0]) <= 5, runs[0]


def spread(n):
    c = Circuit(n)
    for q in range(n):
        c.h(q)
    return c.measure_all()


# ---- what the package answers, the processors counted, a missing Qiskit --------------------

class EqualText(str):
    """Equal texts that stay distinct keys of one dict."""

    __hash__ = object.__hash__
    __eq__ = object.__eq__


@pytest.mark.parametrize(
    "answer, message",
    [
        ({EqualText("1"): 2, EqualText("1"): 3}, None),
        ({EqualText("1"): 2, EqualText("1"): 2}, "counts for circuit 0 sum to 4 shot(s) but 5 were requested"),
        ({EqualText("1"): 2**64 - 1, EqualText("1"): 1},
         "counts for circuit 0 sum to more than 18446744073709551615 shot(s) but 5 were requested"),
    ],
)
def test_equal_keys_from_the_package_are_one_outcome_checked_like_any_sum(monkeypatch, answer, message):
    # The real package never answers so; only a stand-in can.
    import zelvara_python

    monkeypatch.setattr(zelvara_python, "run_qcs", lambda *args, **kwargs: [dict(answer)])
    if message is None:
        assert run_quantum_circuit(Circuit(1).x(0).measure_all(), 5, "local").counts == [{"1": 5}]
        return
    with pytest.raises(zelvara.BackendError) as info:
        run_quantum_circuit(Circuit(1).x(0).measure_all(), 5, "local")
    assert str(info.value) == f"backend returned invalid results: {message} (contract C-3 shot conservation)"


def test_parallel_experiments_follow_the_processors_available_at_the_run(monkeypatch):
    import os

    import zelvara_python

    seen = []
    real = zelvara_python.run_qcs

    def spy(*args, **kwargs):
        seen.append(kwargs["max_parallel_experiments"])
        return real(*args, **kwargs)

    monkeypatch.setattr(zelvara_python, "run_qcs", spy)
    qc = Circuit(10).h(0).measure_all()
    native(qc, shots=10)  # the worker pool is sized by now
    saved = os.sched_getaffinity(0)
    run_quantum_circuit(qc, 10, "local", seed=1)
    os.sched_setaffinity(0, {min(saved)})
    try:
        run_quantum_circuit(qc, 10, "local", seed=1)
    finally:
        os.sched_setaffinity(0, saved)
    assert seen == [len(saved), 1]


BLOCK_QISKIT = """
import importlib.abc, sys
class Missing(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.partition(".")[0] in ("qiskit", "qiskit_aer"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Missing())
import zelvara
qc = zelvara.Circuit(1).x(0).measure_all()
assert zelvara.run_quantum_circuit(qc, 3, "local", backend="zelvara").counts == [{"1": 3}]
try:
    zelvara.run_quantum_circuit(qc, 3, "local")
except ModuleNotFoundError as exc:
    print(exc.name)
    print(exc)
"""


def test_a_missing_qiskit_says_what_is_missing_and_how_to_get_it(run_python):
    name, message = run_python(BLOCK_QISKIT).stdout.splitlines()
    assert name == "qiskit"
    assert "needs the packages qiskit and qiskit-aer (No module named 'qiskit')" in message
    assert 'pip install ".[aer]"' in message and 'backend="zelvara"' in message
