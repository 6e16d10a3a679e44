"""The nalvo platform on Dask: a family of emulated QPUs, one Dask actor on a worker of its own each.

A family is raised under its name on workers from the source that _cluster
picks, runs the circuits sent to that name spread over its QPUs, and is
released by disconnecting it, when its time limit runs out, or at the latest
when the interpreter exits.
"""

import asyncio
import atexit
import os
import re
import threading
import time
import uuid

from . import _aer, _cluster, _interrupts, _qpu
from ._cluster import STOP_GRACE, QpuWorkerError

READY_TIMEOUT = 120.0  # seconds for every QPU to import Qiskit Aer on its worker

_TIME_LIMIT = re.compile(r"([0-9]+):([0-5][0-9]):([0-5][0-9])")
_POLL = 0.02
_WATCH = 0.5  # seconds between looks at the QPUs that a call waits for
STOP_TIMEOUT = 5.0  # seconds for the QPUs of an existing scheduler to stop an abandoned simulation at the release
_SCHEDULER_SETTLE = 0.5
_MAX_TIMER = float(1 << 31)  # threading.Timer refuses waits beyond what the platform sleeps


class UnknownFamilyError(LookupError):
    """No family of that name (or that object) is connected."""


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


def _qpu_name(family_name, index):
    return f"QPU {index} of family {family_name!r}"


class _Qpu:
    def __init__(self, family_name, index, worker, host, actor, future, info, rpc):
        self.family_name = family_name
        self.index = index
        self.worker = worker
        self.host = host
        self.actor = actor
        self.future = future  # the actor's, whose state tells whether its worker still holds it
        self.rpc = rpc  # the worker's calls, as the actor's handle makes them
        self.pid = info["pid"]
        self.simulator = info["simulator"]
        self.broken = None  # why the QPU can no longer be used, once it cannot
        self.busy = False  # sent a call whose answer has not come back

    def describe(self):
        return _qpu_name(self.family_name, self.index)


