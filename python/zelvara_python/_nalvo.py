"""The nalvo platform emulated on this machine: a family of QPUs, one worker process each.

A family is raised under its name, runs the circuits sent to that name spread
over its QPUs, and is released by disconnecting it (or, at the latest, when the
interpreter exits). Workers also end by themselves when their input closes,
so a parent that dies leaves none behind.
"""

import atexit
import base64
import io
import os
import re
import signal
import subprocess
import sys
import threading
import time

from . import _aer, _wire

READY_TIMEOUT = 120.0  # seconds for a worker to import Qiskit Aer and report ready
STOP_GRACE = 5.0  # seconds for workers to leave on their own before they are terminated

_TIME_LIMIT = re.compile(r"([0-9]+):([0-5][0-9]):([0-5][0-9])")
_MAX_ALARM = (1 << 31) - 1


class UnknownFamilyError(LookupError):
    """No family of that name (or that object) is connected."""


class QpuWorkerError(RuntimeError):
    """A QPU worker process could not be started, died, or broke the protocol."""


def parse_time_limit(t):
    if not isinstance(t, str):
        raise TypeError(f"t must be a str 'HH:MM:SS', got {type(t).__name__}")
    match = _TIME_LIMIT.fullmatch(t)
    if match is None:
        raise ValueError(f"t must be a time limit 'HH:MM:SS', got {t!r}")
    hours, minutes, seconds = (int(part) for part in match.groups())
    total = hours * 3600 + minutes * 60 + seconds
    if total == 0:
        raise ValueError(f"t must be a positive time limit, got {t!r}")
    return total


