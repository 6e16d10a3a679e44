"""zelvara.statevector and zelvara.circuits.templates.qft against Qiskit's Statevector."""

import hashlib
import math
import multiprocessing
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from qiskit import QuantumCircuit
from qiskit.quantum_info import Statevector
from qiskit.synthesis.qft import synth_qft_full

import zelvara
from zelvara import Circuit, Param
from zelvara.circuits.templates import qft

ONE_QUBIT = ["h", "x", "y", "z", "s", "t", "sdg", "tdg"]
ROTATIONS = ["rx", "ry", "rz"]
TWO_QUBIT = ["cx", "cz", "swap"]
TWO_QUBIT_ROTATIONS = ["rzz", "rxx", "cp"]


def random_pair(rng, n):
    a, b = rng.choice(n, size=2, replace=False)
    return int(a), int(b)


def random_circuits(n, length, seed):
    """The same random circuit over every gate kind, as a native and a Qiskit circuit."""
    rng = np.random.default_rng(seed)
    native, reference = Circuit(n), QuantumCircuit(n)
    kinds = ONE_QUBIT + ROTATIONS + ["u", "barrier"] + (TWO_QUBIT + TWO_QUBIT_ROTATIONS if n >= 2 else [])
    for _ in range(length):
        kind = kinds[rng.integers(len(kinds))]
        q = int(rng.integers(n))
        if kind in ONE_QUBIT:
            getattr(native, kind)(q)
            getattr(reference, kind)(q)
        elif kind in ROTATIONS:
            theta = float(rng.uniform(-7, 7))
            getattr(native, kind)(q, theta)
            getattr(reference, kind)(theta, q)
        elif kind == "u":
            theta, phi, lam = (float(x) for x in rng.uniform(-7, 7, size=3))
            native.u(q, theta, phi, lam)
            reference.u(theta, phi, lam, q)
        elif kind == "barrier":
            native.barrier([q])
            reference.barrier(q)
        elif kind in TWO_QUBIT:
            a, b = random_pair(rng, n)
            getattr(native, kind)(a, b)
            getattr(reference, kind)(a, b)
        else:
            a, b = random_pair(rng, n)
            theta = float(rng.uniform(-7, 7))
            getattr(native, kind)(a, b, theta)
            getattr(reference, kind)(theta, a, b)
    return native, reference


@pytest.mark.parametrize("fusion", [True, False])
@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 12])
def test_random_circuits_match_qiskit(n, fusion):
    for seed in range(4):
        native, reference = random_circuits(n, 12 * n + 20, seed * 100 + n)
        ours = zelvara.statevector(native, fusion=fusion)
        expected = Statevector(reference).data
        assert np.max(np.abs(ours - expected)) < 1e-12, (n, seed)


def test_parameters_are_bound_in_index_order():
    native = Circuit(2).ry(0, Param(1)).rx(1, Param(0)).cx(0, 1).rzz(0, 1, Param(1))
    reference = QuantumCircuit(2)
    reference.ry(0.7, 0)
    reference.rx(-1.3, 1)
    reference.cx(0, 1)
    reference.rzz(0.7, 0, 1)
    ours = zelvara.statevector(native, [-1.3, 0.7])
    assert np.max(np.abs(ours - Statevector(reference).data)) < 1e-12
    assert np.array_equal(ours, zelvara.statevector(native, params=np.array([-1.3, 0.7])))


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def test_exact_amplitudes():
    bell = zelvara.statevector(Circuit(2).h(0).cx(0, 1))
    assert bell.dtype == np.complex128 and bell.shape == (4,)
    assert bits(bell[0].real) == bits(bell[3].real) == 0x3FE6A09E667F3BCD
    assert bell[1] == 0 and bell[2] == 0
    t = zelvara.statevector(Circuit(1).x(0).t(0))
    assert (bits(t[1].real), bits(t[1].imag)) == (0x3FE6A09E667F3BCD, 0x3FE6A09E667F3BCC)
    # Qubit 0 is the least significant bit of the index.
    assert list(zelvara.statevector(Circuit(2).x(0))) == [0, 1, 0, 0]
    assert list(zelvara.statevector(Circuit(0))) == [1]
    # Measurements and barriers leave the state alone.
    assert np.array_equal(zelvara.statevector(Circuit(2).h(0).barrier().measure_all()),
                          zelvara.statevector(Circuit(2).h(0)))


