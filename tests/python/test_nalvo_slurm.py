"""nalvo QPUs from a real SLURM through dask-jobqueue (scripts/slurm_local.sh starts one here).

The tests find the cluster through SLURM_CONF. Without one they are skipped,
saying so, unless ZELVARA_REQUIRE_SLURM is set (the test command sets it), when
they fail instead. Two nodes on one machine are told apart by address: each job
puts its workers on a loopback address of its own.
"""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request

import dask
import psutil
import pytest
import yaml

import zelvara
import zelvara_python as zp
from zelvara_python import QpuWorkerError, _batch

from test_companion import basis_qasm, wait_gone
from test_nalvo_dask import in_thread, poll, profiling, slow_circuit, wait_busy

RAISE_LIMIT = 180.0  # seconds a raising may take before the test calls it a hang


def _slurm_problem():
    conf = os.environ.get("SLURM_CONF")
    if shutil.which("sbatch") is None:
        return "SLURM is not installed here (no sbatch on PATH)"
    if not conf or not os.path.exists(conf):
        return "no SLURM of the tests is running: start one with scripts/slurm_local.sh start, set SLURM_CONF"
    probe = subprocess.run(["sinfo", "-h", "-o", "%a"], capture_output=True, text=True, timeout=30)
    if probe.returncode != 0 or "up" not in probe.stdout:
        return f"the SLURM at SLURM_CONF={conf} does not answer: {probe.stderr.strip()}"
    return None


@pytest.fixture(scope="module")
def slurm():
    # jobqueue adds its defaults to Dask's configuration when imported: before the tests set theirs.
    _batch.jobqueue_classes()
    problem = _slurm_problem()
    if problem is not None:
        if os.environ.get("ZELVARA_REQUIRE_SLURM"):
            pytest.fail(problem)
        pytest.skip(problem)


def squeue():
    out = subprocess.run(["squeue", "-h", "-o", "%i"], capture_output=True, text=True, check=True).stdout
    return set(out.split())


@pytest.fixture
def batch(slurm, tmp_path, monkeypatch):
    """The jobqueue configuration of a user of this SLURM; checks that a test leaves no job or file."""
    shared = tmp_path / "shared"
    shared.mkdir()
    config = {
        "jobqueue.slurm.memory": "1GB",
        "jobqueue.slurm.shared-temp-directory": str(shared),
        # The compute nodes reach the caller on loopback, this being one machine.
        "jobqueue.slurm.scheduler-options": {"host": "127.0.0.1"},
        "jobqueue.slurm.job-script-prologue": ["zelvara_host=127.0.0.$((SLURM_JOB_ID % 200 + 2))"],
        "jobqueue.slurm.worker-extra-args": ["--host", "$zelvara_host"],
    }
    monkeypatch.setenv("ZELVARA_NALVO_JOBQUEUE", "slurm")
    before = squeue()
    children = {child.pid for child in psutil.Process().children()}
    with dask.config.set(config):
        yield config, shared
    assert poll(lambda: squeue() <= before, limit=60), squeue() - before
    assert list(shared.iterdir()) == []
    leftovers = [c.pid for c in psutil.Process().children() if c.pid not in children]
    assert wait_gone(leftovers)
    assert zelvara.backend_cleanup_failures() == 0


def raise_family(name, n=2, nodes=1, t="00:20:00"):
    return zp.connect_to_infrastructure("nalvo", n=n, t=t, n_nodes=nodes, family_name=name, cores_per_qpu=1)


def http_status(host, port, path):
    try:
        with urllib.request.urlopen(f"http://{host}:{port}{path}", timeout=10) as reply:
            return reply.status
    except urllib.error.HTTPError as exc:
        return exc.code


def web_servers(family):
    """(address, port) of every HTTP server of the family: its scheduler's, then each worker's."""
    from distributed.comm import get_tcp_server_addresses

    servers = [get_tcp_server_addresses(family._allocation.cluster.scheduler.http_server)[0][:2]]
    for qpu in family.qpus:
        comm_port = int(qpu["worker"].rsplit(":", 1)[1])
        servers += [tuple(c.laddr) for c in psutil.Process(qpu["pid"]).net_connections("inet")
                    if c.status == "LISTEN" and c.laddr.port != comm_port]
    return servers


