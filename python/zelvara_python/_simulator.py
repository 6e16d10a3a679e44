"""A QPU's simulator: a process of its own beside the QPU's worker, running Aer for it.

Aer holds the interpreter lock for the whole of a simulation. Run in the worker,
it would keep the worker from answering its scheduler and its caller meanwhile,
so that a long circuit looked like a hung worker, and an abandoned one could not
be stopped. Started by the QPU (_qpu) with
`python -P -m zelvara_python._simulator FD PARENT THREADS`; it speaks over the
socket FD in frames (a length, then the bytes): a request as encode_request made
it, answered by (reply, seconds spent running it, Aer's last metadata). It ends
with the worker that started it, however that ends.
"""

import ctypes
import os
import pickle
import signal
import socket
import sys
import time

from ._qpu import HEADER, decode_circuit, frame, qualified_name

_PR_SET_PDEATHSIG = 1


def kill_with_parent():
    """Has the kernel kill this process when the thread that started it ends; False where it cannot."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return False
    return prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0) == 0


class Simulator:
    """Aer limited to a QPU's cores, running the requests of its calls."""

    def __init__(self, threads):
        import qiskit  # noqa: F401
        import qiskit_aer  # noqa: F401

        self.threads = threads
        self.simulators = {}
        self.last_metadata = None

    def _simulator(self, sim_method):
        from . import _aer

        simulator = self.simulators.get(sim_method)
        if simulator is None:
            simulator = _aer.make_simulator(sim_method, threads=self.threads)
            self.simulators[sim_method] = simulator
        return simulator

    def call(self, request):
        """`run` for a request made by encode_request: its reply for decode_reply, and the seconds it ran."""
        arguments = pickle.loads(request)
        start = time.perf_counter()
        reply = self.run(*arguments)
        seconds = time.perf_counter() - start
        return pickle.dumps(reply, protocol=pickle.HIGHEST_PROTOCOL), seconds

    def run(self, sim_method, shots, circuits, seeds):
        """Counts per circuit, or the first failure as plain data naming its position.

        The circuits are prepared together and each is run with its own seed; a failure
        is told at the position where running them one after the other would meet it.
        """
        from . import _aer

        def note(result):
            self.last_metadata = {
                "max_parallel_threads": simulator.options.max_parallel_threads,
                "parallel_state_update": result.results[0].metadata.get("parallel_state_update"),
            }

        def failed(position, exc):
            return {"ok": False, "position": position, "type": qualified_name(type(exc)), "message": str(exc)}

        if not circuits:
            return {"ok": True, "counts": []}
        try:
            simulator = self._simulator(sim_method)
        except Exception as exc:
            return failed(0, exc)
        decoded, failure = [], None
        for position, payload in enumerate(circuits):
            try:
                decoded.append(decode_circuit(payload))
            except Exception as exc:
                failure = (position, exc)
                break
        try:
            prepared = _aer.prepare(simulator, decoded)
        except Exception:
            prepared = []
            for position, circuit in enumerate(decoded):
                try:
                    prepared.extend(_aer.prepare(simulator, [circuit]))
                except Exception as exc:
                    failure = (position, exc)
                    break
        counts = []
        for position, job in enumerate(prepared):
            try:
                counts.extend(_aer.run_prepared(simulator, [job], shots, seed=seeds[position], on_result=note))
            except Exception as exc:
                return failed(position, exc)
        if failure is not None:
            return failed(*failure)
        return {"ok": True, "counts": counts}


def _read_frame(stream):
    header = stream.read(HEADER)
    if len(header) < HEADER:
        return None
    size = int.from_bytes(header, "big")
    data = stream.read(size)
    return data if len(data) == size else None


def _send(sock, message):
    sock.sendall(frame(pickle.dumps(message, protocol=pickle.HIGHEST_PROTOCOL)))


def main():
    # The worker owns this process: Ctrl+C in a terminal is the worker's to handle, and ends this with it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    fd, parent, threads = (int(arg) for arg in sys.argv[1:4])
    # A simulation holds the interpreter lock for its whole run: no thread of this
    # process could act on its worker's end before the simulation's.
    if kill_with_parent() and os.getppid() != parent:  # the worker ended before the kernel was asked
        return 0
    sock = socket.socket(fileno=fd)
    try:
        simulator = Simulator(threads)
    except BaseException as exc:  # noqa: BLE001  (told to the worker, whose start fails with it)
        _send(sock, ("failed", f"{qualified_name(type(exc))}: {exc}"))
        return 1
    _send(sock, ("ready", os.getpid()))
    stream = sock.makefile("rb")
    # Where its parent's end cannot kill it, the end of the socket does, between two calls.
    while (request := _read_frame(stream)) is not None:
        reply, seconds = simulator.call(request)
        _send(sock, (reply, seconds, simulator.last_metadata))
    return 0


if __name__ == "__main__":
    sys.exit(main())
