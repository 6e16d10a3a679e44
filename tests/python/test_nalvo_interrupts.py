"""nalvo QPUs seen from outside their caller: Ctrl+C while they start or are released, and the caller's death."""

import contextlib
import inspect
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import psutil
import pytest

from test_companion import gone, wait_gone
from test_nalvo_dask import cpu_seconds, poll, qpu_workers, simulator_of, slow_circuit, wait_busy

SLOW = "from qiskit import QuantumCircuit\n" + inspect.getsource(slow_circuit)


def start_child(code, tmp_path, *args, group=False):
    # Family directories go to the test's own temporary directory, where they can be counted.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    return subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, process_group=0 if group else None)


def family_directories(tmp_path):
    return sorted(p.name for p in tmp_path.glob("zelvara-nalvo-*"))


def descendants(pid):
    try:
        return [p.pid for p in psutil.Process(pid).children(recursive=True)]
    except psutil.NoSuchProcess:
        return []


@contextlib.contextmanager
def child_process(code, tmp_path, *args, group=False):
    """The child and the list of its descendants that the test fills in; none outlives the test."""
    child = start_child(code, tmp_path, *args, group=group)
    left = []
    try:
        yield child, left
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def assert_nothing_left(left, tmp_path, timeout=15.0):
    assert wait_gone(left, timeout=timeout), [pid for pid in left if not gone(pid)]
    assert poll(lambda: not family_directories(tmp_path), limit=10), family_directories(tmp_path)


def test_qpu_workers_end_with_a_killed_caller_even_mid_simulation(tmp_path):
    code = SLOW + textwrap.dedent(
        """
        import zelvara
        print("ready", flush=True)
        zelvara.run_quantum_circuit(slow_circuit(), 8, "nalvo", n_qpus=2, cores_per_qpu=1, seed=1)
        """
    )
    with child_process(code, tmp_path) as (child, left):
        assert child.stdout.readline() == "ready\n"
        assert poll(lambda: len(qpu_workers(child.pid)) == 2, limit=120)
        workers = [p.pid for p in qpu_workers(child.pid)]
        for pid in workers:
            wait_busy(simulator_of(pid), seconds=1.0, limit=120)  # each QPU's simulation is under way
        assert len(family_directories(tmp_path)) == 1
        left += descendants(child.pid)
        child.kill()
        child.communicate(timeout=60)
        # A simulation takes far longer than this bound: only the parent's death ends it.
        assert_nothing_left(left, tmp_path, timeout=10)


KILLED_STARTING = textwrap.dedent(
    """
    import zelvara
    print("ready", flush=True)
    zelvara.run_quantum_circuit(zelvara.Circuit(2).h(0).measure_all(), 10, "nalvo", n_qpus=2, cores_per_qpu=1)
    """
)
# Seconds from the family directory's creation to the signal: the directory alone, certificates being
# made, the first worker spawned, the workers importing and joining.
KILL_DELAYS = [0.0, 0.01, 0.02, 0.04, 0.07, 0.1, 0.15, 0.2, 0.3, 0.5]


def wait_for_family_directory(child, tmp_path, limit=120.0):
    deadline = time.monotonic() + limit
    while not family_directories(tmp_path):
        assert child.poll() is None and time.monotonic() < deadline, "the caller made no family directory"
        time.sleep(0.001)


@pytest.mark.parametrize("signum, group", [(signal.SIGKILL, False), (signal.SIGTERM, False), (signal.SIGKILL, True)])
def test_a_caller_killed_while_its_qpus_start_leaves_nothing_whenever_it_dies(tmp_path, signum, group):
    for delay in KILL_DELAYS:
        run = tmp_path / f"after-{delay}"
        run.mkdir()
        with child_process(KILLED_STARTING, run, group=group) as (child, left):
            assert child.stdout.readline() == "ready\n"
            wait_for_family_directory(child, run)
            time.sleep(delay)
            left += descendants(child.pid)
            if group:  # as a batch system or a terminal's hangup ends a job: the caller and all its own
                os.killpg(child.pid, signum)
            else:
                child.send_signal(signum)
            child.communicate(timeout=60)
            assert child.returncode == -signum, delay
            assert wait_gone(left, timeout=15), (delay, [pid for pid in left if not gone(pid)])
            # Nothing under its TMPDIR: no family directory, no temporary directory of Dask's with the key.
            assert poll(lambda: not list(run.iterdir()), limit=10), (delay, sorted(run.rglob("*")))


