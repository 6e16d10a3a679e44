"""An emulated QPU: a Dask actor on one worker, and the simulator process (_simulator) that runs Aer for it.

Circuits reach it as bytes, OpenQASM 2.0 text or QPY, never as pickled Qiskit
objects, so what travels is plain data whatever Qiskit version either end has.
A request and its reply each travel as one pickled bytes object: Dask walks and
serializes a call's arguments item by item, which costs a short call more than
the call's own work. The worker hands them on unread. The simulator imports
Qiskit when the actor is made, which is when a worker that cannot run it says so.
"""

import asyncio
import io
import os
import pickle
import socket
import subprocess
import sys
import weakref

QASM = "qasm"
QPY = "qpy"


def encode_circuit(circuit):
    if isinstance(circuit, str):
        return (QASM, circuit.encode("utf-8"))
    import qiskit.qpy

    buffer = io.BytesIO()
    qiskit.qpy.dump(circuit, buffer)
    return (QPY, buffer.getvalue())


def decode_circuit(payload):
    from . import _aer

    kind, data = payload
    if kind == QASM:
        return _aer.load_circuit(data.decode("utf-8"))
    if kind == QPY:
        import qiskit.qpy

        (circuit,) = qiskit.qpy.load(io.BytesIO(data))
        return circuit
    raise ValueError(f"unknown circuit encoding {kind!r}")


def encode_request(sim_method, shots, payloads, seeds):
    return pickle.dumps((sim_method, shots, payloads, seeds), protocol=pickle.HIGHEST_PROTOCOL)


def decode_reply(data):
    return pickle.loads(data)


def qualified_name(cls):
    module = cls.__module__
    return cls.__qualname__ if module == "builtins" else f"{module}.{cls.__qualname__}"


SIMULATOR_EXIT_WAIT = 2.0  # seconds for a simulator whose socket closed to be seen to exit
HEADER = 8  # bytes of a frame's length, before its bytes, between a QPU and its simulator


def frame(data):
    return len(data).to_bytes(HEADER, "big") + data


class SimulatorLost(RuntimeError):
    """The QPU's simulator process ended; the text says how."""


class StartFailed(RuntimeError):
    """The QPU's simulator could not start; the text is its own error."""


def _end_simulator(loop, writer, process):
    if process.poll() is None:
        process.kill()
    process.wait()
    if not loop.is_closed():
        loop.call_soon_threadsafe(writer.close)


class Qpu:
    def __init__(self, threads):
        from distributed import get_worker

        self.threads = threads
        self.last_metadata = None
        self.runs = 0
        self.run_seconds = 0.0
        self._lost = None  # how the simulator ended, once it has
        loop = get_worker().loop.asyncio_loop
        # Started from the event loop's thread, which lives as long as the worker: the kernel ends
        # the simulator with the thread that started it.
        asyncio.run_coroutine_threadsafe(self._start(), loop).result()
        # Dropped with the family (a worker of an existing scheduler outlives it), it takes its simulator along.
        weakref.finalize(self, _end_simulator, loop, self._writer, self.process)

    async def _start(self):
        ours, theirs = socket.socketpair()
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), root) if p)
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-P", "-m", "zelvara_python._simulator", str(theirs.fileno()), str(os.getpid()),
                 str(self.threads)], stdin=subprocess.DEVNULL, pass_fds=[theirs.fileno()], env=env)
        except BaseException:
            ours.close()
            raise
        finally:
            theirs.close()
        self._lock = asyncio.Lock()
        try:
            self._reader, self._writer = await asyncio.open_connection(sock=ours)
            try:
                message = await self._receive()
            except (OSError, EOFError, asyncio.IncompleteReadError):
                raise StartFailed(await self._ended()) from None
            if message[0] == "failed":
                raise StartFailed(message[1])
        except BaseException:
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait()
            writer = getattr(self, "_writer", None)
            if writer is not None:
                writer.close()
            else:
                ours.close()
            raise
        self.simulator_pid = message[1]

    async def _receive(self):
        size = int.from_bytes(await self._reader.readexactly(HEADER), "big")
        return pickle.loads(await self._reader.readexactly(size))

    async def _ended(self):
        """How the simulator ended, once it has (its socket is closed)."""
        from ._allocation import exit_text

        deadline = asyncio.get_running_loop().time() + SIMULATOR_EXIT_WAIT
        while self.process.poll() is None and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.01)
        returncode = self.process.poll()
        how = "closed its connection" if returncode is None else exit_text(returncode)
        return f"its simulator process {self.process.pid} {how}"

    def info(self):
        return {"pid": os.getpid(), "threads": self.threads, "simulator": self.simulator_pid}

    def work_done(self):
        """The calls run so far and the seconds spent running them, unpickling and pickling aside."""
        return {"runs": self.runs, "seconds": self.run_seconds}

    def aer_parallelism(self):
        """What Aer reported for the last circuit run: its thread limit and the threads it used."""
        return self.last_metadata

    async def call(self, request):
        """The simulator's reply (for decode_reply) to a request made by encode_request; one call at a time."""
        async with self._lock:
            if self._lost is None:
                try:
                    self._writer.write(frame(request))
                    await self._writer.drain()
                    reply, seconds, self.last_metadata = await self._receive()
                except (OSError, EOFError, asyncio.IncompleteReadError):
                    self._lost = await self._ended()
            if self._lost is not None:
                raise SimulatorLost(self._lost)
        self.runs += 1
        self.run_seconds += seconds
        return reply

    async def stop(self):
        """Ends the simulation of an abandoned call at once; the QPU runs nothing more."""
        if self.process.poll() is None:
            self.process.kill()