@pytest.mark.parametrize("n, nodes", [(2, 1), (2, 2), (3, 2)])
def test_qpus_start_each_on_a_worker_of_its_own_on_one_or_more_nodes(batch, n, nodes):
    family = raise_family("slurm-nodes", n=n, nodes=nodes)
    pids = family.pids
    try:
        qpus = family.qpus
        assert len({q["worker"] for q in qpus}) == n and len(set(pids)) == n
        hosts = [q["host"] for q in qpus]
        # QPU i on node i * nodes // n, each node a job of its own.
        node = [i * nodes // n for i in range(n)]
        assert all((hosts[i] == hosts[j]) == (node[i] == node[j]) for i in range(n) for j in range(n)), hosts
        states = ["01", "10", "11", "001"]
        assert zp.run_qcs("nalvo", family_id="slurm-nodes", qcs=[basis_qasm(s) for s in states],
                          shots=5) == [{s: 5} for s in states]
        # No web pages on the scheduler or the workers: their HTTP servers answer nothing, on loopback only.
        servers = web_servers(family)
        assert len(servers) == 1 + n
        for host, port in servers:
            assert host == "127.0.0.1"
            assert {http_status(host, port, path) for path in ("/health", "/info/main/workers.html", "/metrics")} == {404}
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=family)
    assert wait_gone(pids)


def test_the_cluster_class_is_taken_by_its_own_name(batch, monkeypatch):
    monkeypatch.setenv("ZELVARA_NALVO_JOBQUEUE", "SLURMCluster")
    family = raise_family("slurm-class-name", n=1)
    pids = family.pids
    try:
        assert zp.run_qcs("nalvo", family_id="slurm-class-name", qcs=[basis_qasm("10")], shots=4) == [{"10": 4}]
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=family)
    assert wait_gone(pids)


def test_a_dashboard_asked_for_in_the_configuration_is_served(batch):
    config, _ = batch
    options = dict(config["jobqueue.slurm.scheduler-options"], dashboard_address="127.0.0.1:0")
    with dask.config.set({"jobqueue.slurm.scheduler-options": options}):
        family = raise_family("slurm-dashboard", n=1)
    try:
        (scheduler, worker) = web_servers(family)
        assert http_status(*scheduler, "/health") == 200
        assert http_status(*worker, "/health") == 404  # the workers' were not asked for
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=family)


@pytest.mark.parametrize("asked", [False, True])
def test_workers_run_the_sampling_profiler_only_if_the_configuration_asks(batch, monkeypatch, asked):
    if asked:
        monkeypatch.setenv("DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED", "True")
    family = raise_family("slurm-profiler", n=2)
    try:
        assert profiling(family._allocation.client) == {q["worker"]: asked for q in family.qpus}
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=family)


def test_runs_and_trainings_through_zelvara(batch):
    bell = zelvara.Circuit(2).h(0).cx(0, 1).measure_all()
    result = zelvara.run_quantum_circuit(bell, 301, "nalvo", n_qpus=2, nodes=2, cores_per_qpu=1, seed=5)
    assert set(result.counts) <= {"00", "11"} and sum(result.counts.values()) == 301
    circuit = zelvara.Circuit(2)
    for q in range(2):
        circuit.ry(q, zelvara.Param(q))
    circuit.measure_all()
    trained = zelvara.train(circuit, zelvara.DE(generations=2, population_size=4), 64, 2, 2,
                            lambda bits: float(bits.count("1")), "nalvo", 1, 1, "slurm-train", seed=3)
    assert 0.0 <= trained.best_fitness <= 2.0 and len(trained.fitness_history) >= 2


def job_of(family, index):
    return family._allocation.qpu_jobs[index][1]


@pytest.mark.parametrize("when", ["during", "between"])
def test_a_cancelled_job_is_a_qpu_worker_error_naming_its_qpu(batch, when):
    family = raise_family("slurm-cancel", n=2, nodes=2)
    pids = family.pids
    try:
        if when == "during":
            outcome = in_thread(
                lambda: zp.run_qcs("nalvo", family_id="slurm-cancel", qcs=[slow_circuit()] * 4, shots=8))
            thread = outcome["thread"]
            wait_busy(family.qpus[0]["simulator"])
            subprocess.run(["scancel", job_of(family, 0)], check=True)
            thread.join(120)
            assert not thread.is_alive()
            error, qpu = outcome.get("error"), 0
        else:
            assert zp.run_qcs("nalvo", family_id="slurm-cancel", qcs=[basis_qasm("1")] * 2, shots=3) == [{"1": 3}] * 2
            job = job_of(family, 1)
            subprocess.run(["scancel", job], check=True)
            assert poll(lambda: job not in squeue(), limit=60)
            with pytest.raises(QpuWorkerError) as caught:
                zp.run_qcs("nalvo", family_id="slurm-cancel", qcs=[basis_qasm("1")] * 2, shots=3)
            error, qpu = caught.value, 1
        assert isinstance(error, QpuWorkerError), error
        assert str(error) == (f"QPU {qpu} of family 'slurm-cancel' is dead: its batch job {job_of(family, qpu)} "
                              f"ended (killed by SIGTERM)")
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=family)
    assert wait_gone(pids)