def test_array_takes_over_the_buffer():
    v = zelvara.statevector(Circuit(3).h(2))
    assert not v.flags.owndata and v.flags.writeable and v.flags.c_contiguous
    assert v.base is not None and type(v.base).__name__ == "PyCapsule"
    v[0] = 5
    assert v[0] == 5


def test_buffers_are_freed_with_their_arrays(run_python):
    # Forty 64 MiB states one after the other: kept alive, they would need 2.5 GiB.
    proc = run_python(
        "import resource, zelvara\n"
        "qc = zelvara.Circuit(22).h(0)\n"
        "for _ in range(40):\n"
        "    v = zelvara.statevector(qc)\n"
        "    del v\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)\n"
    )
    assert int(proc.stdout) < 600


def test_numpy_is_imported_on_first_use(run_python):
    run_python(
        "import sys, zelvara\n"
        "assert 'numpy' not in sys.modules\n"
        "zelvara.circuits.templates.qft(3)\n"
        "assert 'numpy' not in sys.modules\n"
        "zelvara.statevector(zelvara.Circuit(1))\n"
        "assert 'numpy' in sys.modules\n"
    )


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: zelvara.statevector(Circuit(1).rx(0, Param(2))), ValueError,
         "wrong number of parameter values: circuit declares 3 free parameter(s) but 0 value(s) were provided"),
        (lambda: zelvara.statevector(Circuit(1).h(0), [0.5]), ValueError,
         "wrong number of parameter values: circuit declares 0 free parameter(s) but 1 value(s) were provided"),
        (lambda: zelvara.statevector(Circuit(1).rx(0, Param(0)), [float("nan")]), ValueError,
         "gate parameter resolved to a non-finite value (NaN or infinity)"),
        (lambda: zelvara.statevector(Circuit(31).h(0)), ValueError,
         "circuit requests 31 qubits but the statevector backend supports at most 30 (a statevector needs 2^n "
         "complex amplitudes)"),
        (lambda: zelvara.statevector(Circuit(1), fusion=None), TypeError, "argument 'fusion': "),
        (lambda: zelvara.statevector(Circuit(1), fusion=1), TypeError, "argument 'fusion': "),
        (lambda: zelvara.statevector(QuantumCircuit(1)), TypeError,
         "argument 'qc': 'QuantumCircuit' object cannot be converted to 'Circuit'"),
        (lambda: zelvara.statevector(Circuit(1).rx(0, Param(0)), "1"), TypeError, "argument 'params': "),
        (lambda: zelvara.statevector(), TypeError, "qc"),
    ],
)
def test_argument_and_simulation_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(message) or message in str(info.value)


def test_flags_accept_numpy_booleans():
    qc = Circuit(2).h(0).cx(0, 1)
    assert np.array_equal(zelvara.statevector(qc, fusion=np.bool_(False)), zelvara.statevector(qc, None, False))
    assert len(qft(3, inverse=np.bool_(True), swaps=np.bool_(False))) == 6


def test_unallocatable_state_raises_memory_error(run_python):
    proc = run_python(
        "import resource, zelvara\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))\n"
        "try:\n"
        "    zelvara.statevector(zelvara.Circuit(27).h(0))\n"
        "except MemoryError as e:\n"
        "    print(e)\n",
        env={"OPENBLAS_NUM_THREADS": "1"},
    )
    assert proc.stdout.strip() == "cannot allocate the statevector of 27 qubits (2147483648 bytes)"