class Family:
    """The QPUs raised under one family name; released by disconnect_from_infrastructure."""

    def __init__(self, name, n_qpus, n_nodes, cores_per_qpu, time_limit):
        self.name = name
        self.n_qpus = n_qpus
        self.n_nodes = n_nodes
        self.cores_per_qpu = cores_per_qpu
        self.time_limit = time_limit
        self._lock = threading.Lock()
        self._release_lock = threading.Lock()
        self._allocation = None
        self._qpus = []
        self._timer = None
        self._expired = False
        self._source = None
        self.connected = False

    def __repr__(self):
        state = "connected" if self.connected else "released"
        return (f"<nalvo family {self.name!r}: {self.n_qpus} QPU(s) on {self.n_nodes} node(s), "
                f"{self.cores_per_qpu} core(s) each, {state}>")

    @property
    def pids(self):
        """The process id of each QPU's worker, on its own host."""
        return [qpu.pid for qpu in self._qpus]

    @property
    def qpus(self):
        """Where each QPU runs: its Dask worker's address, host and process id, and its simulator's process id."""
        return [{"index": qpu.index, "worker": qpu.worker, "host": qpu.host, "pid": qpu.pid,
                 "simulator": qpu.simulator} for qpu in self._qpus]

    @property
    def source(self):
        """What provides the workers: this machine, an existing scheduler or a batch system."""
        allocation = self._allocation
        return self._source if allocation is None else allocation.source

    def _start(self, seconds):
        try:
            self._allocation = _cluster.allocate(
                self.name, self.n_qpus, self.n_nodes, self.cores_per_qpu, self.time_limit, seconds)
            client = self._allocation.client
            token = uuid.uuid4().hex
            futures = [
                client.submit(_qpu.Qpu, self.cores_per_qpu, key=f"nalvo-qpu-{index}-{token}", actor=True,
                              workers=[worker], allow_other_workers=False, pure=False)
                for index, worker in enumerate(self._allocation.workers)
            ]
            deadline = time.monotonic() + READY_TIMEOUT
            while not all(future.done() for future in futures):
                _interrupts.check()
                for index, future in enumerate(futures):
                    gone = None if future.done() else self._allocation.worker_gone(index)
                    if gone is not None:
                        raise QpuWorkerError(f"{_qpu_name(self.name, index)} could not start: {gone}")
                if time.monotonic() > deadline:
                    late = next(index for index, future in enumerate(futures) if not future.done())
                    raise QpuWorkerError(f"{_qpu_name(self.name, late)} did not start within {READY_TIMEOUT:g} s")
                time.sleep(_POLL)
            actors = []
            for index, future in enumerate(futures):
                try:
                    # An actor handle talks through the client current when it is made.
                    with client.as_current():
                        actors.append(future.result())
                except Exception as exc:
                    why = str(exc) if isinstance(exc, _qpu.StartFailed) else f"{_qpu.qualified_name(type(exc))}: {exc}"
                    raise QpuWorkerError(f"{_qpu_name(self.name, index)} could not start: {why}") from None
            infos = [actor.info() for actor in actors]
            places = zip(self._allocation.workers, self._allocation.hosts, actors, futures, infos)
            for index, (worker, host, actor, future, info) in enumerate(places):
                self._qpus.append(_Qpu(self.name, index, worker, host, actor, future, info.result(),
                                       _worker_rpc(client, worker)))
            # The allocation ends at its time limit, busy or not, as a batch scheduler ends a job.
            self._timer = threading.Timer(min(seconds, _MAX_TIMER), self._expire)
            self._timer.daemon = True
            self._timer.start()
            _interrupts.check()  # a Ctrl+C of the last moments undoes the start as well
        except BaseException:
            self._release()
            raise
        self.connected = True

    def _expire(self):
        self._expired = True
        self._release()

    def _release(self):
        """Lets the workers go, once: the local cluster's processes end, an external one's stay."""
        with _interrupts.held(), self._release_lock:
            if self._timer is not None:
                self._timer.cancel()
            allocation, self._allocation = self._allocation, None
            if allocation is not None:
                self._source = allocation.source
                allocation.abandoned.update(qpu.index for qpu in self._qpus if qpu.busy)
                try:
                    if allocation.keeps_workers():
                        self._stop_simulations(allocation)
                finally:
                    allocation.close()

    def _stop_simulations(self, allocation):
        """Has the QPUs that are left running an abandoned call stop it, those that still answer."""
        if allocation.scheduler_silent or allocation.client.status != "running":
            return
        qpus = [qpu for qpu in self._qpus if qpu.index in allocation.abandoned - allocation.silent]
        if qpus:
            try:
                _on_loop(allocation.client, _stop_all, qpus)
            except Exception:  # noqa: BLE001  (a worker or the scheduler went meanwhile)
                pass

    def _stop(self):
        self.connected = False
        self._release()

    def _why_unusable(self, qpu):
        if qpu.broken is not None:
            return qpu.broken
        if self._expired:
            return "is dead: its allocation's time limit ran out"
        allocation = self._allocation
        gone = None if allocation is None else allocation.worker_gone(qpu.index)
        return None if gone is None else f"is dead: {gone}"

    def _lost(self, qpu, exc):
        if isinstance(exc, _NotAnswering):
            why = str(exc)
        elif isinstance(exc, _qpu.SimulatorLost):
            why = f"is dead: {exc}"
        else:
            why = self._why_unusable(qpu)
        allocation = self._allocation
        if why is None and allocation is not None:
            # The client may see the scheduler go a moment after the call through it failed.
            cut_off = allocation.scheduler_lost(settle=_SCHEDULER_SETTLE)
            if cut_off is not None:
                why = f"is cut off: {cut_off}"
        if why is None:
            gone = None if allocation is None else allocation.worker_gone(qpu.index, settle=STOP_GRACE)
            why = (f"is dead: {gone}" if gone is not None
                   else f"lost its worker {qpu.worker}: {type(exc).__name__}: {exc}")
        qpu.broken = why
        return QpuWorkerError(f"{qpu.describe()} {why}")

    def run(self, qcs, shots, sim_method, seed):
        _aer.check_circuits(qcs)
        payloads = [_qpu.encode_circuit(circuit) for circuit in qcs]
        seeds = _aer.circuit_seeds(seed, len(payloads))
        with self._lock:
            if not self.connected:
                raise UnknownFamilyError(f"nalvo family {self.name!r} has been released")
            for qpu in self._qpus:
                why = self._why_unusable(qpu)
                if why is not None:
                    qpu.broken = why
                    raise QpuWorkerError(f"{qpu.describe()} {why}")
            allocation = self._allocation
            if allocation is None:  # the time limit released it just now
                raise QpuWorkerError(f"{self._qpus[0].describe()} is dead: its allocation's time limit ran out")
            calls = []
            for qpu in self._qpus:
                positions = list(range(qpu.index, len(payloads), self.n_qpus))
                if positions:
                    calls.append((qpu, positions, _qpu.encode_request(
                        sim_method, shots, [payloads[p] for p in positions], [seeds[p] for p in positions])))
            counts = [None] * len(payloads)
            if not calls:
                return counts
            for qpu, _, _ in calls:
                qpu.busy = True  # until its answer comes back, whatever stops the waiting for it
            try:
                answers = _on_loop(allocation.client, _answers, allocation,
                                   [(qpu, request) for qpu, _, request in calls])
            except Exception as exc:  # the client itself is gone: the time limit released the family
                raise self._lost(calls[0][0], exc) from None
            for (qpu, _, _), (_, reply) in zip(calls, answers):
                if reply is not None:
                    qpu.busy = False
            for (qpu, _, _), (error, _) in zip(calls, answers):
                if error is not None:
                    raise self._lost(qpu, error) from None
            for (qpu, positions, _), (_, reply) in zip(calls, answers):
                reply = _qpu.decode_reply(reply)
                if not reply["ok"]:
                    raise _aer.CircuitExecutionError(
                        f"{qpu.describe()} failed to run circuit {positions[reply['position']]}: "
                        f"{reply['type']}: {reply['message']}")
                for position, circuit_counts in zip(positions, reply["counts"]):
                    counts[position] = circuit_counts
            return counts


