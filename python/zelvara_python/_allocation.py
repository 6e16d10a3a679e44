"""What every source of a nalvo family's Dask workers shares: the error, the allocation, the client.

The local cluster (_cluster) and the batch jobs (_batch) both build on this, and
this on Dask alone.
"""

import asyncio
import atexit
import json
import logging
import os
import secrets
import signal
import subprocess
import sys
import threading
import time

SCHEDULER_VARIABLE = "ZELVARA_NALVO_SCHEDULER"
WORKER_STOP = b"stop\n"  # to a local worker at the release: it leaves its scheduler, then ends
WORKERS_UP = b"up\n"  # to a local worker once all of its family's have joined
JOBQUEUE_VARIABLE = "ZELVARA_NALVO_JOBQUEUE"

CERTIFICATES_AT_EXIT = 30.0  # seconds the exit waits for TLS certificates being made
PROFILER_WAIT = 10.0  # seconds for the workers of an existing scheduler to stop or restart their profiler
STOP_SENDING = 5.0  # seconds for a batched stream's sender to stop, at the release

ANSWER_TIMEOUT = 30.0  # seconds a QPU's worker may be silent in a call before it is not answering
TTL_KEY = "distributed.scheduler.worker-ttl"

PROFILER_KEY = "distributed.worker.profile.enabled"
PROFILER_VARIABLE = "DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED"
_PROFILER_CALLBACKS = ("profile", "profile-cycle")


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


def answer_timeout():
    """The seconds of silence after which a QPU's worker is not answering; None for never.

    Dask's own worker-ttl, when the user's configuration sets one; Dask's default,
    minutes, is far too long to wait for a QPU that will never answer.
    """
    import dask
    from dask.utils import parse_timedelta

    value = dask.config.get(TTL_KEY, None)
    if value == dask.config.get(TTL_KEY, None, config=dask.config.merge(*dask.config.defaults)):
        return ANSWER_TIMEOUT
    return parse_timedelta(value) if value else None


def error_text(exc):
    """An exception as "QualifiedTypeName: its text"."""
    cls = type(exc)
    name = cls.__qualname__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__qualname__}"
    return f"{name}: {exc}" if str(exc) else name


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
        self.paused_profilers = {}  # worker address -> its profiler's callbacks stopped for the family
        self.abandoned = set()  # the QPUs left running a call that nobody waits for any more
        self.answer_timeout = None  # seconds of silence after which a QPU is not answering; None: never
        self.silent = set()  # the QPUs found not answering, which would not hear anything more
        self.scheduler_silent = False  # the scheduler was found not answering
        self._last_seen = {}  # QPU -> its worker's last heartbeat, as its scheduler recorded it

    def assign(self, workers, placement):
        self.workers = placement
        self.hosts = [workers[address]["host"] for address in placement]

    def keeps_workers(self):
        """Whether the workers outlive the family, and so must be told to stop an abandoned simulation."""
        return False

    def worker_gone(self, index, settle=0.0):
        """Why QPU `index`'s worker is known to be gone, or None.

        With `settle`, waits up to that many seconds for a worker that is going to say so.
        """
        return None

    def not_answering(self, index, since):
        """Why QPU `index`'s worker, sent a call at `since` (monotonic), is not answering, or None.

        Its simulation runs in a process of its own, so a busy worker goes on sending
        heartbeats: silence means that the worker itself is hung (stopped, say).
        """
        timeout = self.answer_timeout
        silent = None if timeout is None else self.silence(index, since)
        if silent is None or silent < timeout:
            return None
        self.silent.add(index)
        return (f"is not answering: nothing from its worker {self.workers[index]} on host {self.hosts[index]} "
                f"for {silent:.0f} s{self.process_note(index)}")

    def silence(self, index, since):
        """Seconds for which the scheduler, here in this process, has heard nothing from QPU `index`'s worker.

        Counted from `since` at the earliest; after the scheduler dropped the worker, from its last heartbeat.
        """
        from distributed.metrics import time as dask_time

        scheduler = getattr(self.cluster, "scheduler", None)
        if scheduler is None:
            return None
        worker = scheduler.workers.get(self.workers[index])
        if worker is not None:
            self._last_seen[index] = worker.last_seen
        last_seen = self._last_seen.get(index)
        if last_seen is None:
            return None
        return min(time.monotonic() - since, dask_time() - last_seen)

    def process_note(self, index):
        """What more is known of QPU `index`'s worker process, as text to append."""
        return ""

    def scheduler_lost(self, settle=0.0):
        """Why the family's scheduler is out of reach, or None; waits up to `settle` s for the client to see it."""
        deadline = time.monotonic() + settle
        while self.client.status == "running":
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.01)
        return f"the connection to {self.source} was lost"

    def pause_profilers(self):
        """Stops the sampling profiler of each QPU's worker while the family holds it.

        The profiler costs a QPU a good share of each call and feeds only web pages.
        """
        try:
            self.paused_profilers = self.client.run(_pause_profiler, workers=self.workers, on_error="ignore",
                                                    callback_timeout=PROFILER_WAIT)
        except Exception:  # noqa: BLE001  (the QPUs work as well with it, only slower)
            self.paused_profilers = {}

    def _resume_profilers(self):
        paused = {}
        for address, names in self.paused_profilers.items():
            if names:
                paused.setdefault(tuple(names), []).append(address)
        self.paused_profilers = {}
        if not paused or self.client.status != "running" or self.scheduler_silent:
            return  # a client cut off from its scheduler would only wait for it
        silent = {self.workers[index] for index in self.silent}
        for names, addresses in paused.items():
            addresses = [address for address in addresses if address not in silent]
            if not addresses:
                continue
            try:
                self.client.run(_resume_profiler, list(names), workers=addresses, on_error="ignore",
                                callback_timeout=PROFILER_WAIT)
            except Exception:  # noqa: BLE001  (a worker or the scheduler went meanwhile)
                pass

    def close(self):
        try:
            self._resume_profilers()
            self.client.close()
        finally:
            try:
                if self.cluster is not None:
                    close_cluster(self.cluster)
            finally:
                if self.quietened:
                    self.quietened = False
                    _loud()