TOO_FEW_FILES = textwrap.dedent(
    """
    import resource, sys, zelvara
    from zelvara_python import QpuWorkerError
    limit = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    try:
        zelvara.run_quantum_circuit(zelvara.Circuit(1).x(0).measure_all(), 8, "nalvo", n_qpus=8, cores_per_qpu=1)
    except QpuWorkerError as exc:
        print(exc, flush=True)
    """
)


@pytest.mark.parametrize("limit", [24, 32, 36])
def test_too_few_file_descriptors_for_the_qpus_is_a_clear_error_that_leaves_nothing(tmp_path, limit):
    with child_process(TOO_FEW_FILES, tmp_path, str(limit)) as (child, left):
        # Not the start's two minutes: before, Dask's event loop spun on a listener it could not accept from.
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        assert re.fullmatch(rf"the QPUs of family '[^']+' cannot start: this process may have at most {limit} files "
                            rf"open \(its RLIMIT_NOFILE, `ulimit -n`\), [0-9]+ of them open now; 8 QPU\(s\) need "
                            rf"about [0-9]+ more; raise the limit or ask for fewer QPUs\n", out), out
        assert "Too many open files" not in err and len(err.splitlines()) < 5, err[-2000:]
        assert not list(tmp_path.iterdir())


CANNOT_START = textwrap.dedent(
    """
    import os, sys, zelvara
    from zelvara_python import QpuWorkerError
    if len(sys.argv) > 1:
        os.environ["PYTHONPATH"] = sys.argv[1]  # changed after this process's own imports
    try:
        zelvara.run_quantum_circuit(zelvara.Circuit(1).x(0).measure_all(), 8, "nalvo", n_qpus=2, cores_per_qpu=1)
    except QpuWorkerError as exc:
        print(exc, flush=True)
    """
)
NO_SPACE = r"OSError: \[Errno 28\] No space left on device: '[^']+'"


@contextlib.contextmanager
def tmpfs(path, inodes):
    """A file system of a few inodes, one of them its root directory."""
    if os.geteuid() != 0:
        pytest.skip("mounting a file system of few inodes needs root")
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=200k,nr_inodes={inodes}", "tmpfs", str(path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


def with_tmpdir(path):
    """The processes whose TMPDIR is `path`: the test's caller and whatever it started."""
    found = []
    for process in psutil.process_iter():
        try:
            if process.environ().get("TMPDIR") == str(path):
                found.append(process.pid)
        except (psutil.NoSuchProcess, psutil.AccessDenied, psutil.ZombieProcess):
            pass
    return found


@pytest.mark.parametrize(
    "fault, message",
    [
        # Room for the family's directory and the scratch space, but not for a worker's own directory.
        ("3 inodes", rf"QPU [01] of family '[^']+' could not start: its worker process exited with status 1: "
                     rf"{NO_SPACE}"),
        # Room for the family's directory alone: its scheduler is the first to fail.
        ("1 inode", rf"the scheduler of family '[^']+' could not start: {NO_SPACE}"),
        ("broken import", r"QPU [01] of family '[^']+' could not start: its worker process exited with status 1: "
                          r"ImportError: msgpack was built for another interpreter"),
    ],
    ids=["few-inodes", "one-inode", "broken-import"],
)
def test_a_worker_that_cannot_start_says_why_and_stderr_stays_quiet(tmp_path, fault, message):
    with contextlib.ExitStack() as stack:
        args = []
        if fault == "broken import":
            tmpdir = tmp_path
            broken = tmp_path / "site" / "msgpack"
            broken.mkdir(parents=True)
            (broken / "__init__.py").write_text("raise ImportError('msgpack was built for another interpreter')\n")
            args.append(str(broken.parent))
        else:
            tmpdir = stack.enter_context(tmpfs(tmp_path / "tmpfs", 1 + int(fault.split()[0])))
        with child_process(CANNOT_START, tmpdir, *args) as (child, _):
            # In seconds, not the start's two minutes.
            out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        assert re.fullmatch(message + "\n", out), out
        assert not err, err
        assert wait_gone(with_tmpdir(tmpdir))
        assert not family_directories(tmpdir)


