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