async def _stop_sending(batched):
    """Ends the sender of one of Dask's batched streams, which Dask leaves running once the other end is closed.

    Left running, the sender's timer may fire in the last turn of its event loop,
    too late for the sender to take the timeout: asyncio then reports, whenever the
    garbage is collected, a "Future exception was never retrieved".
    """
    if batched is None or batched.comm is None:
        return
    batched.abort()
    try:
        await asyncio.wait_for(batched.stopped.wait(), STOP_SENDING)
    except asyncio.TimeoutError:
        pass


def close_cluster(cluster):
    """Closes a cluster whose scheduler runs in this process, and first the stream on which that
    scheduler tells the cluster of its workers, which Dask never ends."""
    plugins = getattr(getattr(cluster, "scheduler", None), "plugins", None) or {}
    plugin = plugins.get("worker-status")
    if plugin is not None:
        try:
            cluster.sync(_stop_sending, plugin.bcomm)
        except Exception:  # noqa: BLE001  (a loop already closed has no timer left to fire)
            pass
    cluster.close()


def profiler_asked_for():
    """Whether the user's Dask configuration (its files, DASK_ variables) turns the workers' sampling profiler on.

    Dask's own default, on, is not a request.
    """
    import dask

    return bool(dask.config.get(PROFILER_KEY, default=False, config=dask.config.collect())
                and dask.config.get(PROFILER_KEY, default=False))


def _pause_profiler(dask_worker):
    stopped = []
    for name in _PROFILER_CALLBACKS:
        callback = dask_worker.periodic_callbacks.get(name)
        if callback is not None and callback.is_running():
            callback.stop()
            stopped.append(name)
    return stopped


def _resume_profiler(names, dask_worker):
    for name in names:
        callback = dask_worker.periodic_callbacks.get(name)
        if callback is not None and not callback.is_running():
            callback.start()


# ---- tidying up after a caller that dies ---------------------------------------------------------


