"""nalvo QPUs on Dask: the local TLS cluster, an existing scheduler, a batch system, and faults."""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import dask
import psutil
import pytest
from distributed import Client, Security
from qiskit import QuantumCircuit

import zelvara
import zelvara_python as zp
from zelvara_python import QpuWorkerError, _batch, _cluster
from zelvara_python._allocation import scheduler_workers

from test_companion import basis_circuit, basis_qasm, bell, raise_family, wait_gone


def slow_circuit(qubits=22, layers=20):
    # Rotations keep Aer off its stabilizer method, so each run takes a while.
    qc = QuantumCircuit(qubits, qubits)
    for _ in range(layers):
        qc.rx(0.3, range(qubits))
        for q in range(qubits - 1):
            qc.cx(q, q + 1)
    qc.measure(range(qubits), range(qubits))
    return qc


def cpu_seconds(pid):
    times = psutil.Process(pid).cpu_times()
    return times.user + times.system


def wait_busy(pid, seconds=0.5, limit=60.0):
    """Waits until the process has used `seconds` more CPU time: its Aer job is under way."""
    start = cpu_seconds(pid)
    deadline = time.monotonic() + limit
    while cpu_seconds(pid) - start < seconds:
        assert time.monotonic() < deadline, f"process {pid} never got busy"
        time.sleep(0.02)


def simulator_of(worker, limit=120.0):
    """The pid of the simulator process that a QPU's worker runs Aer in, once it has started it."""
    deadline = time.monotonic() + limit
    while True:
        for child in psutil.Process(worker).children():
            try:
                if "zelvara_python._simulator" in child.cmdline():
                    return child.pid
            except psutil.Error:
                pass
        assert time.monotonic() < deadline, f"worker {worker} started no simulator"
        time.sleep(0.02)


def qpu_workers(pid=None):
    """The QPU worker processes among a caller's children.

    Known by what they run, so that the family's watcher, or any short-lived child an
    import may spawn, is never taken for one.
    """
    found = []
    for child in psutil.Process(pid).children():
        try:
            if "zelvara_python._dask_worker" in child.cmdline():
                found.append(child)
        except psutil.Error:
            pass  # one that has just exited
    return found


