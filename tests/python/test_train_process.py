"""Trainings seen from outside the process: reproducibility, log records, Ctrl+C and nalvo releases."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

# Trainings on the native backend with each kind of cost; prints every value of
# each TrainResult in exact form.
REPRODUCIBLE = textwrap.dedent(
    """
    import json, os, sys
    if sys.argv[1] == "one":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import zelvara
    from zelvara import DE, PSO, Circuit, Ising, Param, Qubo

    def ansatz(n=6):
        c = Circuit(n)
        for q in range(n):
            c.ry(q, Param(q))
        for q in range(n - 1):
            c.cx(q, q + 1)
        for q in range(n):
            c.rx(q, Param(n + q))
        return c.measure_all()

    edges = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0), (0, 3)]
    qubo = Qubo(6, quadratic=[(i, j, -2.0) for i, j in edges],
                linear=[(k, float(sum(k in e for e in edges))) for k in range(6)])
    ising = Ising(6, couplings=[(i, j, 0.5) for i, j in edges], fields=[(0, 0.25)])
    costs = {"qubo": qubo, "ising": ising, "callable": lambda bits: bits.count("1") * 0.1 - bits[::2].count("1")}

    def run_all():
        out = {}
        for name, cost in costs.items():
            for method in (DE(generations=6, population_size=12), PSO(generations=6, population_size=12)):
                r = zelvara.train(ansatz(), method, 200, 1, 12, cost, "local", 1, 1, "repro", backend="zelvara",
                                  seed=99)
                out[name + type(method).__name__] = [
                    [x.hex() for x in r.best_params], r.best_fitness.hex(), [x.hex() for x in r.fitness_history],
                    r.iterations_run, r.converged, r.seed,
                ]
        return out

    first = run_all()
    assert run_all() == first, "a repeated training differs"
    print(len(os.sched_getaffinity(0)))
    print(json.dumps(first, sort_keys=True))
    """
)


def run_child(code, *args, timeout=300):
    proc = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_one_seed_gives_the_same_result_bit_for_bit_in_any_process():
    runs = [run_child(REPRODUCIBLE, mode) for mode in ("all", "all", "one")]
    cpus = [int(r.split("\n", 1)[0]) for r in runs]
    results = [r.split("\n", 1)[1] for r in runs]
    assert cpus[2] == 1
    assert results[0] == results[1] == results[2]
    assert len(json.loads(results[0])) == 6


def test_log_records_of_trainings(run_python, tmp_path):
    log = tmp_path / "train.log"
    code = f"""
import zelvara
from zelvara import DE, Circuit, Param, Qubo
zelvara.init_logger(level="info", file={str(log)!r})
c = Circuit(2).ry(0, Param(0)).ry(1, Param(1)).measure_all()
r = zelvara.train(c, DE(generations=2, population_size=4), 20, 1, 2, Qubo(2), "local", 1, 1, "logged",
                  backend="zelvara", seed=8)
print(r.id)
print(r.iterations_run)
try:
    zelvara.train(c, DE(population_size=1), 20, 1, 2, Qubo(2), "local", 1, 1, "rejected", backend="zelvara", seed=9)
except ValueError as e:
    print(e)
def boom(bits):
    raise LookupError("no cost")
try:
    zelvara.train(c, DE(generations=2, population_size=4), 20, 1, 2, boom, "local", 1, 1, "failed", seed=10)
except LookupError:
    pass
