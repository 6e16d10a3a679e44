"""The companion package zelvara_python: Aer in this interpreter and emulated nalvo QPUs."""

import ast
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import qiskit.qasm2
from qiskit import QuantumCircuit
from qiskit.circuit.library import QFTGate
from qiskit_aer.noise import NoiseModel, ReadoutError

import zelvara
import zelvara_python as zp
from zelvara_python import CircuitExecutionError, QpuWorkerError, UnknownFamilyError

HEAD = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


def basis_qasm(bits):
    """OpenQASM text preparing the basis state `bits` (most significant first) and measuring it."""
    n = len(bits)
    flips = "".join(f"x q[{n - 1 - k}];\n" for k, b in enumerate(bits) if b == "1")
    return HEAD + f"qreg q[{n}];\ncreg c[{n}];\n{flips}measure q -> c;\n"


def basis_circuit(bits):
    n = len(bits)
    qc = QuantumCircuit(n, n)
    for k, b in enumerate(reversed(bits)):
        if b == "1":
            qc.x(k)
    qc.measure(range(n), range(n))
    return qc


def bell():
    qc = QuantumCircuit(2, 2)
    qc.h(0)
    qc.cx(0, 1)
    qc.measure([0, 1], [0, 1])
    return qc


def local(qcs, shots=16, **options):
    return zp.run_qcs(zp.connect_to_infrastructure("local"), qcs=qcs, shots=shots, **options)