def test_a_job_cancelled_before_a_trainings_next_batch_ends_it_naming_the_qpu(batch):
    circuit = zelvara.Circuit(2)
    for q in range(2):
        circuit.ry(q, zelvara.Param(q))
    circuit.measure_all()
    before = squeue()
    cancelled = []

    def cost(bits):
        # Called between two batches of the training: the next batch finds a QPU's job gone.
        if not cancelled:
            job = max(squeue() - before, key=int)
            subprocess.run(["scancel", job], check=True)
            assert poll(lambda: job not in squeue(), limit=60)
            cancelled.append(job)
        return 1.0

    with pytest.raises(QpuWorkerError, match=r"^QPU [01] of family 'slurm-cancelled_[0-9a-f-]+' is dead: "
                                             r"its batch job [0-9]+ ended \(killed by SIGTERM\)$"):
        zelvara.train(circuit, zelvara.DE(generations=3, population_size=4), 16, 2, 2, cost, "nalvo", 2, 1,
                      "slurm-cancelled", seed=1)
    assert cancelled


def test_a_circuit_longer_than_the_worker_ttl_runs_to_its_end_and_a_stopped_worker_fails_its_call(batch):
    ttl = 5.0  # the least that Dask's scheduler applies to a few workers
    with dask.config.set({"distributed.scheduler.worker-ttl": f"{ttl:g}s"}):
        family = raise_family("slurm-ttl", n=2)
    pids = family.pids
    try:
        start = time.monotonic()
        counts = zp.run_qcs("nalvo", family_id="slurm-ttl", qcs=[slow_circuit(qubits=22, layers=40)], shots=4)
        elapsed = time.monotonic() - start
        assert sum(counts[0].values()) == 4
        assert elapsed > 2 * ttl, f"the circuit took {elapsed:.1f} s, too short to show anything"
        scheduler = family._allocation.cluster.scheduler
        assert sorted(scheduler.workers) == sorted(q["worker"] for q in family.qpus)

        outcome = in_thread(lambda: zp.run_qcs("nalvo", family_id="slurm-ttl", qcs=[slow_circuit()] * 2, shots=4))
        wait_busy(family.qpus[1]["simulator"])
        os.kill(pids[1], signal.SIGSTOP)
        stopped = time.monotonic()
        outcome["thread"].join(60)
        assert not outcome["thread"].is_alive()
        error = outcome.get("error")
        assert isinstance(error, QpuWorkerError), outcome
        worker, host = family.qpus[1]["worker"], family.qpus[1]["host"]
        assert re.fullmatch(f"QPU 1 of family 'slurm-ttl' is not answering: nothing from its worker "
                            f"{re.escape(worker)} on host {re.escape(host)} for [5-9] s", str(error)), str(error)
        assert outcome["at"] - stopped < 3 * ttl
    finally:
        zp.disconnect_from_infrastructure("nalvo", family=family)
        with contextlib.suppress(ProcessLookupError):
            os.kill(pids[1], signal.SIGCONT)
    assert wait_gone(pids + [q["simulator"] for q in family.qpus], timeout=60)


@contextlib.contextmanager
def node_full():
    """Another job holding every processor of the node, so that the family's jobs wait in the queue."""
    cpus = subprocess.run(["sinfo", "-h", "-N", "-o", "%c"], capture_output=True, text=True, check=True).stdout
    job = subprocess.run(["sbatch", "--parsable", f"--cpus-per-task={cpus.split()[0]}", "--output=/dev/null",
                          "--wrap=sleep 600"], capture_output=True, text=True, check=True).stdout.strip()
    try:
        assert poll(lambda: job_state(job) == "RUNNING", limit=60), job_state(job)
        yield job
    finally:
        subprocess.run(["scancel", job], check=True)
        assert poll(lambda: job not in squeue(), limit=60)


def job_state(job):
    return subprocess.run(["squeue", "-h", "--states=all", "-j", job, "-o", "%T"], capture_output=True,
                          text=True).stdout.strip()


