"""An emulated QPU: a worker process that runs Aer on the circuits its family sends.

Started by the nalvo family with `python -P -m zelvara_python._worker`; it speaks
frames on standard input and output and exits at end of input, on a stop request,
or when its allocation's time limit runs out.
"""

import argparse
import base64
import io
import os
import signal
import sys

from zelvara_python import _aer, _wire


def _load(spec):
    if "qasm" in spec:
        return _aer.load_circuit(spec["qasm"])
    import qiskit.qpy

    (circuit,) = qiskit.qpy.load(io.BytesIO(base64.b64decode(spec["qpy"])))
    return circuit


class _Qpu:
    def __init__(self, threads):
        self.threads = threads
        self.simulators = {}

    def simulator(self, sim_method):
        sim = self.simulators.get(sim_method)
        if sim is None:
            sim = _aer.make_simulator(sim_method, threads=self.threads)
            self.simulators[sim_method] = sim
        return sim

    def run(self, request):
        sim = self.simulator(request["sim_method"])
        seeds = request.get("seeds")
        counts = []
        for position, spec in enumerate(request["circuits"]):
            try:
                seed = None if seeds is None else seeds[position]
                counts.extend(_aer.run(sim, [_load(spec)], request["shots"], seed=seed))
            except Exception as exc:
                return {
                    "req": request["req"],
                    "ok": False,
                    "position": position,
                    "type": _qualified_name(type(exc)),
                    "message": str(exc),
                }
        return {"req": request["req"], "ok": True, "counts": counts}


def _qualified_name(cls):
    module = cls.__module__
    return cls.__qualname__ if module == "builtins" else f"{module}.{cls.__qualname__}"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zelvara_python._worker")
    parser.add_argument("--threads", type=int, required=True)
    parser.add_argument("--time-limit", type=int, required=True)
    args = parser.parse_args(argv)

    # The family owns this process: Ctrl+C in the terminal is the parent's to handle.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # Frames own the real standard output; anything else printed goes to standard error.
    out_fd = os.dup(1)
    os.dup2(2, 1)
    reader = _wire.FrameReader(0)

    def send(message):
        _wire.write_all(out_fd, _wire.encode(message))

    try:
        import qiskit  # noqa: F401
        import qiskit_aer  # noqa: F401
    except Exception as exc:
        send({"ready": False, "message": f"{_qualified_name(type(exc))}: {exc}"})
        return 1
    # From now on the QPU is up; it ends at its time limit, busy or not, as a batch
    # scheduler would end its job.
    signal.alarm(args.time_limit)
    send({"ready": True, "pid": os.getpid()})

    qpu = _Qpu(args.threads)
    while True:
        request = reader.read()
        if request is None or request.get("op") == "stop":
            return 0
        if request.get("op") == "run":
            send(qpu.run(request))
        else:
            send({"req": request.get("req"), "ok": False, "position": None, "type": "ValueError",
                  "message": f"unknown request {request.get('op')!r}"})


if __name__ == "__main__":
    sys.exit(main())