def gone(pid):
    """True once the process has exited (a zombie waiting for its reaper counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, it was read
        return True


def wait_gone(pids, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(gone(pid) for pid in pids):
            return True
        time.sleep(0.05)
    return False


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def raise_family(name, n=2, cores=1, t="00:10:00", nodes=1):
    return zp.connect_to_infrastructure("nalvo", n=n, t=t, n_nodes=nodes, family_name=name, cores_per_qpu=cores)


@pytest.fixture
def family_factory():
    """Raises families and makes sure every one is released and reaped afterwards."""
    raised = []

    def make(name, **options):
        family = raise_family(name, **options)
        raised.append(family)
        return family

    yield make
    for family in raised:
        if family.connected:
            zp.disconnect_from_infrastructure("nalvo", family=family)
        assert wait_gone(family.pids)


@pytest.fixture(scope="module")
def pair():
    family = raise_family("companion-pair", n=2)
    yield family
    if family.connected:
        zp.disconnect_from_infrastructure("nalvo", family=family)
    assert wait_gone(family.pids)


def test_import_does_not_load_qiskit(run_python):
    run_python("import sys, zelvara_python\nassert 'qiskit' not in sys.modules, sorted(sys.modules)")


def test_the_packages_modules_import_one_another_one_way():
    # Imports inside functions count too: a cycle through them works only by the order things load in.
    package = os.path.dirname(zp.__file__)
    imports = {}
    for name in os.listdir(package):
        if name.endswith(".py"):
            with open(os.path.join(package, name), encoding="utf-8") as f:
                tree = ast.parse(f.read())
            found = set()
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom) and node.level == 1:
                    found |= {node.module} if node.module else {alias.name for alias in node.names}
            imports[name[:-3]] = found - {"__init__"}

    def cycle_from(module, path):
        if module in path:
            return path[path.index(module):] + [module]
        for imported in sorted(imports.get(module, ())):
            found = cycle_from(imported, path + [module])
            if found:
                return found
        return None

    for module in sorted(imports):
        assert cycle_from(module, []) is None, " -> ".join(cycle_from(module, []))


# ---- local ----------------------------------------------------------------------------------


def test_local_handle_and_counts_in_circuit_order():
    assert zp.connect_to_infrastructure("local") == "local"
    states = ["01", "110", "1", "0010"]
    qcs = [basis_qasm(s) if k % 2 == 0 else basis_circuit(s) for k, s in enumerate(states)]
    counts = local(qcs, shots=9, id="run_1_local_x", backend="AerSimulator", sim_method="automatic",
                   max_parallel_experiments=2)
    assert counts == [{s: 9} for s in states]
    assert all(type(c) is dict and all(type(v) is int for v in c.values()) for c in counts)
    assert local([]) == []


def test_local_runs_the_native_circuits_qasm():
    native = zelvara.Circuit(3).h(1).rx(2, 0.3).rzz(1, 2, 0.7).cp(0, 1, 0.2).u(2, 0.1, 0.2, 0.3)
    native.sdg(0).tdg(1).swap(1, 2).swap(1, 2).x(0).measure_all()
    (counts,) = local([native.to_qasm2()], shots=64, seed=5)
    assert sum(counts.values()) == 64
    # qubit 0 was flipped and is never touched again: the right-most character.
    assert all(len(key) == 3 and key[-1] == "1" for key in counts)


@pytest.mark.parametrize("seed", [0, 7, 2**63, 2**64 - 1])
def test_local_seed_reproduces_counts(seed):
    first = local([bell(), bell()], shots=200, seed=seed)
    assert local([bell(), bell()], shots=200, seed=seed) == first
    assert all(set(c) <= {"00", "11"} and sum(c.values()) == 200 for c in first)


def test_local_noise_model_is_applied():
    noise = NoiseModel()
    noise.add_all_qubit_readout_error(ReadoutError([[0, 1], [1, 0]]))  # every readout flips
    assert local([basis_circuit("01")], noise_model=noise) == [{"10": 16}]
    assert local([basis_circuit("01")]) == [{"01": 16}]


def test_local_sim_method_is_used():
    qc = QuantumCircuit(1, 1)
    qc.t(0)
    qc.measure(0, 0)
    assert local([qc], sim_method="statevector") == [{"0": 16}]
    # The stabilizer method cannot run a T gate: the method reached Aer.
    with pytest.raises(Exception, match='for "stabilizer" method'):
        local([qc], sim_method="stabilizer")
    with pytest.raises(Exception, match="bogus"):
        local([qc], sim_method="bogus")


def test_local_translates_instructions_aer_does_not_know():
    qc = QuantumCircuit(3, 3)
    qc.x(0)
    qc.append(QFTGate(3), [0, 1, 2])
    qc.append(QFTGate(3).inverse(), [0, 1, 2])
    qc.measure(range(3), range(3))
    assert local([qc]) == [{"001": 16}]



@pytest.mark.filterwarnings("ignore:The class ``qiskit.circuit.library:DeprecationWarning")
def test_plain_circuit_of_a_library_class_has_its_gates_and_parameters():
    from qiskit.circuit.library import EfficientSU2, RealAmplitudes, ZZFeatureMap
    from qiskit.quantum_info import Statevector
    from qiskit_aer import AerSimulator

    runnable = set(AerSimulator().target.operation_names)
    for library in (RealAmplitudes(3, reps=2), ZZFeatureMap(2), EfficientSU2(2, reps=1),
                    ZZFeatureMap(2).compose(RealAmplitudes(2))):
        plain = zp.plain_circuit(library)
        assert type(plain) is QuantumCircuit
        assert {inst.operation.name for inst in plain.data} <= runnable  # nothing left to translate
        assert list(plain.parameters) == list(library.parameters)
        values = [0.1 * (k + 1) for k in range(library.num_parameters)]
        assert Statevector(plain.assign_parameters(values)) == Statevector(library.assign_parameters(values))
    # Anything else as itself, a class that cannot build itself too: binding it raises what it always has.
    for other in (bell(), None, basis_qasm("1"), RealAmplitudes(2, entanglement="bogus")):
        assert zp.plain_circuit(other) is other


def qft_round_trip(n, bits=1):
    qc = QuantumCircuit(n, n)
    qc.x(0)
    qc.append(QFTGate(bits), range(bits))
    qc.append(QFTGate(bits).inverse(), range(bits))
    qc.measure(range(n), range(n))
    return qc


def test_circuits_translated_together_keep_their_places_and_failures(pair):
    # The widest circuit a simulator takes is its own; transpile refuses anything wider.
    from qiskit_aer import AerSimulator

    too_wide = qft_round_trip(AerSimulator().target.num_qubits + 1)
    qcs = [qft_round_trip(3, 3), basis_circuit("10"), qft_round_trip(2, 2), basis_qasm("011")]
    expected = [{"001": 4}, {"10": 4}, {"01": 4}, {"011": 4}]
    assert local(qcs, shots=4) == expected
    assert zp.run_qcs("nalvo", family_id="companion-pair", qcs=qcs, shots=4) == expected
    with pytest.raises(qiskit.transpiler.exceptions.CircuitTooWideForTarget, match="is greater than maximum"):
        local(qcs + [too_wide], shots=4)
    with pytest.raises(CircuitExecutionError, match=r"QPU 0 of family 'companion-pair' failed to run circuit 4: "
                                                    r"qiskit\.transpiler\.exceptions\.CircuitTooWideForTarget"):
        zp.run_qcs("nalvo", family_id="companion-pair", qcs=qcs + [too_wide], shots=4)

def keyed_circuits():
    """Circuits whose keys Aer writes otherwise than as one bitstring, with the bitstring they give."""
    unmeasured = QuantumCircuit(2)
    unmeasured.x(0)
    unmeasured_with_clbits = QuantumCircuit(3, 2)
    unmeasured_with_clbits.x(2)
    registers = QuantumCircuit(qiskit.QuantumRegister(2), qiskit.ClassicalRegister(1), qiskit.ClassicalRegister(1))
    registers.x(0)
    registers.measure([0, 1], [0, 1])
    partial = QuantumCircuit(3, 4)
    partial.x(2)
    partial.measure(2, 3)
    return [
        (unmeasured, "01"),
        (unmeasured_with_clbits, "100"),
        (registers, "01"),
        (HEAD + "qreg q[2];\ncreg a[1];\ncreg b[1];\nx q[1];\nmeasure q[0] -> a[0];\nmeasure q[1] -> b[0];\n", "10"),
        (partial, "1000"),
    ]


def test_keys_are_plain_bitstrings_on_both_paths(pair):
    circuits = keyed_circuits()
    qcs = [qc for qc, _ in circuits]
    before = [(qc.num_clbits, len(qc.data)) for qc in qcs if not isinstance(qc, str)]
    expected = [{bits: 6} for _, bits in circuits]
    assert local(qcs, shots=6) == expected
    assert zp.run_qcs("nalvo", family_id="companion-pair", qcs=qcs, shots=6) == expected
    # Only copies were measured.
    assert [(qc.num_clbits, len(qc.data)) for qc in qcs if not isinstance(qc, str)] == before


def test_local_errors_keep_their_type_and_say_where():
    with pytest.raises(qiskit.qasm2.QASM2ParseError) as info:
        local([basis_qasm("1"), HEAD + "qreg q[1];\nfoo q[0];\n"], id="run_9")
    assert "qcs[1]" in "".join(info.value.__notes__) and "run_9" in "".join(info.value.__notes__)
    unbound = QuantumCircuit(1, 1)
    unbound.rx(qiskit.circuit.Parameter("a"), 0)
    unbound.measure(0, 0)
    with pytest.raises(Exception):
        local([unbound])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: zp.connect_to_infrastructure("Local"), ValueError, "unknown infrastructure 'Local'"),
        (lambda: zp.run_qcs("vorq", qcs=[], shots=1), ValueError, "unknown infrastructure 'vorq'"),
        (lambda: zp.disconnect_from_infrastructure(""), ValueError, "unknown infrastructure ''"),
        (lambda: zp.connect_to_infrastructure(42), TypeError, "infrastructure must be a str"),
        (lambda: zp.connect_to_infrastructure("local", n=1), TypeError, "unexpected keyword argument.*'n'"),
        (lambda: zp.run_qcs("local", qcs=[]), TypeError, "missing keyword argument.*'shots'"),
        (lambda: zp.run_qcs("local", qcs=[], shots=1, family_id="x"), TypeError, "'family_id'"),
        (lambda: local(basis_qasm("1")), TypeError, "qcs must be a list of circuits, got str"),
        (lambda: local([basis_qasm("1"), 3]), TypeError, r"qcs\[1\]: expected .* got int"),
        (lambda: local([], shots=0), ValueError, "shots must be at least 1"),
        (lambda: local([], shots=True), TypeError, "shots must be an int"),
        (lambda: local([], seed=-1), ValueError, "seed must be between"),
        (lambda: local([], seed=2**64), ValueError, "seed must be between"),
        (lambda: local([], backend="aer"), ValueError, "unknown backend 'aer'"),
        (lambda: local([], max_parallel_experiments=0), ValueError, "max_parallel_experiments"),
        (lambda: local([], id=5), TypeError, "id must be a str"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


# ---- nalvo ----------------------------------------------------------------------------------


def test_nalvo_spreads_circuits_over_real_workers_in_order(pair):
    assert pair.connected and len(set(pair.pids)) == 2
    assert all(not gone(pid) and pid != os.getpid() for pid in pair.pids)
    states = ["1", "01", "100", "11", "0110"]
    qcs = [basis_qasm(s) if k % 2 else basis_circuit(s) for k, s in enumerate(states)]
    counts = zp.run_qcs("nalvo", family_id="companion-pair", backend="AerSimulator", qcs=qcs, shots=5,
                        sim_method="automatic", seed=3)
    assert counts == [{s: 5} for s in states]
    assert zp.run_qcs("nalvo", family_id="companion-pair", qcs=[], shots=5) == []


def test_nalvo_seeded_counts_do_not_depend_on_the_number_of_qpus(family_factory):
    qcs = [bell() for _ in range(4)]
    results = []
    for n in (1, 3):
        family_factory(f"companion-seed-{n}", n=n)
        results.append(zp.run_qcs("nalvo", family_id=f"companion-seed-{n}", qcs=qcs, shots=300, seed=11))
    assert results[0] == results[1]
    # Copies of one circuit get their own draws, as replicas of a distributed run should:
    # circuit p of a call draws from seed + p, and a call does not depend on earlier ones.
    assert len({tuple(sorted(c.items())) for c in results[0]}) > 1
    again = zp.run_qcs("nalvo", family_id="companion-seed-3", qcs=qcs[:1], shots=300, seed=13)
    assert again == results[0][2:3]


def test_nalvo_workers_are_limited_to_their_cores(family_factory):
    family = family_factory("companion-cores", n=2, cores=2)
    wide = QuantumCircuit(18, 18)
    wide.rx(0.3, range(18))
    for q in range(17):
        wide.cx(q, q + 1)
    wide.measure(range(18), range(18))
    counts = zp.run_qcs("nalvo", family_id="companion-cores", qcs=[wide, wide], shots=8)
    assert [sum(c.values()) for c in counts] == [8, 8]
    # Aer's own account of the run on each QPU: unlimited, it would use every processor.
    for qpu in family._qpus:
        report = qpu.actor.aer_parallelism().result()
        assert report["max_parallel_threads"] == 2
        assert 1 <= report["parallel_state_update"] <= 2
    assert len(set(family.pids)) == 2 and os.getpid() not in family.pids


def test_nalvo_family_registry(family_factory, pair):
    with pytest.raises(ValueError, match="already connected"):
        raise_family("companion-pair")
    with pytest.raises(UnknownFamilyError, match="no nalvo family named 'companion-nope'"):
        zp.run_qcs("nalvo", family_id="companion-nope", qcs=[], shots=1)
    family = family_factory("companion-once", n=1)
    pids = family.pids
    zp.disconnect_from_infrastructure("nalvo", family=family)
    assert not family.connected and wait_gone(pids)
    with pytest.raises(UnknownFamilyError, match="is not connected"):
        zp.disconnect_from_infrastructure("nalvo", family=family)
    with pytest.raises(UnknownFamilyError):
        zp.run_qcs("nalvo", family_id="companion-once", qcs=[], shots=1)
    with pytest.raises(TypeError, match="family must be a family"):
        zp.disconnect_from_infrastructure("nalvo", family="companion-pair")


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(n=0), ValueError, "n must be at least 1"),
        (dict(t="10:00"), ValueError, "t must be a time limit 'HH:MM:SS', got '10:00'"),
        (dict(t="00:00:00"), ValueError, "positive"),
        (dict(t="1:60:00"), ValueError, "HH:MM:SS"),
        (dict(n_nodes=0), ValueError, "n_nodes must be at least 1"),
        (dict(cores_per_qpu=2.0), TypeError, "cores_per_qpu must be an int"),
        (dict(family_name=""), ValueError, "family_name must not be empty"),
        (dict(family_name=None), TypeError, "family_name must be a str"),
    ],
)
def test_nalvo_connect_argument_errors(options, error, message):
    arguments = dict(n=1, t="00:01:00", n_nodes=1, family_name="companion-bad", cores_per_qpu=1) | options
    with pytest.raises(error, match=message):
        zp.connect_to_infrastructure("nalvo", **arguments)
    with pytest.raises(TypeError, match="missing keyword argument.*'cores_per_qpu'"):
        zp.connect_to_infrastructure("nalvo", n=1, t="00:01:00", n_nodes=1, family_name="x")


def test_nalvo_circuit_failure_names_the_circuit_and_leaves_the_family_usable(pair):
    bad = HEAD + "qreg q[1];\nfoo q[0];\n"
    with pytest.raises(CircuitExecutionError, match=r"QPU 1 of family 'companion-pair' failed to run circuit 3: "
                                                    r"qiskit\.qasm2\.exceptions\.QASM2ParseError"):
        zp.run_qcs("nalvo", family_id="companion-pair", qcs=[basis_qasm("1")] * 3 + [bad], shots=2)
    assert zp.run_qcs("nalvo", family_id="companion-pair", qcs=[basis_qasm("10")], shots=2) == [{"10": 2}]


def slow_circuit(n, layers):
    # Rotations keep Aer off its stabilizer method.
    slow = QuantumCircuit(n, n)
    for _ in range(layers):
        slow.rx(0.3, range(n))
        for q in range(n - 1):
            slow.cx(q, q + 1)
    slow.measure(range(n), range(n))
    return slow


def test_nalvo_interrupted_wait_does_not_mix_up_replies(pair):
    # About a second on a QPU: well past the alarm on a fast machine.
    slow = slow_circuit(20, 16)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            zp.run_qcs("nalvo", family_id="companion-pair", qcs=[slow, slow], shots=4)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The abandoned replies arrive first and must be skipped.
    assert zp.run_qcs("nalvo", family_id="companion-pair", qcs=[basis_qasm("01"), basis_qasm("11")],
                      shots=3) == [{"01": 3}, {"11": 3}]


def test_nalvo_dead_worker_is_reported_and_the_family_still_released(family_factory):
    family = family_factory("companion-dead", n=2)
    os.kill(family.pids[1], signal.SIGKILL)
    assert wait_gone([family.pids[1]])
    for _ in range(2):
        with pytest.raises(QpuWorkerError, match="QPU 1 of family 'companion-dead' is dead: .*killed by SIGKILL"):
            zp.run_qcs("nalvo", family_id="companion-dead", qcs=[basis_qasm("1")] * 2, shots=2)
    pids = family.pids
    zp.disconnect_from_infrastructure("nalvo", family=family)
    assert wait_gone(pids)


def test_nalvo_time_limit_ends_the_allocation(family_factory):
    family = family_factory("companion-short", n=1, t="00:00:01")
    assert wait_gone(family.pids)
    with pytest.raises(QpuWorkerError, match="time limit ran out"):
        zp.run_qcs("nalvo", family_id="companion-short", qcs=[basis_qasm("1")], shots=2)


def test_nalvo_worker_that_cannot_start_fails_the_connection(tmp_path, monkeypatch):
    broken = tmp_path / "qiskit_aer"
    broken.mkdir()
    (broken / "__init__.py").write_text("raise ImportError('no Aer on this node')\n")
    monkeypatch.setenv("PYTHONPATH", str(tmp_path))
    try:
        with pytest.raises(QpuWorkerError, match="QPU 0 of family 'companion-broken' could not start: "
                                                 "ImportError: no Aer on this node"):
            family = raise_family("companion-broken", n=2)
    finally:
        if "family" in locals():
            zp.disconnect_from_infrastructure("nalvo", family=family)
    with pytest.raises(UnknownFamilyError):
        zp.run_qcs("nalvo", family_id="companion-broken", qcs=[], shots=1)


def test_nalvo_workers_stay_quiet_when_their_caller_dies_mid_request():
    # The worker finishes the circuit after its caller is gone, and finds no one to answer.
    code = textwrap.dedent(f"""
        import zelvara_python as zp
        f = zp.connect_to_infrastructure("nalvo", n=1, t="00:10:00", n_nodes=1, family_name="caller-gone",
                                         cores_per_qpu=1)
        print(*f.pids, f.qpus[0]["simulator"], flush=True)
        zp.run_qcs("nalvo", family_id="caller-gone", qcs=[{qiskit.qasm2.dumps(slow_circuit(20, 12))!r}], shots=4)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = child.stdout.readline()
    if not line:
        raise AssertionError(child.communicate()[1].decode())
    pid, simulator = [int(p) for p in line.split()]
    # Once the simulator computes (beyond starting up), the request has reached it.
    started = cpu_ticks(simulator)
    deadline = time.monotonic() + 60
    while cpu_ticks(simulator) < started + 20 and time.monotonic() < deadline:
        time.sleep(0.02)
    child.kill()
    err = child.stderr.read()  # until the worker, which shares it, has gone too
    child.wait()
    assert wait_gone([pid, simulator])
    assert b"Traceback" not in err and b"BrokenPipeError" not in err, err.decode()


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return 1 << 30
    return int(fields[11]) + int(fields[12])