"""
    run_id, iterations, rejection = run_python(code).stdout.strip().split("\n")
    text = log.read_text()
    assert (f"training run {run_id} starting: infrastructure=local, backend=zelvara, n_qpus=1, shots=20, seed=8"
            in text)
    assert re.search(re.escape(f"training run {run_id} completed: iterations_run={iterations}, converged=")
                     + r"(true|false), duration=[0-9.]+(s|ms|µs|ns)", text)
    rejected = re.search(r"training run (rejected_\S+) starting", text).group(1)
    assert f"run {rejected}: optimizer rejected the configuration: {rejection}" in text
    assert f"training run {rejected} completed" not in text
    failed = re.search(r"training run (failed_\S+) starting: infrastructure=local, backend=aer,", text).group(1)
    assert f"run {failed}: oracle evaluation failed: " in text
    assert text.count("oracle evaluation failed") == 1
    assert f"training run {failed} completed" not in text


# Counts the disconnect calls made through the real companion package.
COUNTING_RELEASES = textwrap.dedent(
    """
    import zelvara, zelvara_python
    from zelvara import DE, Circuit, Param, Qubo
    released = []
    real_disconnect = zelvara_python.disconnect_from_infrastructure
    def counting_disconnect(*args, **kwargs):
        released.append(1)
        return real_disconnect(*args, **kwargs)
    zelvara_python.disconnect_from_infrastructure = counting_disconnect
    """
)

# A training that runs until it is interrupted.
INTERRUPTED = COUNTING_RELEASES + textwrap.dedent(
    """
    import sys
    infrastructure = sys.argv[1]
    started = []
    def cost(bits):
        if not started:
            started.append(1)
            print("started", flush=True)
        return float(bits.count("1"))
    c = Circuit(3)
    for q in range(3):
        c.ry(q, Param(q))
    c.measure_all()
    try:
        # A tolerance below zero never counts as converged: the training must not end before the signal.
        zelvara.train(c, DE(generations=100000, population_size=8, tolerance=-1.0), 32, 1, 3, cost, infrastructure,
                      1, 1, "ctrlc", backend="zelvara" if infrastructure == "local" else "aer", seed=1)
    except KeyboardInterrupt:
        print("interrupted", len(released), zelvara.backend_cleanup_failures(), flush=True)
    """
)


@pytest.mark.parametrize("infrastructure, releases", [("local", 0), ("nalvo", 1)])
def test_ctrl_c_during_a_training_raises_keyboard_interrupt(infrastructure, releases):
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, infrastructure], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "started\n"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert out == f"interrupted {releases} 0\n"


NALVO = COUNTING_RELEASES + textwrap.dedent(
    """
    c = Circuit(2).ry(0, Param(0)).ry(1, Param(1)).measure_all()
    cost = Qubo(2, linear=[(0, 1.0), (1, 1.0)])
    r = zelvara.train(c, DE(generations=3, population_size=4), 50, 2, 2, cost, "nalvo", 1, 1, "nalvo", seed=4)
    try:
        zelvara_python.run_qcs("nalvo", family_id=r.id, qcs=[], shots=1)
        gone = False
    except Exception:
        gone = True
    print(gone, len(released), 0.0 <= r.best_fitness <= 2.0)
    def boom(bits):
        raise ArithmeticError("bad cost")
    try:
        zelvara.train(c, DE(generations=3, population_size=4), 50, 2, 2, boom, "nalvo", 1, 1, "nalvofail", seed=4)
    except ArithmeticError:
        pass
    print(len(released), zelvara.backend_cleanup_failures())
    """
)


def test_nalvo_training_releases_its_qpus_once():
    assert run_child(NALVO).split("\n")[:2] == ["True 1 True", "2 0"]


# A Qiskit circuit whose width, read before each Aer call, sends this process
# SIGINT once: the KeyboardInterrupt raised by that read is the caller's.
WIDTH_INTERRUPTS = textwrap.dedent(
    """
    import os, signal, sys, zelvara
    from qiskit import QuantumCircuit
    from qiskit.circuit import Parameter

    class Interrupting(QuantumCircuit):
        sent = False

        @property
        def num_qubits(self):
            if not Interrupting.sent:
                Interrupting.sent = True
                os.kill(os.getpid(), signal.SIGINT)
            return super().num_qubits

    qc = Interrupting(1, 1)
    if sys.argv[1] == "train":
        qc.ry(Parameter("t"), 0)
    qc.measure(0, 0)
    try:
        if sys.argv[1] == "train":
            zelvara.train(qc, zelvara.DE(generations=3, population_size=4), 16, 1, 1, lambda bits: 1.0, "local",
                          1, 1, "width", seed=3)
        else:
            zelvara.run_quantum_circuit(qc, 16, "local", seed=3)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted")
    """
)


@pytest.mark.parametrize("entry", ["train", "run"])
def test_ctrl_c_raised_while_a_qiskit_circuit_width_is_read_is_not_lost(entry):
    assert run_child(WIDTH_INTERRUPTS, entry) == "interrupted\n"


# The cost raises an error whose text, made for the failure's log record, meets
# a Ctrl+C: the error surfaces and the interrupt is raised after it.
TEXT_INTERRUPTS = textwrap.dedent(
    """
    import os, signal, sys, zelvara
    from zelvara import DE, Circuit, Param

    class CostError(Exception):
        def __str__(self):
            os.kill(os.getpid(), signal.SIGINT)
            return "no cost"

    def cost(bits):
        raise CostError()

    zelvara.init_logger(level="error", file=sys.argv[1])
    c = Circuit(1).ry(0, Param(0)).measure_all()
    seen = []
    try:
        try:
            zelvara.train(c, DE(generations=2, population_size=4), 8, 1, 1, cost, "local", 1, 1, "text",
                          backend="zelvara", seed=1)
        except CostError:
            seen.append("cost error")
        for _ in range(100000):
            pass
    except KeyboardInterrupt:
        seen.append("interrupted")
    print(*seen)
    """
)


def test_ctrl_c_raised_while_an_error_text_is_made_is_raised_later(tmp_path):
    out = run_child(TEXT_INTERRUPTS, str(tmp_path / "log"))
    assert out.split() in (["cost", "error", "interrupted"], ["interrupted"])
    assert "oracle evaluation failed" in (tmp_path / "log").read_text()
