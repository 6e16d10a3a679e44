"""Where a nalvo family's Dask workers come from, and which worker hosts which QPU.

In this order: the scheduler named by ZELVARA_NALVO_SCHEDULER (its workers are
the nodes); a dask-jobqueue cluster of the class named by ZELVARA_NALVO_JOBQUEUE (_batch),
one batch job per node; otherwise a cluster of worker processes on this machine,
listening on loopback only and speaking TLS with certificates made for it alone.
"""

import asyncio
import atexit
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import _interrupts

SCHEDULER_VARIABLE = "ZELVARA_NALVO_SCHEDULER"
JOBQUEUE_VARIABLE = "ZELVARA_NALVO_JOBQUEUE"

READY_TIMEOUT = 120.0  # seconds for the workers of a local cluster to join
CONNECT_TIMEOUT = 30.0  # seconds to reach an existing scheduler
STOP_GRACE = 5.0  # seconds for a local worker to leave before it is killed
CERTIFICATES_AT_EXIT = 30.0  # seconds the exit waits for TLS certificates being made
_POLL = 0.05


class QpuWorkerError(RuntimeError):
    """A QPU's worker could not be had, could not start, or was lost."""


def exit_text(returncode):
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = f"signal {-returncode}"
        return f"killed by {name}"
    return f"exited with status {returncode}"