@pytest.mark.parametrize("ending", ["os._exit(0)", "sys.exit(0)"])
def test_nalvo_workers_end_with_their_parent(ending, run_python):
    code = (
        "import os, sys, zelvara_python as zp\n"
        "f = zp.connect_to_infrastructure('nalvo', n=2, t='00:10:00', n_nodes=1, family_name='orphans',"
        " cores_per_qpu=1)\n"
        "print(*f.pids, *(q['simulator'] for q in f.qpus), flush=True)\n" + ending + "\n"
    )
    proc = run_python(code)
    pids = [int(p) for p in proc.stdout.split()]
    # The workers, and the simulator process of each.
    assert len(set(pids)) == 4 and wait_gone(pids)


def test_nalvo_ctrl_c_at_any_moment_of_a_call_is_a_keyboard_interrupt(tmp_path):
    # Signals land all over the call, the hand-over to the client's event loop included.
    code = textwrap.dedent(f"""
        import collections, signal, zelvara_python as zp
        f = zp.connect_to_infrastructure("nalvo", n=2, t="00:10:00", n_nodes=1, family_name="ctrl-c-anywhere",
                                         cores_per_qpu=1)
        outcomes = collections.Counter()

        def calls():
            if not outcomes:
                print("ready", flush=True)
            while outcomes["KeyboardInterrupt"] < 200:
                try:
                    zp.run_qcs("nalvo", family_id="ctrl-c-anywhere", qcs=[{basis_qasm("01")!r}] * 2, shots=2)
                    outcomes["ok"] += 1
                except BaseException as error:
                    outcomes[type(error).__name__ + ("" if type(error) is KeyboardInterrupt else f": {{error}}")] += 1

        while True:
            try:
                calls()
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                break
            except KeyboardInterrupt:  # one that fell between the calls
                pass
        ok = zp.run_qcs("nalvo", family_id="ctrl-c-anywhere", qcs=[{basis_qasm("11")!r}] * 2, shots=3)
        zp.disconnect_from_infrastructure("nalvo", family=f)
        print(dict(outcomes), ok, flush=True)
    """)
    # A file, not a pipe: a pipe nobody reads while the signals go could fill and stall the child.
    errors = tmp_path / "stderr"
    with open(errors, "w") as stderr:
        child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=stderr, text=True)
    try:
        assert child.stdout.readline() == "ready\n", errors.read_text()
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            child.send_signal(signal.SIGINT)
            time.sleep(0.01 + 0.02 * (time.monotonic() % 1))
        out = child.communicate(timeout=30)[0]
    finally:
        child.kill()
    err = errors.read_text()
    assert child.returncode == 0, err
    outcomes, ok = out.strip().splitlines()[-1].split(" [")
    assert set(ast.literal_eval(outcomes)) <= {"ok", "KeyboardInterrupt"}, out
    assert ok == "{'11': 3}, {'11': 3}]", out
    # Python itself may print an interrupt that fell into a weak reference's callback; nothing of ours.
    assert "Task was destroyed" not in err and " ERROR " not in err and "TLS handshake failed" not in err, err