@pytest.mark.parametrize("n, nodes", [(2, 1), (2, 2)])
def test_a_job_cancelled_while_it_waits_in_the_queue_fails_the_call_naming_its_qpu_and_state(batch, n, nodes):
    bell = zelvara.Circuit(2).h(0).cx(0, 1).measure_all()
    with node_full() as blocker:
        before = squeue()
        outcome = in_thread(
            lambda: zelvara.run_quantum_circuit(bell, 10, "nalvo", n_qpus=n, nodes=nodes, cores_per_qpu=1))
        thread = outcome["thread"]
        assert poll(lambda: len(squeue() - before) == nodes, limit=RAISE_LIMIT), squeue() - before
        jobs = sorted(squeue() - before, key=int)
        assert {job_state(job) for job in jobs} == {"PENDING"}
        subprocess.run(["scancel", jobs[-1]], check=True)
        # Within a few seconds of leaving the queue; before, it waited for the run's ten hours.
        thread.join(30)
        assert not thread.is_alive(), "the call still waits for a job that left the queue"
        assert blocker in squeue()
    error = outcome.get("error")
    assert isinstance(error, QpuWorkerError), outcome
    assert re.fullmatch(rf"QPU [0-{n - 1}] of family '[^']+' could not start: its batch job {jobs[-1]} \(\S+\) "
                        rf"left the queue before its workers joined \(squeue gives its state as CANCELLED\)",
                        str(error)), str(error)


@pytest.mark.parametrize(
    "setting, value, message",
    [
        # The short partition's MaxTime is an hour; a run's walltime is ten.
        ("queue", "short", r"sbatch refused job \S+: sbatch: error: Batch job submission failed: "
                           r"Requested time limit is invalid"),
        ("python", "/nonexistent/python3",
         r"batch job [0-9]+ \(\S+\) ended before its workers joined \(exited with status 127\); "
         r"the end of its error log:\n.*/nonexistent/python3: No such file or directory"),
        ("memory", None, r"cannot configure the dask-jobqueue 'slurm' cluster \(ZELVARA_NALVO_JOBQUEUE\): "
                         r"set `memory` in jobqueue's configuration file"),
    ],
)
def test_a_job_that_cannot_start_fails_the_run_at_once_with_the_batch_systems_text(batch, setting, value, message):
    bell = zelvara.Circuit(2).h(0).cx(0, 1).measure_all()
    with dask.config.set({f"jobqueue.slurm.{setting}": value}):
        outcome = in_thread(
            lambda: zelvara.run_quantum_circuit(bell, 10, "nalvo", n_qpus=2, nodes=1, cores_per_qpu=1))
        thread = outcome["thread"]
        # Not a wait for the ten hours of the run's time limit.
        thread.join(RAISE_LIMIT)
    assert not thread.is_alive()
    error = outcome.get("error")
    assert isinstance(error, QpuWorkerError), outcome
    assert re.search(message, str(error), re.S), str(error)


def test_without_a_shared_directory_a_deleted_working_directory_is_named(batch, tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    before = squeue()
    with dask.config.set({"jobqueue.slurm.shared-temp-directory": None}), pytest.raises(QpuWorkerError) as caught:
        raise_family("slurm-no-directory", n=1)
    assert str(caught.value) == ("jobqueue's configuration sets no shared-temp-directory for slurm, and the "
                                 "current directory, used instead, was deleted")
    assert squeue() == before


CALLER = textwrap.dedent("""
    import json, sys, zelvara_python as zp
    family = zp.connect_to_infrastructure("nalvo", n=2, t="00:20:00", n_nodes=2, family_name="slurm-term",
                                          cores_per_qpu=1)
    print(json.dumps(family.pids), flush=True)
    sys.stdin.read()
""")


def test_sigterm_of_the_caller_leaves_no_job_worker_or_file(batch, tmp_path):
    config, shared = batch
    # The caller reads its configuration from a Dask configuration directory of its own.
    directory = tmp_path / "dask"
    directory.mkdir()
    section = {key.split(".")[2]: value for key, value in config.items()}
    (directory / "jobqueue.yaml").write_text(yaml.safe_dump({"jobqueue": {"slurm": section}}))
    env = dict(os.environ, DASK_CONFIG=str(directory))
    before = squeue()
    caller = subprocess.Popen([sys.executable, "-c", CALLER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        line = caller.stdout.readline()
        assert line, "the caller could not raise its family"
        pids = json.loads(line)
        jobs = squeue() - before
        assert len(jobs) == 2 and len(list(shared.iterdir())) == 1
        (family_directory,) = shared.iterdir()
        # The family's certificate and key, readable by their owner only.
        credentials = [p for p in family_directory.iterdir() if p.suffix == ".pem"]
        assert sorted(p.name for p in credentials) == ["ca.pem", "key.pem"]
        assert all(p.stat().st_mode & 0o077 == 0 for p in credentials)
        helpers = [child.pid for child in psutil.Process(caller.pid).children()]
        caller.send_signal(signal.SIGTERM)
        assert caller.wait(30) == -signal.SIGTERM
    finally:
        if caller.poll() is None:
            caller.kill()
            caller.wait()
    assert poll(lambda: not squeue() & jobs, limit=60), squeue() & jobs
    assert wait_gone(pids + helpers, timeout=60)
    assert poll(lambda: not list(shared.iterdir()), limit=30)