class Reaper:
    """The watcher process (_reaper): told of the family's directory and jobs, told when all is released."""

    def __init__(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), root) if p)
        self._lock = threading.Lock()
        # A session of its own: a signal to the caller's whole process group, even SIGKILL, leaves it to tidy up.
        self.process = subprocess.Popen([sys.executable, "-P", "-m", "zelvara_python._reaper"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, env=env,
                                        start_new_session=True)

    def tell(self, note):
        with self._lock:
            try:
                self.process.stdin.write(json.dumps(note).encode("utf-8") + b"\n")
                self.process.stdin.flush()
            except (OSError, ValueError):
                pass  # it is gone; the caller still releases everything itself

    def done(self):
        self.tell({"released": True})
        with self._lock:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        self.process.wait()


def watched_directory(reaper, base, prefix):
    """A new directory in `base`, readable by this user only, that the watcher knows of before it exists."""
    for _ in range(100):
        path = os.path.join(os.path.abspath(base), prefix + secrets.token_hex(6))
        reaper.tell({"directory": path})
        try:
            os.mkdir(path, 0o700)
            return path
        except FileExistsError:
            reaper.tell({"forget": path})  # another's
        except BaseException:
            reaper.tell({"forget": path})
            raise
    raise FileExistsError(f"no free name for a directory in {base!r}")


class TlsFiles:
    """Certificates and keys as files: in this process's memory, named by paths that only it can open.

    Dask writes a certificate or key held as text to a temporary directory for
    each TLS context it makes: a process that dies at the wrong moment leaves it.
    Files that other processes read (`shared`), or where memory files are not to
    be had, go to `directory`, which the family removes and the watcher does if
    the caller dies.
    """

    def __init__(self, directory, shared=False):
        self.directory = directory
        self.shared = shared
        self._fds = []

    def path(self, name, text):
        """A path to a file holding `text`."""
        data = text.encode("utf-8")
        if not self.shared and hasattr(os, "memfd_create") and os.path.isdir("/proc/self/fd"):
            fd = os.memfd_create(name)
            self._fds.append(fd)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            return f"/proc/self/fd/{fd}"
        path = os.path.join(self.directory, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return path

    def security(self, ca, cert, key):
        """Dask's TLS settings for every role, from these texts."""
        from distributed import Security

        ca_path = self.path("ca.pem", ca)
        cert_path = ca_path if cert == ca else self.path("cert.pem", cert)
        key_path = self.path("key.pem", key)
        return Security(require_encryption=True, tls_ca_file=ca_path,
                        **{f"tls_{role}_{part}": path for role in ("client", "scheduler", "worker")
                           for part, path in (("cert", cert_path), ("key", key_path))})

    def close(self):
        fds, self._fds = self._fds, []
        for fd in fds:
            os.close(fd)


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

            async def _start(self, **options):
                # Dask bounds each step of connecting by the timeout, but not all of them together,
                # and not the wait for an answer to the first question: a scheduler that accepts the
                # connection and then never speaks would hold the caller for ever.
                timeout = self._timeout
                if not timeout:
                    return await super()._start(**options)
                try:
                    return await asyncio.wait_for(super()._start(**options), timeout)
                except asyncio.TimeoutError:
                    raise TimeoutError(f"no answer within {timeout:g} s") from None

            async def _reconnect(self):
                # The QPUs' actors are lost with the scheduler: connecting again would not bring
                # them back, only keep the family waiting and fill stderr with Dask's complaints.
                batched, self.scheduler_comm = self.scheduler_comm, None
                await _stop_sending(batched)
                for state in self.futures.values():
                    state.cancel(reason="scheduler-connection-lost", msg="the connection to the scheduler was lost")
                self.futures.clear()

            async def _close(self, fast=False):
                # Once the scheduler has closed its end of the stream, Dask leaves its sender running.
                batched = self.scheduler_comm
                try:
                    await super()._close(fast=fast)
                finally:
                    await _stop_sending(batched)

        _client_class = NalvoClient
    return _client_class(*args, **kwargs)


def scheduler_workers(client):
    """The scheduler's records of all its workers, asked for now.

    Not Client.scheduler_info: its answer can be replaced, before it is read, by
    that of the client's periodic query, which holds no workers.
    """
    return client.sync(client.scheduler.identity, n_workers=-1)["workers"]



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


def _after_fork_in_child():
    """A forked child has none of its parent's threads: what waited on them starts afresh.

    Dask hands the scheduler's work on a new graph to one thread made once per
    process; in a child of a process that used it, that thread is gone, and every
    task would wait for it for ever.
    """
    global _certificates, _quiet_lock, _quiet_families
    _certificates = threading.Lock()
    _quiet_lock = threading.Lock()
    # The parent's families are not the child's, nor is their hold on Dask's logging.
    for handler, level in _quietened_handlers:
        handler.setLevel(level)
    _quietened_handlers.clear()
    _quiet_families = 0
    utils = sys.modules.get("distributed.utils")
    executor = getattr(utils, "_offload_executor", None)
    if executor is not None and executor._threads:
        from concurrent.futures import ThreadPoolExecutor

        utils._offload_executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="Dask-Offload")


os.register_at_fork(after_in_child=_after_fork_in_child)
