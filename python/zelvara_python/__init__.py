"""Companion package of zelvara: runs circuits on Qiskit Aer.

Two infrastructures are offered. "local" runs Aer in this interpreter; its
handle is the text "local". "nalvo" emulates a cluster allocation on Dask:
connecting raises a family of QPUs under a family name, each a Dask actor running
Aer on a worker of its own (from ZELVARA_NALVO_SCHEDULER's scheduler, a
dask-jobqueue batch cluster named by ZELVARA_NALVO_JOBQUEUE, or by default worker
processes on this machine); circuits sent to that name are spread over the QPUs;
disconnecting the family releases them.

    handle = connect_to_infrastructure("local")
    counts = run_qcs(handle, id="run_1", qcs=[qasm_text], shots=100)

    family = connect_to_infrastructure("nalvo", n=2, t="01:00:00", n_nodes=1,
                                       family_name="run_2", cores_per_qpu=1)
    counts = run_qcs("nalvo", family_id="run_2", qcs=circuits, shots=100, seed=7)
    disconnect_from_infrastructure("nalvo", family=family)

Counts come back as one dict from bitstring to count per circuit, in the order
of `qcs`. A bitstring holds every classical bit, most significant first, with the
registers joined; a circuit that measures nothing is run as a copy that measures
every qubit. A seed makes a call reproducible: on "local" it seeds the Aer job,
on "nalvo" circuit p of the call draws from seed + p. Qiskit is imported on
first use.

    qc = plain_circuit(qc)

gives a Qiskit library class instance (RealAmplitudes, ZZFeatureMap, ...) as a
plain QuantumCircuit with the same gates and parameters, which a training binds
far more cheaply than the class; anything else comes back as itself.
"""

from . import _aer, _nalvo
from ._aer import AER_BACKEND, CircuitExecutionError
from ._nalvo import Family, QpuWorkerError, UnknownFamilyError
from ._plain import plain_circuit

__all__ = [
    "connect_to_infrastructure",
    "run_qcs",
    "disconnect_from_infrastructure",
    "plain_circuit",
    "Family",
    "CircuitExecutionError",
    "QpuWorkerError",
    "UnknownFamilyError",
]

LOCAL = "local"
NALVO = "nalvo"
DEFAULT_SIM_METHOD = "automatic"


def _unknown_infrastructure(infrastructure):
    if not isinstance(infrastructure, str):
        return TypeError(f"infrastructure must be a str, got {type(infrastructure).__name__}")
    return ValueError(f"unknown infrastructure {infrastructure!r}: expected {LOCAL!r} or {NALVO!r}")


def _keywords(call, options, required, optional=()):
    unexpected = [name for name in options if name not in required and name not in optional]
    if unexpected:
        raise TypeError(f"{call} got unexpected keyword argument(s): {', '.join(map(repr, unexpected))}")
    missing = [name for name in required if name not in options]
    if missing:
        raise TypeError(f"{call} missing keyword argument(s): {', '.join(map(repr, missing))}")


def _check_shots(shots):
    return _nalvo.positive_int("shots", shots)


def _check_seed(seed):
    if seed is None:
        return None
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise TypeError(f"seed must be an int, got {type(seed).__name__}")
    if not 0 <= seed < (1 << 64):
        raise ValueError(f"seed must be between 0 and 2**64 - 1, got {seed}")
    return seed


def connect_to_infrastructure(infrastructure, /, **options):
    """Connects to an infrastructure and returns its handle.

    "local" takes no options and returns the handle "local". "nalvo" takes
    n (QPUs), t (time limit "HH:MM:SS"), n_nodes, family_name and cores_per_qpu,
    starts the QPUs and returns their Family once every one is ready.
    """
    if infrastructure == LOCAL:
        _keywords("connect_to_infrastructure('local')", options, ())
        return LOCAL
    if infrastructure == NALVO:
        _keywords("connect_to_infrastructure('nalvo')", options,
                  ("n", "t", "n_nodes", "family_name", "cores_per_qpu"))
        return _nalvo.connect(**options)
    raise _unknown_infrastructure(infrastructure)


def run_qcs(infrastructure, /, **options):
    """Runs circuits and returns one counts dict per circuit, in order.

    On "local" (the handle): qcs, shots, and optionally id, backend,
    sim_method, max_parallel_experiments, noise_model and seed. On "nalvo":
    family_id, qcs, shots, and optionally backend, sim_method and seed.
    Circuits are qiskit QuantumCircuits or OpenQASM 2.0 text.
    """
    if infrastructure == LOCAL:
        _keywords("run_qcs('local')", options, ("qcs", "shots"),
                  ("id", "backend", "sim_method", "max_parallel_experiments", "noise_model", "seed"))
        return _run_local(**options)
    if infrastructure == NALVO:
        _keywords("run_qcs('nalvo')", options, ("family_id", "qcs", "shots"),
                  ("backend", "sim_method", "seed"))
        return _run_nalvo(**options)
    raise _unknown_infrastructure(infrastructure)


def disconnect_from_infrastructure(infrastructure, /, **options):
    """Releases what connecting took: on "nalvo", stops and reaps the family's QPUs."""
    if infrastructure == LOCAL:
        _keywords("disconnect_from_infrastructure('local')", options, ())
        return None
    if infrastructure == NALVO:
        _keywords("disconnect_from_infrastructure('nalvo')", options, ("family",))
        _nalvo.disconnect(options["family"])
        return None
    raise _unknown_infrastructure(infrastructure)


def _run_local(qcs, shots, id=None, backend=AER_BACKEND, sim_method=DEFAULT_SIM_METHOD,
               max_parallel_experiments=None, noise_model=None, seed=None):
    if id is not None and not isinstance(id, str):
        raise TypeError(f"id must be a str, got {type(id).__name__}")
    _aer.check_backend(backend)
    _aer.check_sim_method(sim_method)
    _aer.check_circuits(qcs)
    _check_shots(shots)
    seed = _check_seed(seed)
    options = {}
    if max_parallel_experiments is not None:
        options["max_parallel_experiments"] = _nalvo.positive_int(
            "max_parallel_experiments", max_parallel_experiments)
    if not qcs:
        return []
    run = "" if id is None else f" of run {id!r}"
    circuits = []
    for position, circuit in enumerate(qcs):
        try:
            circuits.append(_aer.load_circuit(circuit))
        except Exception as exc:
            exc.add_note(f"while reading qcs[{position}]{run}")
            raise
    try:
        simulator = _aer.make_simulator(sim_method, noise_model)
        shared = sim_method if noise_model is None else None
        return _aer.run(simulator, circuits, shots, seed=seed, translator_key=shared, **options)
    except Exception as exc:
        exc.add_note(f"while running the circuits{run} on {AER_BACKEND}")
        raise


def _run_nalvo(family_id, qcs, shots, backend=AER_BACKEND, sim_method=DEFAULT_SIM_METHOD, seed=None):
    family = _nalvo.lookup(family_id)
    _aer.check_backend(backend)
    _aer.check_sim_method(sim_method)
    _check_shots(shots)
    seed = _check_seed(seed)
    return family.run(qcs, shots, sim_method, seed)