def test_a_pool_short_of_address_space_runs_on_the_threads_it_could_start(run_python):
    # The pool starts on the first call large enough to use it; by then the
    # address space left holds a few worker stacks at most.
    code = (
        "import resource, hashlib, numpy as np, zelvara\n"
        "def circuit():\n"
        "    qc = zelvara.Circuit(16)\n"
        "    for layer in range(4):\n"
        "        for q in range(16):\n"
        "            qc.ry(q, 0.1 * (q + layer)).rz(q, 0.2 * q)\n"
        "        for q in range(15):\n"
        "            qc.cx(q, q + 1)\n"
        "    return qc\n"
        "zelvara.statevector(zelvara.Circuit(1).h(0))\n"
        "used = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:')) * 1024\n"
        "HEADROOM\n"
        "print(hashlib.sha256(np.asarray(zelvara.statevector(circuit())).tobytes()).hexdigest())\n"
    )
    limited = code.replace("HEADROOM", "resource.setrlimit(resource.RLIMIT_AS, (used + (40 << 20),) * 2)")
    proc = run_python(limited, env={"OPENBLAS_NUM_THREADS": "1"})
    assert proc.returncode == 0 and not proc.stderr
    assert proc.stdout.strip() == run_python(code.replace("HEADROOM", "")).stdout.strip()


def test_other_threads_run_during_a_simulation_and_builders_wait_for_it():
    # Rotations and entanglers that fusion cannot fold away keep the simulation
    # running for far longer than the helper's pause, however fast the machine.
    qc = Circuit(22)
    for i in range(1000):
        qc.rz(i % 22, 0.1).cx(i % 22, (i + 1) % 22)
    started = threading.Event()
    seen = {}

    def meanwhile():
        started.wait()
        time.sleep(0.05)
        seen["num_qubits"] = qc.num_qubits  # reading is shared use
        try:
            qc.h(0)
        except RuntimeError as e:
            seen["builder"] = str(e)

    helper = threading.Thread(target=meanwhile)
    helper.start()
    started.set()
    zelvara.statevector(qc)
    helper.join()
    assert seen == {"num_qubits": 22, "builder": "Already borrowed"}


# QFT


def gate_list(ops):
    """(name, sorted qubits, angle) per gate; a run of swaps (disjoint, so unordered) as one sorted entry."""
    out = []
    for name, qubits, angle in ops:
        entry = (name, tuple(sorted(qubits)), angle)
        if name == "swap" and out and out[-1][0] == "swaps":
            out[-1] = ("swaps", tuple(sorted(out[-1][1] + (entry[1],))), None)
        elif name == "swap":
            out.append(("swaps", (entry[1],), None))
        else:
            out.append(entry)
    return out


def native_ops(circuit):
    ops = []
    for line in circuit.to_qasm2().splitlines()[3:]:
        head, _, operands = line.rstrip(";").partition(" ")
        name, _, angle = head.partition("(")
        qubits = [int(q.strip()[2:-1]) for q in operands.split(",")]
        ops.append((name, qubits, float(angle[:-1]) if angle else None))
    return ops


def qiskit_ops(circuit):
    return [(i.operation.name, [circuit.find_bit(q).index for q in i.qubits],
             float(i.operation.params[0]) if i.operation.params else None) for i in circuit.data]


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("swaps", [True, False])
@pytest.mark.parametrize("n", [1, 2, 3, 4, 7, 10])
def test_qft_matches_qiskit(n, inverse, swaps):
    ours = qft(n, inverse=inverse, swaps=swaps)
    reference = synth_qft_full(n, do_swaps=swaps, inverse=inverse)
    mine, theirs = gate_list(native_ops(ours)), gate_list(qiskit_ops(reference))
    assert [g[:2] for g in mine] == [g[:2] for g in theirs]
    # The text form keeps 12 significant digits.
    assert all(a[2] is None or abs(a[2] - b[2]) < 1e-11 for a, b in zip(mine, theirs))
    assert np.max(np.abs(zelvara.statevector(ours) - Statevector(reference).data)) < 1e-12


@pytest.mark.parametrize("inverse", [False, True])
@pytest.mark.parametrize("n", [1, 2, 5, 9])
def test_qft_of_zero_state_is_uniform(n, inverse):
    v = zelvara.statevector(qft(n, inverse))
    assert np.max(np.abs(v - 2 ** (-n / 2))) < 1e-12


