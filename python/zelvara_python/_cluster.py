"""Where a nalvo family's Dask workers come from, and which worker hosts which QPU.

In this order: the scheduler named by ZELVARA_NALVO_SCHEDULER (its workers are
the nodes); a dask-jobqueue cluster of the class named by ZELVARA_NALVO_JOBQUEUE (_batch),
one batch job per node; otherwise a cluster of worker processes on this machine,
listening on loopback only and speaking TLS with certificates made for it alone.
"""

import asyncio
import errno
import json
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time

from . import _interrupts
from ._allocation import (JOBQUEUE_VARIABLE, SCHEDULER_VARIABLE, TTL_KEY, WORKER_STOP, WORKERS_UP, Allocation,
                          TlsFiles, QpuWorkerError, Reaper, _loud, _quiet, answer_timeout, close_cluster,
                          connect_client, error_text, exit_text, place, profiler_asked_for, scheduler_workers,
                          temporary_security, watched_directory)

READY_TIMEOUT = 120.0  # seconds for the workers of a local cluster to join
CONNECT_TIMEOUT = 30.0  # seconds to reach an existing scheduler
STOP_GRACE = 5.0  # seconds for a local worker to leave before it is killed
# Descriptors a local family opens in its caller: its scheduler, client and watcher, and per QPU
# the worker's pipe and its connections (measured at the least limit that starts 1 to 8 QPUs).
FAMILY_FDS = 18
QPU_FDS = 3
PING_INTERVAL = 1.0  # seconds between two questions to an existing scheduler and a worker while a call waits
_POLL = 0.05


def _discard(allocation, cluster):
    """Undoes a half-made allocation: its client, or only the cluster when no client was made."""
    if allocation is not None:
        allocation.close()
    else:
        close_cluster(cluster)


# ---- the local cluster ------------------------------------------------------------------------