def poll(condition, limit=30.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class NotPicklable(QuantumCircuit):
    def __reduce__(self):
        raise AssertionError("a Qiskit circuit was pickled")


@pytest.fixture
def released():
    """Families raised by a test, disconnected and reaped at its end."""
    families = []
    yield families
    for family in families:
        if family.connected:
            zp.disconnect_from_infrastructure("nalvo", family=family)
        assert wait_gone(family.pids)


# ---- the local cluster --------------------------------------------------------------------------


def test_local_cluster_listens_on_loopback_only_and_admits_only_its_own_certificate(released):
    family = raise_family("dask-private", n=2)
    released.append(family)
    address = family._allocation.cluster.scheduler_address
    assert address.startswith("tls://127.0.0.1:")
    assert all(qpu["worker"].startswith("tls://127.0.0.1:") for qpu in family.qpus)
    for pid in [os.getpid(), *family.pids]:
        listening = [c.laddr.ip for c in psutil.Process(pid).net_connections("inet") if c.status == "LISTEN"]
        assert all(ip.startswith("127.") for ip in listening), (pid, listening)
    # A client holding TLS credentials of its own, not the family's, is turned away.
    with pytest.raises((OSError, TimeoutError)):
        Client(address, security=Security.temporary(), timeout=3, set_as_default=False)
    # Circuits go as QPY or OpenQASM bytes: a circuit that refuses to be pickled still runs.
    circuit = NotPicklable(2, 2)
    circuit.x(1)
    circuit.measure([0, 1], [0, 1])
    assert zp.run_qcs("nalvo", family_id="dask-private", qcs=[circuit, basis_qasm("01")], shots=4) == [
        {"10": 4}, {"01": 4}]


@pytest.mark.parametrize("n_qpus", [2, 3])
def test_runs_on_several_qpus_sum_to_the_shots_and_reproduce_from_the_seed(n_qpus):
    bell_native = zelvara.Circuit(2).h(0).cx(0, 1).measure_all()
    runs = [zelvara.run_quantum_circuit(bell_native, 301, "nalvo", n_qpus=n_qpus, cores_per_qpu=1, seed=13).counts
            for _ in "ab"]
    assert runs[0] == runs[1]
    assert set(runs[0]) <= {"00", "11"} and sum(runs[0].values()) == 301
    assert zelvara.backend_cleanup_failures() == 0


@pytest.mark.parametrize("n_qpus", [2, 3])
def test_training_on_several_qpus_reproduces_from_the_seed(n_qpus):
    circuit = zelvara.Circuit(3)
    for q in range(3):
        circuit.ry(q, zelvara.Param(q))
    circuit.measure_all()
    seen = []

    def ones(bits):
        seen.append(bits)
        return float(bits.count("1"))

    def train(cost):
        return zelvara.train(circuit, zelvara.DE(generations=3, population_size=5), 64, n_qpus, 3, cost, "nalvo",
                             1, 1, "dask-train", seed=8)

    first = train(ones)
    assert first.id.startswith("dask-train_")
    again = train(ones)
    assert (again.best_params, again.best_fitness, again.fitness_history) == (
        first.best_params, first.best_fitness, first.fitness_history)
    assert 0.0 <= first.best_fitness <= 3.0 and set(map(len, seen)) == {3}
    # A cost of 1 for every outcome scores every candidate 1 exactly: the counts hold all the shots.
    flat = zelvara.train(circuit, zelvara.DE(generations=2, population_size=4), 64, n_qpus, 3, lambda bits: 1.0,
                         "nalvo", 1, 1, "dask-train-flat", seed=8)
    assert flat.best_fitness == 1.0 and set(flat.fitness_history) == {1.0}
    assert zelvara.backend_cleanup_failures() == 0


@pytest.mark.parametrize("victim, message", [
    ("pid", "is dead: its worker process killed by SIGKILL"),
    ("simulator", "is dead: its simulator process {simulator} killed by SIGKILL"),
])
def test_worker_or_simulator_killed_mid_run_gives_a_clear_error_and_leaves_no_process(released, victim, message):
    family = raise_family("dask-killed", n=2)
    released.append(family)
    outcome = {}

    def run():
        try:
            outcome["counts"] = zp.run_qcs("nalvo", family_id="dask-killed", qcs=[slow_circuit()] * 4, shots=8)
        except BaseException as exc:  # noqa: BLE001  (handed to the test thread)
            outcome["error"] = exc

    runner = threading.Thread(target=run)
    runner.start()
    wait_busy(family.qpus[1]["simulator"])
    os.kill(family.qpus[1][victim], signal.SIGKILL)
    runner.join(120)
    assert not runner.is_alive()
    assert isinstance(outcome.get("error"), QpuWorkerError), outcome
    expected = f"QPU 1 of family 'dask-killed' {message.format(**family.qpus[1])}"
    assert str(outcome["error"]) == expected
    with pytest.raises(QpuWorkerError, match="QPU 1 of family 'dask-killed' is dead"):
        zp.run_qcs("nalvo", family_id="dask-killed", qcs=[basis_qasm("1")], shots=2)
    zp.disconnect_from_infrastructure("nalvo", family=family)
    assert wait_gone(family.pids + [qpu["simulator"] for qpu in family.qpus])


def test_a_dead_qpu_fails_the_call_at_once_while_lower_and_higher_numbered_qpus_are_busy(released):
    family = raise_family("dask-first-death", n=3)
    released.append(family)
    # QPUs 0 and 2 get circuits that would keep them busy far beyond the guard below.
    busy = slow_circuit(qubits=24, layers=1000)
    outcome = {}

    def run():
        try:
            outcome["counts"] = zp.run_qcs("nalvo", family_id="dask-first-death",
                                           qcs=[busy, slow_circuit(layers=200), busy], shots=8)
        except BaseException as exc:  # noqa: BLE001  (handed to the test thread)
            outcome["error"] = exc

    runner = threading.Thread(target=run)
    runner.start()
    for qpu in family.qpus:
        wait_busy(qpu["simulator"])
    os.kill(family.pids[1], signal.SIGKILL)
    runner.join(120)
    assert not runner.is_alive(), "the call waited for the busy QPUs"
    assert isinstance(outcome.get("error"), QpuWorkerError), outcome
    assert "QPU 1 of family 'dask-first-death' is dead: its worker process killed by SIGKILL" in str(outcome["error"])
    # The busy QPUs are let go at the release, mid-circuit.
    pids = family.pids
    zp.disconnect_from_infrastructure("nalvo", family=family)
    assert wait_gone(pids)


def new_children(before):
    """This process's QPU workers that were not in `before`: those it started since."""
    return [child for child in qpu_workers() if child.pid not in before]


def in_thread(call):
    """Runs `call` on a thread; the returned dict gets its "error" or "result" and "at" (monotonic)."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as exc:  # noqa: BLE001  (handed to the test thread)
            outcome["error"] = exc
        outcome["at"] = time.monotonic()

    # A daemon: a call that never returns fails its test instead of holding up the run's exit.
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    outcome["thread"] = thread
    return outcome


def training(name, before_stop):
    """A nalvo training on two QPUs that runs until its QPUs fail; `before_stop` is set once it evaluates."""
    circuit = zelvara.Circuit(3)
    for q in range(3):
        circuit.ry(q, zelvara.Param(q))
    circuit.measure_all()

    def cost(bits):
        before_stop.set()
        return float(bits.count("1"))

    return lambda: zelvara.train(circuit, zelvara.DE(generations=100000, population_size=4, tolerance=0.0,
                                                      patience=1000000), 64, 2, 3, cost, "nalvo", 1, 1, name, seed=3)


@pytest.mark.parametrize("victim", [0, 1])
def test_a_run_whose_qpu_is_killed_fails_without_waiting_for_the_other_busy_qpu(victim):
    before = {child.pid for child in psutil.Process().children()}
    outcome = in_thread(lambda: zelvara.run_quantum_circuit(slow_circuit(qubits=20, layers=400), 64, "nalvo",
                                                            n_qpus=2, cores_per_qpu=1, seed=1))
    try:
        assert poll(lambda: len(new_children(before)) == 2, limit=120)
        workers = [child.pid for child in new_children(before)]
        for pid in workers:
            wait_busy(simulator_of(pid), seconds=1.0, limit=120)  # beyond the simulator's start
        os.kill(workers[victim], signal.SIGKILL)
        killed = time.monotonic()
    finally:
        outcome["thread"].join(120)
    assert isinstance(outcome.get("error"), QpuWorkerError), outcome
    assert "is dead: its worker process killed by SIGKILL" in str(outcome["error"])
    # The surviving QPU, mid-simulation, could not hear that it is to stop: it is not waited for.
    assert outcome["at"] - killed < 3.0, outcome["at"] - killed
    assert wait_gone(workers)
    assert zelvara.backend_cleanup_failures() == 0


def test_a_stopped_qpu_is_reported_not_answering_within_the_users_bound_while_a_busy_one_is_not():
    before = {child.pid for child in psutil.Process().children()}
    with dask.config.set({"distributed.scheduler.worker-ttl": "2s"}):
        # A simulation far longer than the bound: its worker goes on answering meanwhile.
        family = raise_family("dask-busy-beyond-the-bound", n=1)
        try:
            start = time.monotonic()
            counts = zp.run_qcs("nalvo", family_id="dask-busy-beyond-the-bound",
                                qcs=[slow_circuit(qubits=20, layers=250)], shots=4)
            assert sum(counts[0].values()) == 4 and time.monotonic() - start > 4.0
        finally:
            zp.disconnect_from_infrastructure("nalvo", family=family)
        assert wait_gone(family.pids)

        started = threading.Event()
        outcome = in_thread(training("dask-hung", started))
        try:
            assert started.wait(120)
            time.sleep(1.0)
            workers = [child.pid for child in new_children(before)]
            assert len(workers) == 2
            os.kill(workers[1], signal.SIGSTOP)
            stopped = time.monotonic()
        finally:
            outcome["thread"].join(60)
    try:
        assert not outcome["thread"].is_alive(), "the training waited on for the stopped QPU"
        error = outcome.get("error")
        assert isinstance(error, QpuWorkerError), outcome
        text = str(error)
        assert "of family 'dask-hung_" in text and " is not answering: nothing from its worker tls://127.0.0.1:" in text
        assert re.search(r" on host 127\.0\.0\.1 for 2 s; its process [0-9]+ is stopped$", text), text
        assert "killed" not in text and "dead" not in text
        assert outcome["at"] - stopped < 15.0
        # The stopped worker is ended with its family.
        assert wait_gone(workers)
    finally:
        for pid in workers:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
    assert zelvara.backend_cleanup_failures() == 0


FORKED = textwrap.dedent("""
    import multiprocessing, os, sys, zelvara, zelvara_python as zp
    bell = zelvara.Circuit(2).h(0).cx(0, 1).measure_all()

    def run(seed):
        return zelvara.run_quantum_circuit(bell, 100, "nalvo", n_qpus=2, cores_per_qpu=1, seed=seed).counts

    first = run(5)
    # A family still raised at the fork stays the parent's: the child neither uses nor releases it.
    family = zp.connect_to_infrastructure("nalvo", n=1, t="00:10:00", n_nodes=1, family_name="kept", cores_per_qpu=1)
    pid = os.fork()
    if pid == 0:  # leaves by sys.exit, so through the exit's release of its families
        try:
            zp.run_qcs("nalvo", family_id="kept", qcs=[], shots=1)
            sys.exit(10)
        except zp.UnknownFamilyError:
            pass
        sys.exit(0 if run(5) == first else 11)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    with multiprocessing.get_context("fork").Pool(2) as pool:
        assert pool.map(run, [5, 5]) == [first, first]
    assert zp.run_qcs("nalvo", family_id="kept", qcs=[zelvara.Circuit(1).x(0).measure_all().to_qasm2()],
                      shots=3) == [{"1": 3}]
    zp.disconnect_from_infrastructure("nalvo", family=family)
    print("ok", flush=True)
""")


def test_nalvo_works_in_a_forked_child_of_a_process_that_used_it(run_python, tmp_path):
    proc = run_python(FORKED, env=caller_environment(tmp_path), timeout=100)
    assert proc.stdout == "ok\n"
    assert "Traceback" not in proc.stderr and " - ERROR - " not in proc.stderr, proc.stderr
    assert not list((tmp_path / "tmp").iterdir())


def test_ctrl_c_during_a_run_returns_and_releases_the_family():
    before = {child.pid for child in psutil.Process().children(recursive=True)}
    main = threading.main_thread().ident

    def interrupt_when_busy():
        def workers():
            # The workers are this process's children; each has a small one of its own.
            return [c for c in qpu_workers() if c.pid not in before]

        assert poll(lambda: len(workers()) == 2, limit=60)
        wait_busy(simulator_of(workers()[0].pid), seconds=1.0)
        signal.pthread_kill(main, signal.SIGINT)

    helper = threading.Thread(target=interrupt_when_busy)
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            zelvara.run_quantum_circuit(slow_circuit(layers=40), 64, "nalvo", n_qpus=2, cores_per_qpu=1, seed=1)
    finally:
        helper.join(120)
    leftovers = [c.pid for c in psutil.Process().children(recursive=True) if c.pid not in before]
    assert wait_gone(leftovers)
    assert zelvara.backend_cleanup_failures() == 0


RAISE_AND_RUN = """
import threading
import zelvara, zelvara_python as zp
bell = zelvara.Circuit(2).h(0).cx(0, 1).measure_all()

def runs(seed):
    for _ in range(2):
        zelvara.run_quantum_circuit(bell, 100, "nalvo", n_qpus=2, cores_per_qpu=1, seed=seed)

# Two families at once, from two threads, each raised and released twice.
threads = [threading.Thread(target=runs, args=(seed,)) for seed in (1, 2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
family = zp.connect_to_infrastructure("nalvo", n=2, t="00:10:00", n_nodes=1, family_name="f", cores_per_qpu=1)
print(" ".join(map(str, family.pids)), flush=True)
"""


def caller_environment(tmp_path, dask_config=""):
    """A TMPDIR of its own and a Dask configuration of the test's own, for a child interpreter."""
    (tmp_path / "tmp").mkdir()
    (tmp_path / "dask").mkdir()
    (tmp_path / "dask" / "dask.yaml").write_text(dask_config)
    return dict(os.environ, TMPDIR=str(tmp_path / "tmp"), DASK_CONFIG=str(tmp_path / "dask"))


@pytest.mark.parametrize("end", ["release", "SIGKILL"])
def test_a_family_leaves_no_directory_behind(tmp_path, end):
    # Released once the test has looked at it: an idle family's workers end at once.
    tail = ('import sys\nsys.stdin.readline()\nzp.disconnect_from_infrastructure("nalvo", family=family)\n'
            if end == "release" else "import time\ntime.sleep(600)\n")
    child = subprocess.Popen([sys.executable, "-c", RAISE_AND_RUN + tail], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=caller_environment(tmp_path), text=True)
    try:
        pids = [int(pid) for pid in child.stdout.readline().split()]
        assert len(pids) == 2
        # Its workers keep their directories in the family's own, under TMPDIR.
        assert len(list((tmp_path / "tmp").iterdir())) == 1
        # Its children, running or just exited as the release lets them go; the others watch over it.
        assert set(pids) <= {c.pid for c in psutil.Process(child.pid).children()}
        if end == "SIGKILL":
            child.kill()
        else:
            child.stdin.write("release\n")
            child.stdin.flush()
        assert child.wait(60) == (0 if end == "release" else -signal.SIGKILL)
    finally:
        child.kill()
        child.wait()
    # A killed caller's workers end by themselves and take the directory with them.
    assert wait_gone(pids)
    assert poll(lambda: not list((tmp_path / "tmp").iterdir()), limit=10), list((tmp_path / "tmp").iterdir())


@pytest.mark.parametrize("dask_config, quiet", [("", True), ("logging:\n  distributed: info\n", False)])
def test_dask_logging_stays_at_warnings_unless_the_users_configuration_sets_it(tmp_path, dask_config, quiet):
    proc = subprocess.run([sys.executable, "-c", RAISE_AND_RUN + 'zp.disconnect_from_infrastructure("nalvo", '
                           'family=family)\n'], capture_output=True, text=True, timeout=300,
                          env=caller_environment(tmp_path, dask_config))
    assert proc.returncode == 0, proc.stderr
    if quiet:
        # Not even a warning: none of the families' own connections is cut short at their release.
        assert not proc.stderr, proc.stderr
    else:
        assert " - distributed.scheduler - INFO - " in proc.stderr


# ---- an existing scheduler --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """`dask scheduler` and two `dask worker`s, as a user starts them, on two loopback hosts, over TLS."""
    directory = tmp_path_factory.mktemp("dask")
    security = Security.temporary()
    files = {}
    for name, text in (("ca", security.tls_ca_file), ("cert", security.tls_scheduler_cert),
                       ("key", security.tls_scheduler_key)):
        files[name] = directory / f"{name}.pem"
        files[name].write_text(text)
        files[name].chmod(0o600)
    tls = ["--tls-ca-file", str(files["ca"]), "--tls-cert", str(files["cert"]), "--tls-key", str(files["key"])]
    scheduler_file = directory / "scheduler.json"
    dask_cli = [sys.executable, "-m", "dask"]
    log = open(directory / "dask.log", "wb")
    processes = [subprocess.Popen(
        dask_cli + ["scheduler", "--host", "127.0.0.1", "--port", "0", "--protocol", "tls", "--no-dashboard",
                    "--scheduler-file", str(scheduler_file)] + tls, stdout=log, stderr=log)]
    try:
        assert poll(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0, limit=60)
        address = json.loads(scheduler_file.read_text())["address"]
        for host in ("127.0.0.1", "127.0.0.2"):
            processes.append(subprocess.Popen(
                dask_cli + ["worker", address, "--host", host, "--nthreads", "1", "--no-dashboard"] + tls,
                stdout=log, stderr=log))
        config = {
            "distributed.comm.require-encryption": True,
            "distributed.comm.tls.ca-file": str(files["ca"]),
            "distributed.comm.tls.client.cert": str(files["cert"]),
            "distributed.comm.tls.client.key": str(files["key"]),
        }
        with dask.config.set(config):
            client = Client(address, set_as_default=False, timeout=30)
        try:
            client.wait_for_workers(2, timeout=60)
            yield address, client, processes, config
        finally:
            client.close()
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait(30)
        log.close()


def nalvo_tasks(client):
    def records(dask_scheduler):
        return {key: sorted(ws.address for ws in task.who_has or ())
                for key, task in dask_scheduler.tasks.items() if str(key).startswith("nalvo-qpu-")}

    return client.run_on_scheduler(records)


def worker_holdings(client):
    def holdings(dask_worker):
        return len(dask_worker.state.tasks) + len(dask_worker.state.actors)

    return client.run(holdings)


def test_existing_scheduler_hosts_the_qpus_and_is_left_running_and_clean(scheduler, monkeypatch):
    address, client, processes, config = scheduler
    monkeypatch.setenv(_cluster.SCHEDULER_VARIABLE, address)
    workers = sorted(client.scheduler_info(n_workers=-1)["workers"])
    # Its security is the user's Dask configuration.
    with dask.config.set(config):
        family = raise_family("dask-external", n=2, nodes=2)
    try:
        assert family.source.startswith(f"the Dask scheduler at {address}")
        assert sorted(q["host"] for q in family.qpus) == ["127.0.0.1", "127.0.0.2"]
        assert sorted(q["worker"] for q in family.qpus) == workers
        # The scheduler's own records: one QPU task held by each of its workers.
        records = nalvo_tasks(client)
        assert sorted(sum(records.values(), [])) == workers
        states = ["1", "10", "011"]
        counts = zp.run_qcs("nalvo", family_id="dask-external",
                            qcs=[basis_qasm(s) if k % 2 else basis_circuit(s) for k, s in enumerate(states)],
                            shots=6, seed=4)
        assert counts == [{s: 6} for s in states]
        seeded = zp.run_qcs("nalvo", family_id="dask-external", qcs=[bell()] * 2, shots=100, seed=9)
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=family)
    assert poll(lambda: not nalvo_tasks(client) and not any(worker_holdings(client).values()))
    assert sorted(client.scheduler_info(n_workers=-1)["workers"]) == workers
    assert all(process.poll() is None for process in processes)
    # The seed rule is that of every family: one QPU on this machine draws the same counts.
    monkeypatch.delenv(_cluster.SCHEDULER_VARIABLE)
    local = raise_family("dask-external-twin", n=1)
    try:
        assert zp.run_qcs("nalvo", family_id="dask-external-twin", qcs=[bell()] * 2, shots=100, seed=9) == seeded
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=local)


def profiling(client):
    """Whether each worker's sampling profiler runs, by the worker's own account."""
    def running(dask_worker):
        return any(callback.is_running() for name, callback in dask_worker.periodic_callbacks.items()
                   if name.startswith("profile"))

    return client.run(running)


@pytest.mark.parametrize("asked", [False, True])
def test_existing_schedulers_workers_profile_while_a_family_holds_them_only_if_asked(scheduler, monkeypatch, asked):
    address, client, processes, config = scheduler
    monkeypatch.setenv(_cluster.SCHEDULER_VARIABLE, address)
    if asked:
        monkeypatch.setenv("DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED", "True")
    assert set(profiling(client).values()) == {True}
    with dask.config.set(config):
        family = raise_family("dask-profiler", n=2, nodes=2)
    try:
        assert profiling(client) == {q["worker"]: asked for q in family.qpus}
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=family)
    # The workers are the user's again, as they were.
    assert set(profiling(client).values()) == {True}