def positive_int(name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, got {value}")
    return value


def _exit_text(returncode):
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        if -returncode == signal.SIGALRM:
            return f"ended by {name}: its allocation's time limit ran out"
        return f"killed by {name}"
    return f"exited with status {returncode}"


class _Worker:
    def __init__(self, family_name, index, node, threads, time_limit):
        self.family_name = family_name
        self.index = index
        self.node = node
        self.broken = None  # why the worker can no longer be used, once it cannot
        env = dict(os.environ)
        for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[variable] = str(threads)
        # The worker imports this package from where the caller found it, after the
        # caller's own path entries, which come first in the caller as well.
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), root) if p)
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-P", "-m", "zelvara_python._worker",
                 "--threads", str(threads), "--time-limit", str(min(time_limit, _MAX_ALARM))],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                env=env,
            )
        except OSError as exc:
            raise QpuWorkerError(f"{self.describe()} could not be started: {exc}") from exc
        self.reader = _wire.FrameReader(self.process.stdout.fileno())

    def describe(self):
        return f"QPU {self.index} of family {self.family_name!r}"

    def _fail(self, why):
        """Marks the worker unusable, makes sure it is gone, and returns the error to raise."""
        if self.broken is None:
            self.broken = why
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        return QpuWorkerError(f"{self.describe()} {self.broken}")

    def check_alive(self):
        if self.broken is not None:
            raise QpuWorkerError(f"{self.describe()} {self.broken}")
        returncode = self.process.poll()
        if returncode is not None:
            raise self._fail(f"is dead: its worker process {_exit_text(returncode)}")

    def _died(self):
        try:
            returncode = self.process.wait(timeout=STOP_GRACE)
        except subprocess.TimeoutExpired:
            return self._fail("closed its output but did not exit")
        return self._fail(f"is dead: its worker process {_exit_text(returncode)}")

    def wait_ready(self, deadline):
        try:
            message = self.reader.read(timeout=max(0.0, deadline - time.monotonic()))
        except TimeoutError:
            raise self._fail(f"did not report ready within {READY_TIMEOUT:g} s") from None
        except _wire.WireError as exc:
            raise self._fail(f"broke the protocol while starting: {exc}") from None
        if message is None:
            raise self._died()
        if not message.get("ready"):
            raise self._fail(f"could not start: {message.get('message')}")

    def send(self, message):
        data = _wire.encode(message)
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(self.process.stdin.fileno(), view):]
        except OSError:
            raise self._died() from None
        except BaseException:
            # An interruption inside a frame leaves the stream out of step for good.
            if len(view) != len(data):
                self._fail("was abandoned in the middle of a request")
            raise

    def receive(self, request_id):
        while True:
            try:
                message = self.reader.read()
            except _wire.WireError as exc:
                raise self._fail(f"sent a malformed reply: {exc}") from None
            if message is None:
                raise self._died()
            # Replies to a request abandoned earlier (an interrupted wait) are stale.
            if message.get("req") == request_id:
                return message

    def close_input(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass

    def reap(self, deadline):
        try:
            self.process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.process.terminate()
            try:
                self.process.wait(timeout=STOP_GRACE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


def _circuit_spec(circuit):
    if isinstance(circuit, str):
        return {"qasm": circuit}
    import qiskit.qpy

    buffer = io.BytesIO()
    qiskit.qpy.dump(circuit, buffer)
    return {"qpy": base64.b64encode(buffer.getvalue()).decode("ascii")}


class Family:
    """The QPUs raised under one family name; released by disconnect_from_infrastructure."""

    def __init__(self, name, n_qpus, n_nodes, cores_per_qpu, time_limit):
        self.name = name
        self.n_qpus = n_qpus
        self.n_nodes = n_nodes
        self.cores_per_qpu = cores_per_qpu
        self.time_limit = time_limit
        self._lock = threading.Lock()
        self._workers = []
        self._next_request = 0
        self.connected = False

    def __repr__(self):
        state = "connected" if self.connected else "released"
        return (f"<nalvo family {self.name!r}: {self.n_qpus} QPU(s) on {self.n_nodes} node(s), "
                f"{self.cores_per_qpu} core(s) each, {state}>")

    @property
    def pids(self):
        return [worker.process.pid for worker in self._workers]

    def _start(self, time_limit_seconds):
        try:
            for index in range(self.n_qpus):
                node = index * self.n_nodes // self.n_qpus
                self._workers.append(
                    _Worker(self.name, index, node, self.cores_per_qpu, time_limit_seconds))
            deadline = time.monotonic() + READY_TIMEOUT
            for worker in self._workers:
                worker.wait_ready(deadline)
        except BaseException:
            self._stop()
            raise
        self.connected = True

    def _stop(self):
        self.connected = False
        for worker in self._workers:
            worker.close_input()
        deadline = time.monotonic() + STOP_GRACE
        for worker in self._workers:
            worker.reap(deadline)

    def run(self, qcs, shots, sim_method, seed):
        _aer.check_circuits(qcs)
        specs = [_circuit_spec(circuit) for circuit in qcs]
        seeds = _aer.circuit_seeds(seed, len(specs))
        with self._lock:
            if not self.connected:
                raise UnknownFamilyError(f"nalvo family {self.name!r} has been released")
            for worker in self._workers:
                worker.check_alive()
            request_id = self._next_request
            self._next_request += 1
            batches = [(worker, list(range(worker.index, len(specs), self.n_qpus)))
                       for worker in self._workers]
            batches = [(worker, positions) for worker, positions in batches if positions]
            for worker, positions in batches:
                worker.send({
                    "op": "run",
                    "req": request_id,
                    "sim_method": sim_method,
                    "shots": shots,
                    "circuits": [specs[p] for p in positions],
                    "seeds": None if seed is None else [seeds[p] for p in positions],
                })
            counts = [None] * len(specs)
            for worker, positions in batches:
                reply = worker.receive(request_id)
                if not reply.get("ok"):
                    position = reply.get("position")
                    which = "" if position is None else f" circuit {positions[position]}"
                    raise _aer.CircuitExecutionError(
                        f"{worker.describe()} failed to run{which}: {reply.get('type')}: {reply.get('message')}")
                for position, circuit_counts in zip(positions, reply["counts"]):
                    counts[position] = circuit_counts
            return counts


_families = {}
_registry_lock = threading.Lock()
_atexit_registered = False


def connect(n, t, n_nodes, family_name, cores_per_qpu):
    global _atexit_registered
    n = positive_int("n", n)
    seconds = parse_time_limit(t)
    n_nodes = positive_int("n_nodes", n_nodes)
    cores_per_qpu = positive_int("cores_per_qpu", cores_per_qpu)
    if not isinstance(family_name, str):
        raise TypeError(f"family_name must be a str, got {type(family_name).__name__}")
    if not family_name:
        raise ValueError("family_name must not be empty")
    if not sys.executable:
        raise QpuWorkerError("cannot start QPU workers: the interpreter's executable is unknown")
    family = Family(family_name, n, n_nodes, cores_per_qpu, t)
    with _registry_lock:
        if family_name in _families:
            raise ValueError(f"a nalvo family named {family_name!r} is already connected")
        # Reserved while its workers start, so a second connection under that name is refused.
        _families[family_name] = family
        if not _atexit_registered:
            atexit.register(release_all)
            _atexit_registered = True
    try:
        family._start(seconds)
    except BaseException:
        with _registry_lock:
            _families.pop(family_name, None)
        raise
    return family


def lookup(family_id):
    if not isinstance(family_id, str):
        raise TypeError(f"family_id must be a str, got {type(family_id).__name__}")
    with _registry_lock:
        family = _families.get(family_id)
    if family is None or not family.connected:
        raise UnknownFamilyError(f"no nalvo family named {family_id!r} is connected")
    return family


def disconnect(family):
    if not isinstance(family, Family):
        raise TypeError(f"family must be a family returned by connect_to_infrastructure('nalvo', ...), "
                        f"got {type(family).__name__}")
    with _registry_lock:
        if _families.get(family.name) is not family or not family.connected:
            raise UnknownFamilyError(f"nalvo family {family.name!r} is not connected")
        del _families[family.name]
    with family._lock:
        family._stop()


def release_all():
    with _registry_lock:
        families = list(_families.values())
        _families.clear()
    for family in families:
        family._stop()
