"""run_quantum_circuit on emulated nalvo QPUs and the local Aer backend, through the real companion package:
every circuit form on real workers, their release, the package's own errors and the backend's log records."""

import os
import textwrap

import pytest
from qiskit import QuantumCircuit

import zelvara
import zelvara_python
from zelvara import Circuit

HEAD = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


def qpu_workers():
    """QPU worker processes this interpreter started that still exist."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                pids = f.read().split()
        except FileNotFoundError:  # a thread that ended meanwhile; Dask's come and go
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmd:
                    if b"zelvara_python._dask_worker" in cmd.read():
                        found.append(pid)
            except FileNotFoundError:
                pass
    return found


def flipped_qiskit():
    qc = QuantumCircuit(3, 3)
    qc.x(1)
    qc.measure(range(3), range(3))
    return qc


@pytest.mark.parametrize(
    "qc",
    [
        lambda: Circuit(3).x(1).measure_all(),
        lambda: HEAD + "qreg q[3];\ncreg c[3];\nx q[1];\nmeasure q -> c;\n",
        flipped_qiskit,
    ],
    ids=["native", "qasm", "qiskit"],
)
@pytest.mark.parametrize("n_qpus", [1, 2])
def test_every_form_runs_on_nalvo_workers_which_are_then_reaped(qc, n_qpus):
    result = zelvara.run_quantum_circuit(qc(), 12, "nalvo", n_qpus=n_qpus, cores_per_qpu=1, backend="aer")
    expected = {"010": 12}
    assert result.counts == ([expected] if n_qpus == 1 else expected)
    assert qpu_workers() == []


def test_nalvo_counts_reproduce_from_the_seed():
    bell = Circuit(2).h(0).cx(0, 1).measure_all()
    runs = [zelvara.run_quantum_circuit(bell, 300, "nalvo", n_qpus=2, cores_per_qpu=1, seed=21).counts for _ in "ab"]
    assert runs[0] == runs[1]
    assert set(runs[0]) <= {"00", "11"} and sum(runs[0].values()) == 300


def test_companion_exceptions_surface_unchanged():
    bad = HEAD + "qreg q[1];\nfoo q[0];\n"
    import qiskit.qasm2

    with pytest.raises(qiskit.qasm2.QASM2ParseError):
        zelvara.run_quantum_circuit(bad, 4, "local")
    failures = zelvara.backend_cleanup_failures()
    with pytest.raises(zelvara_python.CircuitExecutionError, match="QPU 0 of family 'run_1_nalvo_"):
        zelvara.run_quantum_circuit(bad, 4, "nalvo", cores_per_qpu=1)
    assert zelvara.backend_cleanup_failures() == failures
    assert qpu_workers() == []


def test_nalvo_log_records(run_python, tmp_path):
    log = tmp_path / "run.log"
    run_python(textwrap.dedent(f"""
        import zelvara
        zelvara.init_logger(level="info", file={str(log)!r}, timestamp=False, module_path=True)
        zelvara.run_quantum_circuit(zelvara.Circuit(1).x(0).measure_all(), 4, "nalvo", n_qpus=2, nodes=1,
                                    cores_per_qpu=1)
    """))
    lines = [line for line in log.read_text().splitlines() if "zelvara_infrastructure::nalvo" in line]
    assert len(lines) == 4, lines
    assert "Raising QPUs in NALVO: n_qpus=2, nodes=1, id=run_2_nalvo_" in lines[0]
    assert lines[0].endswith(", cores_per_qpu=1")
    for line, message in zip(lines[1:], ["QPUs raised successfully", "Dropping QPUs", "QPUs dropped successfully"]):
        assert line.endswith(" " + message), line