def test_existing_scheduler_runs_and_releases_without_dask_info_lines_or_tracebacks(scheduler, tmp_path):
    address, client, processes, config = scheduler
    nested = {}
    for key, value in config.items():
        *parents, last = key.split(".")
        section = nested
        for part in parents:
            section = section.setdefault(part, {})
        section[last] = value
    env = caller_environment(tmp_path, json.dumps(nested))
    env[_cluster.SCHEDULER_VARIABLE] = address
    code = textwrap.dedent("""
        import zelvara
        bell = zelvara.Circuit(2).h(0).cx(0, 1).measure_all()
        for seed in (1, 2):
            zelvara.run_quantum_circuit(bell, 100, "nalvo", n_qpus=2, nodes=2, cores_per_qpu=1, seed=seed)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr
    assert " - INFO - " not in proc.stderr and "Traceback" not in proc.stderr, proc.stderr
    assert poll(lambda: not nalvo_tasks(client))


@pytest.mark.parametrize(
    "n, nodes, message",
    [
        (2, 3, "has workers on 2 host\\(s\\), fewer than the 3 node\\(s\\) asked for"),
        (3, 2, "host 127.0.0.1 has 1 worker\\(s\\) but 2 QPU\\(s\\) go to it"),
        (2, 1, "host 127.0.0.1 has 1 worker\\(s\\) but 2 QPU\\(s\\) go to it"),
    ],
)
def test_existing_scheduler_with_too_few_hosts_or_workers_is_refused(scheduler, monkeypatch, n, nodes, message):
    address, client, processes, config = scheduler
    monkeypatch.setenv(_cluster.SCHEDULER_VARIABLE, address)
    with dask.config.set(config), pytest.raises(QpuWorkerError, match=message):
        raise_family("dask-too-few", n=n, nodes=nodes)
    assert not nalvo_tasks(client)
    with pytest.raises(zp.UnknownFamilyError):
        zp.run_qcs("nalvo", family_id="dask-too-few", qcs=[], shots=1)


@pytest.mark.parametrize(
    "address, message",
    [
        ("tls://127.0.0.1:1", "ZELVARA_NALVO_SCHEDULER=tls://127.0.0.1:1 is a TLS address, but the Dask "
                              "configuration sets no distributed.comm.tls.ca-file and no "
                              "distributed.comm.tls.client.cert"),
        ("bogus:::x", "cannot reach the Dask scheduler at bogus:::x (ZELVARA_NALVO_SCHEDULER): ValueError: "
                      "invalid address 'bogus:::x'"),
    ],
)
def test_an_unusable_scheduler_address_is_a_clear_error_and_the_interpreter_exits_promptly(
        run_python, tmp_path, address, message):
    code = textwrap.dedent("""
        import zelvara
        from zelvara_python import QpuWorkerError
        try:
            zelvara.run_quantum_circuit(zelvara.Circuit(1).x(0).measure_all(), 4, "nalvo", cores_per_qpu=1)
        except QpuWorkerError as exc:
            print(exc)
    """)
    # Below the minute for which a client left half-connected holds the interpreter's exit.
    proc = run_python(code, env={_cluster.SCHEDULER_VARIABLE: address, "DASK_CONFIG": str(tmp_path)}, timeout=45)
    assert message in proc.stdout, proc.stdout
    assert "Traceback" not in proc.stderr, proc.stderr


@contextlib.contextmanager
def plain_dask(tmp_path, workers, worker_ttl=None):
    """A `dask scheduler` over TCP with `workers` workers, as a user starts them; all killed and reaped at the end."""
    scheduler_file = tmp_path / "scheduler.json"
    dask_cli = [sys.executable, "-m", "dask"]
    log = open(tmp_path / "dask.log", "wb")
    env = dict(os.environ)
    if worker_ttl is not None:
        env["DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL"] = worker_ttl
    processes = [subprocess.Popen(
        dask_cli + ["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                    "--scheduler-file", str(scheduler_file)], stdout=log, stderr=log, env=env)]
    try:
        assert poll(lambda: scheduler_file.exists() and scheduler_file.stat().st_size > 0, limit=60)
        address = json.loads(scheduler_file.read_text())["address"]
        for _ in range(workers):
            processes.append(subprocess.Popen(
                dask_cli + ["worker", address, "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard"],
                stdout=log, stderr=log))
        if workers:
            with Client(address, set_as_default=False, timeout=30) as client:
                client.wait_for_workers(workers, timeout=60)
        yield address, processes
    finally:
        for process in processes:
            with contextlib.suppress(ProcessLookupError):
                process.send_signal(signal.SIGCONT)
            process.kill()
            process.wait(30)
        log.close()


def test_a_scheduler_that_never_answers_is_unreachable_within_the_connect_timeout(run_python, tmp_path):
    with plain_dask(tmp_path, workers=0) as (address, processes):
        # Stopped, it still accepts connections, in the kernel's backlog, and says nothing.
        processes[0].send_signal(signal.SIGSTOP)
        code = textwrap.dedent("""
            import time, zelvara
            from zelvara_python import QpuWorkerError
            start = time.monotonic()
            try:
                zelvara.run_quantum_circuit(zelvara.Circuit(1).x(0).measure_all(), 4, "nalvo", cores_per_qpu=1)
            except QpuWorkerError as exc:
                print(round(time.monotonic() - start), exc)
        """)
        proc = run_python(code, env={_cluster.SCHEDULER_VARIABLE: address, "DASK_CONFIG": str(tmp_path)}, timeout=60)
    seconds, message = proc.stdout.split(" ", 1)
    assert message.strip() == (f"cannot reach the Dask scheduler at {address} ({_cluster.SCHEDULER_VARIABLE}): "
                               f"TimeoutError: no answer within 30 s")
    assert 25 <= int(seconds) <= 45
    assert not proc.stderr, proc.stderr


KILLED_SCHEDULER = textwrap.dedent("""
    import zelvara
    from zelvara_python import QpuWorkerError
    circuit = zelvara.Circuit(2).ry(0, zelvara.Param(0)).ry(1, zelvara.Param(1)).measure_all()

    def cost(bits):
        if not cost.started:
            cost.started = True
            print("started", flush=True)
        return float(bits.count("1"))

    cost.started = False
    try:
        zelvara.train(circuit, zelvara.DE(generations=100000, population_size=4, tolerance=0.0, patience=1000000),
                      16, 2, 2, cost, "nalvo", 1, 1, "orphaned", seed=1)
    except QpuWorkerError as exc:
        print(exc, flush=True)
""")


def test_a_scheduler_killed_mid_training_is_named_and_dask_stays_quiet(tmp_path):
    with plain_dask(tmp_path, workers=2) as (address, processes):
        env = caller_environment(tmp_path)
        env[_cluster.SCHEDULER_VARIABLE] = address
        child = subprocess.Popen([sys.executable, "-c", KILLED_SCHEDULER], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env)
        try:
            assert child.stdout.readline() == "started\n"
            time.sleep(0.5)
            processes[0].kill()
            out, err = child.communicate(timeout=60)
        finally:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert re.fullmatch(f"QPU [01] of family 'orphaned_[0-9a-f-]{{36}}' is cut off: the connection to the Dask "
                        f"scheduler at {re.escape(address)} \\({_cluster.SCHEDULER_VARIABLE}\\) was lost\n", out), out
    assert not err, err


def simulators(processes):
    """The simulator processes that the QPUs run under the given `dask worker` processes (or their nannies)."""
    found = []
    for process in processes:
        for child in psutil.Process(process.pid).children(recursive=True):
            with contextlib.suppress(psutil.Error):
                if "zelvara_python._simulator" in child.cmdline():
                    found.append(child.pid)
    return found


def test_a_circuit_longer_than_the_schedulers_worker_ttl_runs_to_its_end_on_the_same_worker(tmp_path, monkeypatch):
    ttl = 5.0  # the least that Dask's scheduler applies to a few workers
    with plain_dask(tmp_path, workers=1, worker_ttl=f"{ttl:g}s") as (address, processes):
        monkeypatch.setenv(_cluster.SCHEDULER_VARIABLE, address)
        family = raise_family("dask-long", n=1)
        try:
            start = time.monotonic()
            counts = zp.run_qcs("nalvo", family_id="dask-long", qcs=[slow_circuit(qubits=22, layers=40)], shots=4)
            elapsed = time.monotonic() - start
            assert sum(counts[0].values()) == 4
            assert elapsed > 2 * ttl, f"the circuit took {elapsed:.1f} s, too short to show anything"
            (worker,) = scheduler_workers(family._allocation.client)
            assert worker == family.qpus[0]["worker"]
        finally:
            zp.disconnect_from_infrastructure("nalvo", family=family)
        log = (tmp_path / "dask.log").read_text()
        assert "failed to heartbeat" not in log and "Restarting" not in log, log
        assert all(process.poll() is None for process in processes)
        # The simulator goes with the family; the worker stays the user's.
        assert poll(lambda: not simulators(processes[1:]))


STOPPED_MID_TRAINING = KILLED_SCHEDULER.replace('"orphaned"', '"stopped"')


@pytest.mark.parametrize("victim", ["worker", "scheduler"])
def test_a_stopped_worker_or_scheduler_fails_the_training_naming_it_within_the_bound(tmp_path, victim):
    with plain_dask(tmp_path, workers=2) as (address, processes):
        env = caller_environment(tmp_path)
        env[_cluster.SCHEDULER_VARIABLE] = address
        with Client(address, set_as_default=False, timeout=30) as client:
            # The worker processes themselves, under the nannies that `dask worker` starts.
            workers = {pid: worker for worker, pid in client.run(os.getpid).items()}
        child = subprocess.Popen([sys.executable, "-c", STOPPED_MID_TRAINING], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env)
        try:
            assert child.stdout.readline() == "started\n"
            time.sleep(1.0)
            stopped = processes[0].pid if victim == "scheduler" else min(workers)
            os.kill(stopped, signal.SIGSTOP)
            at = time.monotonic()
            try:
                out, err = child.communicate(timeout=90)
            finally:
                os.kill(stopped, signal.SIGCONT)
            elapsed = time.monotonic() - at
            # Nothing of the family is left on the user's cluster once it runs again.
            with Client(address, set_as_default=False, timeout=30) as client:
                assert poll(lambda: not nalvo_tasks(client)), nalvo_tasks(client)
            assert poll(lambda: not simulators(processes[1:]))
        finally:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    family = "QPU [01] of family 'stopped_[0-9a-f-]{36}'"
    if victim == "scheduler":
        expected = (f"{family} is cut off: the Dask scheduler at {re.escape(address)} "
                    f"\\({_cluster.SCHEDULER_VARIABLE}\\) is not answering: no answer from it for 3[0-9] s\n")
    else:
        worker = re.escape(workers[stopped])
        expected = (f"{family} is not answering: nothing from its worker {worker} on host 127.0.0.1 for 3[0-9] s, "
                    f"while its scheduler answers\n")
    assert re.fullmatch(expected, out), out
    assert 25 < elapsed < 45, elapsed
    assert not err, err


# ---- a batch system ----------------------------------------------------------------------------------


def test_jobqueue_cluster_is_one_job_per_node_within_the_time_limit(tmp_path):
    handler = signal.getsignal(signal.SIGINT)
    assert {"slurm", "pbs", "sge", "lsf"} <= set(_batch.jobqueue_classes())
    assert signal.getsignal(signal.SIGINT) is handler  # Ctrl+C stays the caller's
    config = {
        "jobqueue.slurm.memory": "8GB",
        "jobqueue.slurm.job-script-prologue": ["module load python"],
        # The scheduler of a real one listens where the nodes reach it; here, on loopback.
        "jobqueue.slurm.scheduler-options": {"host": "127.0.0.1"},
        "jobqueue.slurm.shared-temp-directory": str(tmp_path),
    }
    with dask.config.set(config):
        cluster = _batch.jobqueue_cluster("slurm", n=5, n_nodes=2, cores_per_qpu=2, t="01:30:00", seconds=5400)
        try:
            script = cluster.job_script()
            assert cluster.scheduler_address.startswith("tls://127.0.0.1:")
        finally:
            cluster.close()
    lines = script.splitlines()
    assert "#SBATCH -t 01:30:00" in lines
    assert "#SBATCH --cpus-per-task=6" in lines  # three QPUs on the first node, two cores each
    assert lines.index("module load python") < lines.index("export OMP_NUM_THREADS=2")
    assert "export DASK_DISTRIBUTED__WORKER__HTTP__ROUTES='[]'" in lines
    # One worker process of its own per QPU of the node, each without a nanny.
    commands = [line for line in lines if "distributed.cli.dask_worker" in line]
    assert [command.split("--name ")[1].split()[0] for command in commands] == [
        f"dummy-name-{q}" for q in range(3)]
    for command in commands:
        assert "--nworkers" not in command
        for part in ("--nthreads 2", "--no-nanny", "--lifetime 5400s", "--tls-ca-file", "--tls-key",
                     "--no-dashboard"):
            assert part in command, command
    # Temporary credentials go to the shared directory, readable by their owner only.
    written = list(tmp_path.iterdir())
    assert written and all(path.stat().st_mode & 0o077 == 0 for path in written)


def test_jobqueue_source_errors(monkeypatch, tmp_path):
    monkeypatch.setenv(_cluster.JOBQUEUE_VARIABLE, "nope")
    with pytest.raises(QpuWorkerError, match="ZELVARA_NALVO_JOBQUEUE='nope' names no dask-jobqueue cluster "
                                             "class; expected one of .*slurm, or a class's own name such as "
                                             ".*SLURMCluster"):
        raise_family("dask-jobqueue-nope")
    monkeypatch.setenv(_cluster.JOBQUEUE_VARIABLE, "slurm")
    monkeypatch.setenv("PATH", str(tmp_path))
    config = {"jobqueue.slurm.memory": "8GB",
              "jobqueue.slurm.scheduler-options": {"host": "127.0.0.1"},
              "jobqueue.slurm.shared-temp-directory": str(tmp_path)}
    with dask.config.set(config), pytest.raises(QpuWorkerError, match="its command 'sbatch' is not on PATH"):
        raise_family("dask-jobqueue-no-sbatch")