def place(workers, n, n_nodes, source):
    """One worker address per QPU: QPU i on node i * n_nodes // n, each on a worker of its own.

    `workers` maps worker addresses to the scheduler's records of them; a host
    is a node. The nodes with the most QPUs get the hosts with the most workers.
    """
    by_host = {}
    for address in sorted(workers):
        by_host.setdefault(workers[address]["host"], []).append(address)
    if len(by_host) < n_nodes:
        raise QpuWorkerError(
            f"{source} has workers on {len(by_host)} host(s), fewer than the {n_nodes} node(s) asked for")
    hosts = sorted(by_host, key=lambda host: (-len(by_host[host]), host))[:n_nodes]
    nodes = [i * n_nodes // n for i in range(n)]
    placement = []
    for i, node in enumerate(nodes):
        host_workers = by_host[hosts[node]]
        rank = i - nodes.index(node)
        if rank >= len(host_workers):
            wanted = nodes.count(node)
            raise QpuWorkerError(
                f"{source}: host {hosts[node]} has {len(host_workers)} worker(s) but {wanted} QPU(s) "
                f"go to it, and each QPU needs a worker of its own")
        placement.append(host_workers[rank])
    return placement


class Allocation:
    """The Dask client of one family, the worker of each QPU, and how to let them go."""

    def __init__(self, source, client, cluster=None):
        self.source = source
        self.client = client
        self.cluster = cluster
        self.workers = []  # the address of each QPU's worker
        self.hosts = []  # and its host, as the scheduler knows it
        self.quietened = False  # holds Dask's logging quiet until closed

    def assign(self, workers, placement):
        self.workers = placement
        self.hosts = [workers[address]["host"] for address in placement]

    def worker_gone(self, index, settle=0.0):
        """Why QPU `index`'s worker is known to be gone, or None.

        With `settle`, waits up to that many seconds for a worker that is going to say so.
        """
        return None

    def close(self):
        try:
            self.client.close()
        finally:
            try:
                if self.cluster is not None:
                    self.cluster.close()
            finally:
                if self.quietened:
                    self.quietened = False
                    _loud()


# ---- Dask's logging -----------------------------------------------------------------------------


_quiet_lock = threading.Lock()
_quiet_families = 0
_quietened_handlers = []  # with the level each had before


def dask_logging_configured():
    """Whether the user's Dask configuration sets Dask's logging (which is then theirs alone)."""
    import dask

    config = dask.config.config
    keys = {"logging", "logging-file-config"}
    return bool(keys & config.keys() or keys & (config.get("distributed") or {}).keys())


def _quiet():
    """Dask's messages to stderr at warnings and above while any family's cluster or client lives.

    Dask's local clusters do the same for theirs; a count, not each cluster's own
    save and restore, so that two families at once cannot undo each other's.
    """
    global _quiet_families
    import distributed  # noqa: F401  (sets up the handlers to quieten)

    with _quiet_lock:
        _quiet_families += 1
        if _quiet_families == 1 and not dask_logging_configured():
            for handler in logging.getLogger("distributed").handlers:
                if isinstance(handler, logging.StreamHandler) and handler.level < logging.WARNING:
                    _quietened_handlers.append((handler, handler.level))
                    handler.setLevel(logging.WARNING)


def _loud():
    global _quiet_families
    with _quiet_lock:
        _quiet_families -= 1
        if _quiet_families == 0:
            for handler, level in _quietened_handlers:
                handler.setLevel(level)
            _quietened_handlers.clear()


_client_class = None


def connect_client(*args, **kwargs):
    """A Dask client that is closed at once when it cannot connect.

    Left to itself, a client that failed to connect holds the interpreter's exit
    for twice its connect timeout.
    """
    global _client_class
    if _client_class is None:
        from distributed import Client

        class NalvoClient(Client):
            def start(self, **options):
                try:
                    super().start(**options)
                except BaseException:
                    self.close()
                    raise

        _client_class = NalvoClient
    return _client_class(*args, **kwargs)


def scheduler_workers(client):
    """The scheduler's records of all its workers, asked for now.

    Not Client.scheduler_info: its answer can be replaced, before it is read, by
    that of the client's periodic query, which holds no workers.
    """
    return client.sync(client.scheduler.identity, n_workers=-1)["workers"]


def _discard(allocation, cluster):
    """Undoes a half-made allocation: its client, or only the cluster when no client was made."""
    if allocation is not None:
        allocation.close()
    else:
        cluster.close()


# ---- the local cluster ------------------------------------------------------------------------


def _stop_process(process):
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

        async def start(self):
            self.process = subprocess.Popen(
                [sys.executable, "-P", "-m", "zelvara_python._dask_worker"],
                stdin=subprocess.PIPE, env=self.env)
            try:
                self.process.stdin.write(json.dumps(self.settings).encode("utf-8") + b"\n")
                self.process.stdin.flush()
            except OSError:
                pass  # it died at once; waiting for it to join says how
            await super().start()

        async def close(self):
            if self.process is not None:
                await asyncio.to_thread(_stop_process, self.process)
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


class LocalAllocation(Allocation):
    def close(self):
        try:
            super().close()
        finally:
            shutil.rmtree(self.directory, ignore_errors=True)

    def worker_gone(self, index, settle=0.0):
        process = self.processes[index]
        try:
            returncode = process.wait(timeout=settle) if settle else process.poll()
        except subprocess.TimeoutExpired:
            returncode = None
        return None if returncode is None else f"its worker process {exit_text(returncode)}"


# Held while TLS certificates are made, and for good from the interpreter's exit on.
_certificates = threading.Lock()


def temporary_security():
    """TLS certificates made for one cluster alone.

    The cryptography package makes them in compiled Rust. Python ends a thread
    that is still running when the interpreter finalizes, and one ended inside
    such code aborts the whole process instead of letting it exit with its own
    status; so the exit waits for certificates being made, and a thread that
    asks for more after that waits for the process to end.
    """
    from distributed import Security

    if threading.current_thread() is threading.main_thread():
        return Security.temporary()
    with _certificates:
        return Security.temporary()


@atexit.register
def _hold_certificates():
    _certificates.acquire(timeout=CERTIFICATES_AT_EXIT)


def _local(family_name, n, cores_per_qpu):
    import dask
    from distributed import Scheduler, SpecCluster

    if not sys.executable:
        raise QpuWorkerError("cannot start QPU workers: the interpreter's executable is unknown")
    security = temporary_security()
    # The family's one directory: its workers' scratch space, removed at the release.
    directory = tempfile.mkdtemp(prefix="zelvara-nalvo-")
    settings = {
        "ca": security.tls_ca_file,
        "cert": security.tls_worker_cert,
        "key": security.tls_worker_key,
        "death_timeout": CONNECT_TIMEOUT,
        "directory": directory,
    }
    env = _worker_environment(cores_per_qpu)
    worker_class = _local_worker_class()
    cluster = allocation = None
    try:
        # The scheduler's web pages would show the family to anyone on this machine: it serves none.
        # Nor does it need a directory of its own, which a killed caller would leave behind.
        with dask.config.set({"distributed.scheduler.http.routes": []}):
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
        client = connect_client(cluster, security=security, set_as_default=False, direct_to_workers=True)
        allocation = LocalAllocation("this machine's nalvo cluster", client, cluster)
        allocation.directory = directory
        allocation.processes = [cluster.workers[f"qpu-{i}"].process for i in range(n)]
        deadline = time.monotonic() + READY_TIMEOUT
        while True:
            workers = scheduler_workers(client)
            joined = {info["name"]: address for address, info in workers.items()}
            if len(joined) >= n:
                break
            _interrupts.check()
            for i in range(n):
                gone = allocation.worker_gone(i)
                if gone is not None:
                    raise QpuWorkerError(f"QPU {i} of family {family_name!r} could not start: {gone}")
            if time.monotonic() > deadline:
                raise QpuWorkerError(f"the workers of family {family_name!r} did not join within "
                                     f"{READY_TIMEOUT:g} s")
            time.sleep(_POLL)
        allocation.assign(workers, [joined[f"qpu-{i}"] for i in range(n)])
        return allocation
    except BaseException:
        try:
            if cluster is not None:
                _discard(allocation, cluster)
        finally:
            shutil.rmtree(directory, ignore_errors=True)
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
    allocation = Allocation(source, connection)
    try:
        workers = scheduler_workers(connection)
        allocation.assign(workers, place(workers, n, n_nodes, source))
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
        from . import _batch

        with _interrupts.let_through():
            return _batch.allocate(kind, n, n_nodes, cores_per_qpu, t, seconds)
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