def _on_loop(client, coroutine_function, *args):
    """client.sync(coroutine_function, *args), in fewer turns of the client's event loop.

    Its way steps once more through the loop and waits for a future of its own
    through Tornado's coroutine machinery. Ctrl+C stops the waiting, here and on the loop.
    """
    loop = client.loop.asyncio_loop
    if loop.is_closed():
        raise RuntimeError("IOLoop is closed")
    future = None
    try:
        # Interrupted inside the hand-over, the call would be neither ours to cancel
        # nor safe to close: the loop may be running it already.
        with _interrupts.held():
            future = asyncio.run_coroutine_threadsafe(coroutine_function(*args), loop)
            done = threading.Lock()
            done.acquire()
            future.add_done_callback(lambda _: done.release())
        # Ctrl+C stops the wait on a plain lock, never inside the future's own: cut
        # there, that lock would stay held, and the loop, which takes it to finish
        # the future, would hang for good.
        done.acquire()
        with _interrupts.held():
            return future.result()
    except BaseException:
        if future is not None:
            with _interrupts.held():
                future.cancel()
        raise


def _worker_rpc(client, worker):
    """The calls to a worker's actors, as an actor handle of that client makes them."""
    if client.direct_to_workers:
        return client.rpc(worker)
    from distributed.actor import ProxyRPC

    return ProxyRPC(client.scheduler, worker)


def _settled(task):
    if not task.cancelled():
        task.exception()


async def _call(qpu, request):
    """What `qpu.actor.call(request)` does, and answers the same, in one coroutine.

    The handle's own way takes two more turns of the client's event loop and a
    future of its own per call, and wraps the request for Dask's serialization,
    which sends it apart from the message, with a header of its own: as plain
    bytes it travels inside the message. Unlike the handle, a call that cannot
    reach the worker fails at once, also when the scheduler has just told the
    client that the actor is lost, instead of waiting for an actor that cannot
    come back.
    """
    status = qpu.future.status
    if status not in ("finished", "pending"):
        raise RuntimeError(f"Worker holding Actor was lost.  Status: {status}")
    try:
        # Shielded: a call given up on (Ctrl+C, another QPU failing) goes on to its
        # reply, never cut off in the middle of its connection's TLS handshake.
        # Nobody awaits it then, so its failure is taken here, not logged by asyncio.
        call = asyncio.ensure_future(
            qpu.rpc.actor_execute(function="call", actor=qpu.future.key, args=[request], kwargs={}))
        call.add_done_callback(_settled)
        reply = await asyncio.shield(call)
    except OSError:
        raise OSError("Unable to contact Actor's worker") from None
    if reply["status"] == "OK":
        return reply["result"]
    raise reply["exception"]