def _stop_process(process, left=False):
    """Ends a worker: the end of its input ends it at once; `left`, it was told to leave, and is given the grace."""
    if left:
        try:
            process.wait(timeout=STOP_GRACE)
        except subprocess.TimeoutExpired:
            pass
    try:
        process.stdin.close()
    except OSError:
        pass
    try:
        process.wait(timeout=STOP_GRACE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _local_worker_class():
    from distributed.deploy.spec import ProcessInterface

    class LocalWorkerProcess(ProcessInterface):
        """A worker process on this machine, as SpecCluster starts and stops its workers."""

        def __init__(self, scheduler, name, settings, env):
            super().__init__(scheduler, name)
            self.settings = dict(settings, scheduler=scheduler, name=name)
            self.env = env
            self.process = None
            self._report = None  # the pipe on which the worker tells why it could not start
            self._failure = None

        async def start(self):
            read_end, write_end = os.pipe()
            try:
                os.set_blocking(read_end, False)
                self.process = subprocess.Popen(
                    [sys.executable, "-P", "-m", "zelvara_python._dask_worker"],
                    stdin=subprocess.PIPE, env=self.env, pass_fds=(write_end,))
            except BaseException:
                os.close(read_end)
                raise
            finally:
                os.close(write_end)
            self._report = read_end
            self.settings["report"] = write_end  # the same number in the worker
            try:
                self.process.stdin.write(json.dumps(self.settings).encode("utf-8") + b"\n")
                self.process.stdin.flush()
            except OSError:
                pass  # it died at once; waiting for it to join says how
            await super().start()

        def failure(self):
            """What the worker, once it has exited, said of its failed start, or None."""
            if self._report is not None and self.process.poll() is not None:
                try:
                    self._failure = os.read(self._report, 1 << 16).decode("utf-8", "replace") or None
                except BlockingIOError:
                    pass
                self.joined()
            return self._failure

        def joined(self):
            report, self._report = self._report, None
            if report is not None:
                os.close(report)

        async def close(self):
            if self.process is not None:
                await asyncio.to_thread(_stop_process, self.process)
            self.joined()
            await super().close()

    return LocalWorkerProcess


def _worker_environment(cores_per_qpu):
    env = dict(os.environ)
    for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[variable] = str(cores_per_qpu)
    # A worker's web pages (metrics, health) would be open to every user of the machine.
    env["DASK_DISTRIBUTED__WORKER__HTTP__ROUTES"] = "[]"
    # Its sampling profiler feeds only those pages, and costs a QPU a good share of each call.
    env["DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED"] = "False"
    # Workers import this package from where the caller found it, after the caller's own
    # path entries, which come first in the caller as well.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), root) if p)
    return env


def _process_state(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0].decode()
    except OSError:
        return None


class LocalAllocation(Allocation):
    starting = None  # per QPU while they start: its worker's process as the cluster holds it

    def scheduler_lost(self, settle=0.0):
        return None  # it runs in this process, for as long as the family

    def process_note(self, index):
        pid = self.processes[index].pid
        return f"; its process {pid} is stopped" if _process_state(pid) in ("T", "t") else ""

    def close(self):
        try:
            # A worker found not answering would not hear that it is to stop: the grace would only be waited out.
            for index in sorted(self.silent):
                if self.processes[index].poll() is None:
                    self.processes[index].kill()
            # The workers leave first, each by itself: one ended while it talks to its scheduler,
            # which letting the client go or closing the scheduler sets it doing, cuts a TLS
            # handshake, which Dask reports on stderr.
            for process in self.processes:
                try:
                    process.stdin.write(WORKER_STOP)
                    process.stdin.flush()
                except (OSError, ValueError):
                    pass  # gone, or already told
            for process in self.processes:
                _stop_process(process, left=True)
            super().close()
        finally:
            _tidy(self.directory, self.files, self.reaper)

    def worker_gone(self, index, settle=0.0):
        process = self.processes[index]
        # Cut by Ctrl+C just after taking the process's wait lock, Popen would leave
        # that lock held, and letting the worker go later would wait on it for good:
        # Ctrl+C is taken between the looks instead.
        with _interrupts.held():
            deadline = time.monotonic() + settle
            while (returncode := process.poll()) is None and time.monotonic() < deadline:
                _interrupts.check()
                time.sleep(min(_POLL, max(0.0, deadline - time.monotonic())))
            if returncode is None:
                return None
            said = self.starting[index].failure() if self.starting else None
        return f"its worker process {exit_text(returncode)}" + (f": {said}" if said else "")


def _descriptors():
    """This process's limit of open files and how many it has open, where both are known."""
    try:
        import resource
    except ImportError:
        return None, None
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit == resource.RLIM_INFINITY:
        return None, None
    try:
        return limit, len(os.listdir("/proc/self/fd")) - 1  # less the listing's own
    except OSError as exc:
        return (limit, limit) if exc.errno == errno.EMFILE else (None, None)


def _descriptor_error(family_name, n, limit, opened=None):
    needed = f"; {n} QPU(s) need about {FAMILY_FDS + QPU_FDS * n} more" if opened is not None else ""
    held = f", {opened} of them open now" if opened is not None else ""
    return QpuWorkerError(
        f"the QPUs of family {family_name!r} cannot start: this process may have at most {limit} files open "
        f"(its RLIMIT_NOFILE, `ulimit -n`){held}{needed}; raise the limit or ask for fewer QPUs")


def _check_descriptors(family_name, n):
    limit, opened = _descriptors()
    if limit is not None and opened + FAMILY_FDS + QPU_FDS * n > limit:
        raise _descriptor_error(family_name, n, limit, opened)


def _out_of_descriptors():
    limit, opened = _descriptors()
    return limit is not None and opened >= limit


def _tidy(directory, files, reaper):
    try:
        if directory is not None:
            shutil.rmtree(directory, ignore_errors=True)
        if files is not None:
            files.close()
    finally:
        reaper.done()


class _StartFailure(logging.Filter):
    """Takes the cause of a cluster that failed to start, which the family's error then gives, and
    keeps Dask from reporting its closing on stderr as well."""

    _FAILED = "Cluster failed to start"
    _CLOSED = "Cluster closed without starting up"

    def __init__(self):
        super().__init__()
        self.cause = None
        self._logger = logging.getLogger("distributed.deploy.spec")

    def __enter__(self):
        self._logger.addFilter(self)
        return self

    def __exit__(self, kind, exc, traceback):
        self._logger.removeFilter(self)
        if isinstance(exc, RuntimeError) and exc.__cause__ is not None and str(exc).startswith(self._FAILED):
            self.cause = exc.__cause__
            return True
        return False

    def filter(self, record):
        return record.getMessage() != self._CLOSED


def _local(family_name, n, cores_per_qpu):
    import dask
    from distributed import Scheduler, SpecCluster

    if not sys.executable:
        raise QpuWorkerError("cannot start QPU workers: the interpreter's executable is unknown")
    # Short of descriptors, Dask's event loop would spin on a listener it cannot accept from, logging each turn.
    _check_descriptors(family_name, n)
    timeout = answer_timeout()
    # The watcher first: it knows of the family's directory before there is one, so none outlives the caller.
    try:
        reaper = Reaper()
    except OSError as exc:
        if exc.errno == errno.EMFILE:
            raise _descriptor_error(family_name, n, _descriptors()[0]) from None
        raise
    directory = files = cluster = allocation = None
    try:
        # The family's one directory: its workers' scratch space, removed at the release.
        directory = watched_directory(reaper, tempfile.gettempdir(), "zelvara-nalvo-")
        made = temporary_security()
        # The key never touches the disk: Dask would write it to a temporary directory for each connection.
        files = TlsFiles(directory)
        security = files.security(made.tls_ca_file, made.tls_worker_cert, made.tls_worker_key)
        settings = {
            "ca": made.tls_ca_file,
            "cert": made.tls_worker_cert,
            "key": made.tls_worker_key,
            "death_timeout": CONNECT_TIMEOUT,
            "directory": directory,
        }
        env = _worker_environment(cores_per_qpu)
        worker_class = _local_worker_class()
        # The scheduler's web pages would show the family to anyone on this machine: it serves none.
        # Nor does it need a directory of its own, which a killed caller would leave behind.
        # Nor does it drop a worker that sends no heartbeat: one busy simulating cannot, and
        # the family itself tells a hung QPU from a busy one.
        with dask.config.set({"distributed.scheduler.http.routes": [], TTL_KEY: None}), _StartFailure() as failure:
            cluster = SpecCluster(
                scheduler={"cls": Scheduler, "options": {
                    "host": "127.0.0.1", "protocol": "tls", "security": security,
                    "dashboard": False, "dashboard_address": "127.0.0.1:0",
                    "local_directory": directory, "needs_workdir": False}},
                workers={f"qpu-{i}": {"cls": worker_class, "options": {"settings": settings, "env": env}}
                         for i in range(n)},
                security=security,
                name=f"nalvo family {family_name!r}",
            )
        if failure.cause is not None:
            if isinstance(failure.cause, OSError) and failure.cause.errno == errno.EMFILE:
                raise failure.cause
            raise QpuWorkerError(f"the scheduler of family {family_name!r} could not start: "
                                 f"{error_text(failure.cause)}") from None
        client = connect_client(cluster, security=security, set_as_default=False, direct_to_workers=True)
        allocation = LocalAllocation("this machine's nalvo cluster", client, cluster)
        allocation.directory = directory
        allocation.files = files
        allocation.reaper = reaper
        allocation.answer_timeout = timeout
        allocation.starting = [cluster.workers[f"qpu-{i}"] for i in range(n)]
        allocation.processes = [worker.process for worker in allocation.starting]
        deadline = time.monotonic() + READY_TIMEOUT
        while True:
            workers = scheduler_workers(client)
            joined = {info["name"]: address for address, info in workers.items()}
            if len(joined) >= n:
                break
            _interrupts.check()
            if _out_of_descriptors():
                raise _descriptor_error(family_name, n, _descriptors()[0])
            for i in range(n):
                gone = allocation.worker_gone(i)
                if gone is not None:
                    raise QpuWorkerError(f"QPU {i} of family {family_name!r} could not start: {gone}")
            if time.monotonic() > deadline:
                raise QpuWorkerError(f"the workers of family {family_name!r} did not join within "
                                     f"{READY_TIMEOUT:g} s")
            time.sleep(_POLL)
        allocation.assign(workers, [joined[f"qpu-{i}"] for i in range(n)])
        for worker in allocation.starting:
            worker.joined()
            try:
                worker.process.stdin.write(WORKERS_UP)
                worker.process.stdin.flush()
            except OSError:
                pass  # gone meanwhile, which its first call says
        allocation.starting = None
        return allocation
    except BaseException as exc:
        try:
            if cluster is not None:
                _discard(allocation, cluster)
        finally:
            if allocation is None:
                _tidy(directory, files, reaper)
        if isinstance(exc, OSError) and exc.errno == errno.EMFILE:
            raise _descriptor_error(family_name, n, _descriptors()[0]) from None
        raise


# ---- an existing scheduler ----------------------------------------------------------------------


def _missing_tls_settings(address):
    """The Dask configuration keys a client of a TLS scheduler needs and does not have."""
    from distributed import Security
    from distributed.comm.addressing import parse_address

    if parse_address(address)[0] != "tls":
        return []
    security = Security()
    return [key for key, value in (("distributed.comm.tls.ca-file", security.tls_ca_file),
                                   ("distributed.comm.tls.client.cert", security.tls_client_cert)) if not value]


class _Ping:
    """A question asked again and again while a call waits, one at a time, and when it was last answered."""

    def __init__(self, ask):
        self.ask = ask
        self.answered = float("-inf")
        self.asked = float("-inf")
        self.task = None

    def _done(self, task):
        if not task.cancelled() and task.exception() is None:
            self.answered = time.monotonic()

    def silence(self, since, now):
        """Seconds without an answer, counted from `since` at the earliest; asks again when it is time."""
        if (self.task is None or self.task.done()) and now - self.asked >= PING_INTERVAL:
            self.asked = now
            # Never cancelled: cut off mid-connection, its TLS handshake would be reported on stderr.
            self.task = asyncio.ensure_future(self.ask())
            self.task.add_done_callback(self._done)
        return now - max(since, self.answered)


class ExternalAllocation(Allocation):
    """Workers of an existing scheduler, which is out of this process: whether it and they answer, they are asked."""

    def __init__(self, source, client):
        super().__init__(source, client)
        self._scheduler_ping = _Ping(lambda: client.scheduler.identity(n_workers=0))
        self._pings = {}

    def keeps_workers(self):
        return True

    def not_answering(self, index, since):
        from distributed.actor import ProxyRPC

        timeout = self.answer_timeout
        if timeout is None:
            return None
        now = time.monotonic()
        silent = self._scheduler_ping.silence(since, now)
        if silent >= timeout:
            self.scheduler_silent = True
            return f"is cut off: {self.source} is not answering: no answer from it for {silent:.0f} s"
        ping = self._pings.get(index)
        if ping is None:
            # Through the scheduler, as the QPU's calls go.
            worker = ProxyRPC(self.client.scheduler, self.workers[index])
            ping = self._pings[index] = _Ping(lambda: worker.identity())
        silent = ping.silence(since, now)
        if silent >= timeout:
            self.silent.add(index)
            return (f"is not answering: nothing from its worker {self.workers[index]} on host {self.hosts[index]} "
                    f"for {silent:.0f} s, while its scheduler answers")
        return None


def _external(address, n, n_nodes):
    source = f"the Dask scheduler at {address} ({SCHEDULER_VARIABLE})"
    # Its security is the caller's Dask configuration, as for any client of theirs.
    missing = _missing_tls_settings(address)
    if missing:
        raise QpuWorkerError(f"{SCHEDULER_VARIABLE}={address} is a TLS address, but the Dask configuration "
                             f"sets no {' and no '.join(missing)}")
    try:
        connection = connect_client(address, set_as_default=False, timeout=CONNECT_TIMEOUT)
    except Exception as exc:
        raise QpuWorkerError(f"cannot reach {source}: {type(exc).__name__}: {exc}") from None
    allocation = ExternalAllocation(source, connection)
    allocation.answer_timeout = answer_timeout()
    try:
        workers = scheduler_workers(connection)
        allocation.assign(workers, place(workers, n, n_nodes, source))
        if not profiler_asked_for():
            allocation.pause_profilers()
    except BaseException:
        allocation.close()
        raise
    return allocation


def _allocate(family_name, n, n_nodes, cores_per_qpu, t, seconds):
    # Their waits (a scheduler's answer, a queued job) are not ours to break into.
    address = os.environ.get(SCHEDULER_VARIABLE)
    if address:
        with _interrupts.let_through():
            return _external(address, n, n_nodes)
    kind = os.environ.get(JOBQUEUE_VARIABLE)
    if kind:
        from . import _batch  # imports Dask, which a program that uses no QPU need not load

        with _interrupts.let_through():
            return _batch.allocate(family_name, kind, n, n_nodes, cores_per_qpu, t, seconds)
    # The family's own timer bounds a local allocation: it ends these processes at its time limit.
    return _local(family_name, n, cores_per_qpu)


def allocate(family_name, n, n_nodes, cores_per_qpu, t, seconds):
    _quiet()
    try:
        allocation = _allocate(family_name, n, n_nodes, cores_per_qpu, t, seconds)
    except BaseException:
        _loud()
        raise
    allocation.quietened = True
    return allocation
