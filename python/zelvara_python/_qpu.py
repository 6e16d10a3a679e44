"""An emulated QPU: a Dask actor on one worker, holding Aer limited to its cores.

Circuits reach it as bytes, OpenQASM 2.0 text or QPY, never as pickled Qiskit
objects, so what travels is plain data whatever Qiskit version either end has.
A request and its reply each travel as one pickled bytes object: Dask walks and
serializes a call's arguments item by item, which costs a short call more than
the call's own work. Qiskit is imported when the actor is made, which is when a
worker that cannot run it says so.
"""

import io
import os
import pickle
import time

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


class Qpu:
    def __init__(self, threads):
        import qiskit  # noqa: F401
        import qiskit_aer  # noqa: F401

        self.threads = threads
        self.simulators = {}
        self.last_metadata = None
        self.runs = 0
        self.run_seconds = 0.0

    def info(self):
        return {"pid": os.getpid(), "threads": self.threads}

    def work_done(self):
        """The calls run so far and the seconds spent running them, unpickling and pickling aside."""
        return {"runs": self.runs, "seconds": self.run_seconds}

    def aer_parallelism(self):
        """What Aer reported for the last circuit run: its thread limit and the threads it used."""
        return self.last_metadata

    def _simulator(self, sim_method):
        from . import _aer

        simulator = self.simulators.get(sim_method)
        if simulator is None:
            simulator = _aer.make_simulator(sim_method, threads=self.threads)
            self.simulators[sim_method] = simulator
        return simulator

    def call(self, request):
        """`run` for a request made by encode_request; its reply for decode_reply."""
        arguments = pickle.loads(request)
        start = time.perf_counter()
        reply = self.run(*arguments)
        self.run_seconds += time.perf_counter() - start
        self.runs += 1
        return pickle.dumps(reply, protocol=pickle.HIGHEST_PROTOCOL)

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