async def _stop_all(qpus):
    tasks = [asyncio.ensure_future(qpu.rpc.actor_execute(function="stop", actor=qpu.future.key, args=[], kwargs={}))
             for qpu in qpus]
    for task in tasks:
        task.add_done_callback(_settled)
    await asyncio.wait(tasks, timeout=STOP_TIMEOUT)


class _NotAnswering(Exception):
    """A QPU's worker, or the scheduler on the way to it, silent for too long."""


async def _answers(allocation, requests):
    """(exception, reply) for each (QPU, request), once all have replied or as soon as one fails.

    The calls are made here, on the client's event loop: the calling thread then wakes
    the loop once per run, not once more for every QPU. A call still waiting when
    another fails is (None, None): a dead QPU is reported at once, not after the busy
    ones finish. An actor whose worker is already gone refuses its call, which fails
    like any other. Meanwhile a timer looks at the QPUs that have not answered yet: one
    that is not answering, or whose worker its scheduler has dropped, fails its call.
    """
    since = time.monotonic()
    loop = asyncio.get_running_loop()
    this = asyncio.current_task()
    tasks = None
    found = {}  # the position of a call that fails without its QPU's answer, and why

    def look():
        for position, (qpu, _) in enumerate(requests):
            if tasks is not None and tasks[position].done():
                continue
            # Silence first: a scheduler drops a worker that has been silent too long.
            why = allocation.not_answering(qpu.index, since)
            status = qpu.future.status
            if why is not None:
                found[position] = _NotAnswering(why)
            elif status not in ("finished", "pending"):
                found[position] = RuntimeError(f"Worker holding Actor was lost.  Status: {status}")
            if found:
                this.cancel()
                return
        timer[0] = loop.call_later(_WATCH, look)

    def answer(position):
        if position in found:
            return found[position], None
        task = tasks[position] if tasks is not None else None
        if task is None or not task.done() or task.cancelled():
            return None, None
        error = task.exception()
        return (error, None) if error is not None else (None, task.result())

    timer = [loop.call_later(_WATCH, look)]
    try:
        if len(requests) == 1:  # nothing to wait for beside it: no task, no waiter, no turns of the loop for them
            try:
                return [(None, await _call(*requests[0]))]
            except Exception as error:
                return [(error, None)]

        tasks = [asyncio.ensure_future(_call(qpu, request)) for qpu, request in requests]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
        finally:
            for task in tasks:
                task.cancel()  # stops only the waiting, not the QPU's work
    except asyncio.CancelledError:
        if not found:
            raise
    finally:
        timer[0].cancel()
    return [answer(position) for position in range(len(requests))]


_families = {}
_registry_lock = threading.Lock()
_atexit_registered = False


def _after_fork_in_child():
    # The parent's families stay the parent's: the child neither runs on them nor releases them.
    global _registry_lock
    _registry_lock = threading.Lock()
    _families.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)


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
    family = Family(family_name, n, n_nodes, cores_per_qpu, t)
    # Ctrl+C stops the start only where it can be undone whole.
    with _interrupts.held():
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
    # However many times Ctrl+C is pressed meanwhile, the family leaves the registry
    # only to be released; until then the release at exit still finds it.
    with _interrupts.held():
        with _registry_lock:
            if _families.get(family.name) is not family or not family.connected:
                raise UnknownFamilyError(f"nalvo family {family.name!r} is not connected")
            del _families[family.name]
        with family._lock:
            family._stop()


def release_all():
    with _interrupts.held():
        with _registry_lock:
            families = list(_families.values())
            _families.clear()
        for family in families:
            family._stop()