# Ctrl+C at three moments of the start of two QPUs on this machine.
STARTING = textwrap.dedent(
    """
    import sys, zelvara
    circuit = zelvara.Circuit(2).ry(0, zelvara.Param(0)).ry(1, zelvara.Param(1)).measure_all()
    print("ready", flush=True)
    try:
        if sys.argv[1] == "train":
            zelvara.train(circuit, zelvara.DE(generations=2, population_size=4), 10, 2, 2, lambda bits: 1.0, "nalvo",
                          1, 1, "starting", seed=1)
        else:
            zelvara.run_quantum_circuit(zelvara.Circuit(2).h(0).measure_all(), 10, "nalvo", n_qpus=2,
                                        cores_per_qpu=1, seed=1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    sys.exit(3)
    """
)


def at_moment(child, moment):
    if moment == "importing":
        time.sleep(0.3)
    elif moment == "spawned":
        assert poll(lambda: len(qpu_workers(child.pid)) == 2, limit=120)
    else:  # the workers import and join
        assert poll(lambda: len(qpu_workers(child.pid)) == 2, limit=120)
        # Both at once: a worker takes about 0.3 s of processor time to be ready, then the call is soon over.
        workers = [(worker, cpu_seconds(worker.pid)) for worker in qpu_workers(child.pid)]
        assert poll(lambda: all(cpu_seconds(worker.pid) - start >= 0.1 for worker, start in workers), limit=120)


@pytest.mark.parametrize("entry", ["train", "run"])
@pytest.mark.parametrize("moment", ["importing", "spawned", "joining"])
def test_ctrl_c_while_qpus_start_raises_and_leaves_no_worker(tmp_path, entry, moment):
    with child_process(STARTING, tmp_path, entry) as (child, left):
        assert child.stdout.readline() == "ready\n"
        at_moment(child, moment)
        left += descendants(child.pid)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
        assert (child.returncode, out) == (3, "interrupted\n"), err
        assert "Exception ignored" not in err, err
        assert_nothing_left(left, tmp_path)


# A training stopped by Ctrl+C, and three more Ctrl+C as its QPUs' workers are let go.
RELEASING = textwrap.dedent(
    """
    import os, signal, time, psutil, zelvara, zelvara_python
    from zelvara_python import _cluster

    real_close = _cluster.Allocation.close

    def interrupted_close(self):
        for _ in range(3):
            os.kill(os.getpid(), signal.SIGINT)
        return real_close(self)

    _cluster.Allocation.close = interrupted_close
    started = []

    def cost(bits):
        if not started:
            started.append(1)
            print("started", flush=True)
        return float(bits.count("1"))

    circuit = zelvara.Circuit(2).ry(0, zelvara.Param(0)).ry(1, zelvara.Param(1)).measure_all()
    seen = []
    try:
        try:
            zelvara.train(circuit, zelvara.DE(generations=100000, population_size=4), 16, 2, 2, cost, "nalvo", 1, 1,
                          "releasing", seed=1)
        except KeyboardInterrupt:
            seen.append("interrupted")
        for _ in range(1000000):
            pass
    except KeyboardInterrupt:
        seen.append("again")
    me = psutil.Process()
    deadline = time.monotonic() + 30
    while me.children() and time.monotonic() < deadline:
        time.sleep(0.05)
    listening = [c for c in me.net_connections("inet") if c.status == "LISTEN"]
    print(*seen, len(zelvara_python._nalvo._families), len(me.children()), len(listening),
          zelvara.backend_cleanup_failures(), flush=True)
    """
)


def test_ctrl_c_during_the_release_does_not_abandon_it(tmp_path):
    with child_process(RELEASING, tmp_path) as (child, left):
        assert child.stdout.readline() == "started\n"
        left += descendants(child.pid)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        words = out.split()
        # The release's interrupts are raised once it is done, after the training's own.
        assert words[-4:] == ["0", "0", "0", "0"], out
        assert words[:-4] in (["interrupted", "again"], ["again"]), out
        assert_nothing_left(left, tmp_path)