def test_qft_circuit_shape_and_arguments():
    empty = qft(0)
    assert (empty.num_qubits, len(empty)) == (0, 0)
    three = qft(3)
    assert (three.num_qubits, three.num_params, three.num_clbits, len(three)) == (3, 0, 0, 7)
    assert len(qft(4, swaps=False)) == 10 and len(qft(num_qubits=4, inverse=True)) == 12
    three.rx(0, Param(0)).measure_all()
    assert (three.num_params, three.num_clbits) == (1, 3)
    assert qft.__text_signature__ == "(num_qubits, inverse=False, swaps=True)"
    assert zelvara.statevector.__text_signature__ == "(qc, params=None, fusion=True)"
    with pytest.raises(TypeError, match="argument 'inverse': "):
        qft(3, inverse=1)
    with pytest.raises(TypeError, match="argument 'swaps': "):
        qft(3, swaps=None)
    with pytest.raises(TypeError, match="argument 'num_qubits': "):
        qft("3")
    with pytest.raises(OverflowError):
        qft(-1)


# Results that must not depend on the number of processors.

BIT_IDENTITY_SCRIPT = """
import hashlib, os, sys
cpus = sys.argv[1]
if cpus != "all":
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: int(cpus)]))
import numpy as np
import zelvara
sys.path.insert(0, sys.argv[2])
from test_statevector import random_circuits
digest = hashlib.sha256()
for n, seed in [(12, 1), (14, 2), (17, 3)]:
    native, _ = random_circuits(n, 300, seed)
    for fusion in (True, False):
        digest.update(zelvara.statevector(native, fusion=fusion).tobytes())
digest.update(zelvara.statevector(zelvara.circuits.templates.qft(16)).tobytes())
print(digest.hexdigest())
"""


def test_amplitudes_do_not_depend_on_processor_count():
    here = os.path.dirname(os.path.abspath(__file__))
    available = len(os.sched_getaffinity(0))
    digests = set()
    for cpus in sorted({"1", "2", str(max(1, available // 2)), "all"}):
        out = subprocess.run([sys.executable, "-c", BIT_IDENTITY_SCRIPT, cpus, here], capture_output=True,
                             text=True, timeout=600, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def _digest_in_child(queue):
    native, _ = random_circuits(15, 200, 5)
    queue.put(hashlib.sha256(zelvara.statevector(native).tobytes()).hexdigest())


# Forking a process whose pool threads exist is the point of this test.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_after_the_pool_was_used():
    native, _ = random_circuits(15, 200, 5)
    parent = hashlib.sha256(zelvara.statevector(native).tobytes()).hexdigest()
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    children = [ctx.Process(target=_digest_in_child, args=(queue,)) for _ in range(3)]
    for child in children:
        child.start()
    results = [queue.get(timeout=300) for _ in children]
    for child in children:
        child.join(timeout=60)
        assert child.exitcode == 0
    assert results == [parent] * 3


SIGINT_SCRIPT = """
import sys, time, zelvara
n, gates = int(sys.argv[2]), int(sys.argv[3])
qc = zelvara.Circuit(n)
for i in range(gates // 2):
    if sys.argv[1] == "dense":
        qc.h(i % n).rz(i % n, 0.1)
    else:
        # Every gate diagonal, so fusion packs them into the biggest batches it makes.
        qc.rz(i % n, 0.1).cp(i % 13, 13 + i % (n - 13), 0.2)
print("started", flush=True)
try:
    zelvara.statevector(qc, fusion=sys.argv[4] == "on")
    print("completed")
except KeyboardInterrupt:
    print("interrupted")
before = len(qc)
qc.h(0)
assert len(qc) == before + 1
small = zelvara.Circuit(2).h(0).cx(0, 1)
assert abs(zelvara.statevector(small)[3] - 0.5 ** 0.5) < 1e-15
print("usable")
"""


# Each circuit runs for many seconds even on many processors.
@pytest.mark.parametrize(
    "family, qubits, gates, fusion",
    [("dense", 24, 40000, "on"), ("diagonal", 25, 60000, "on"), ("diagonal", 25, 60000, "off")],
)
def test_ctrl_c_interrupts_a_long_simulation(family, qubits, gates, fusion):
    proc = subprocess.Popen([sys.executable, "-c", SIGINT_SCRIPT, family, str(qubits), str(gates), fusion],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "started"
        time.sleep(1.0)  # well inside the simulation
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)  # a hang guard only
    finally:
        proc.kill()
        proc.wait()
    assert out.split() == ["interrupted", "usable"], err
    assert proc.returncode == 0
