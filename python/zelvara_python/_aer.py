"""Running circuits on Qiskit Aer: shared by the local path and the QPU workers.

Qiskit is imported here only, inside the functions, so that importing the
package stays cheap.
"""

import importlib
import os
import sys
import threading
import weakref

from . import _interrupts

AER_BACKEND = "AerSimulator"
# Aer runs these although its target does not list them.
_ALWAYS_RUNNABLE = frozenset({"barrier", "measure"})


def _import(name):
    """The module, imported whole: Ctrl+C waits for the end of its first import,
    which it would otherwise leave half done for the rest of the process."""
    module = sys.modules.get(name)
    if module is None or getattr(getattr(module, "__spec__", None), "_initializing", False):
        with _interrupts.held():
            module = importlib.import_module(name)
    return module


class CircuitExecutionError(RuntimeError):
    """Aer ran a request but reported a circuit of it as failed."""


_AER_DISTRIBUTIONS = ("qiskit", "qiskit_aer")


def require_aer():
    """Imports Qiskit and Aer; when either is not installed, says so and how to get it."""
    try:
        _import("qiskit")
        _import("qiskit_aer")
    except ModuleNotFoundError as exc:
        if exc.name is None or exc.name.partition(".")[0] not in _AER_DISTRIBUTIONS:
            raise
        raise ModuleNotFoundError(
            f"running circuits on Qiskit Aer needs the packages qiskit and qiskit-aer ({exc}): install them "
            f'with pip install ".[aer]" from zelvara\'s source tree (or pip install qiskit qiskit-aer), or pass '
            f'backend="zelvara" to run native circuits and OpenQASM text on the native simulator',
            name=exc.name,
        ) from exc


def check_backend(backend):
    if not isinstance(backend, str):
        raise TypeError(f"backend must be a str, got {type(backend).__name__}")
    if backend != AER_BACKEND:
        raise ValueError(f"unknown backend {backend!r}: only {AER_BACKEND!r} is available")


def check_sim_method(sim_method):
    if not isinstance(sim_method, str):
        raise TypeError(f"sim_method must be a str, got {type(sim_method).__name__}")


def is_quantum_circuit(circuit):
    # A QuantumCircuit exists only once its caller has imported Qiskit.
    qiskit = sys.modules.get("qiskit")
    return qiskit is not None and isinstance(circuit, qiskit.QuantumCircuit)


def check_circuits(qcs):
    if isinstance(qcs, str) or not isinstance(qcs, (list, tuple)):
        raise TypeError(f"qcs must be a list of circuits, got {type(qcs).__name__}")
    for position, circuit in enumerate(qcs):
        if not isinstance(circuit, str) and not is_quantum_circuit(circuit):
            raise TypeError(
                f"qcs[{position}]: expected an OpenQASM 2.0 str or a qiskit QuantumCircuit, "
                f"got {type(circuit).__name__}"
            )


def load_circuit(circuit):
    """A QuantumCircuit as given, or one read from OpenQASM 2.0 text."""
    if not isinstance(circuit, str):
        return circuit
    require_aer()
    qasm2 = _import("qiskit.qasm2")
    return qasm2.loads(circuit, include_path=_include_path(), custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


def _include_path():
    # Qiskit's default, ".", is resolved through the working directory and fails outright when that was
    # deleted, though most texts include only qelib1.inc, which the reader has built in.
    try:
        return (os.getcwd(),)
    except FileNotFoundError:
        return ()


def make_simulator(sim_method, noise_model=None, threads=None):
    require_aer()
    options = {"method": sim_method}
    if noise_model is not None:
        options["noise_model"] = noise_model
    if threads is not None:
        options["max_parallel_threads"] = threads
    return _import("qiskit_aer").AerSimulator(**options)


class _Translator:
    """What Aer runs as it is, and a pass manager for the rest, made once.

    qiskit.transpile builds its pass manager anew on every call, asking the
    simulator for a fresh target many times over, which costs far more than
    translating the circuits themselves.
    """

    def __init__(self, simulator):
        self.target = simulator.target
        self.supported = frozenset(self.target.operation_names) | _ALWAYS_RUNNABLE
        self._pass_manager = None
        self._lock = threading.Lock()

    def knows(self, circuit):
        return all(inst.operation.name in self.supported for inst in circuit.data)

    def translate(self, circuits):
        # A pass manager keeps the state of its run on itself.
        with self._lock:
            if self._pass_manager is None:
                transpiler = _import("qiskit.transpiler")
                self._pass_manager = transpiler.generate_preset_pass_manager(optimization_level=0, target=self.target)
            # In this process: a pool forked from here would inherit Aer's and zelvara's threads mid-flight.
            return self._pass_manager.run(circuits, num_processes=1)


_translators = weakref.WeakKeyDictionary()
_shared_translators = {}
_translators_lock = threading.Lock()


def _translator(simulator, key):
    """The simulator's translator, or with a key the one shared by the simulators of that key:
    simulators of one method and no noise model have the same target."""
    translators, key = (_translators, simulator) if key is None else (_shared_translators, key)
    with _translators_lock:
        translator = translators.get(key)
    if translator is None:
        made = _Translator(simulator)
        with _translators_lock:
            translator = translators.setdefault(key, made)
    return translator


def runnable(simulator, circuits, translator_key=None):
    """The circuits to hand Aer, in order: each itself when Aer knows every instruction,
    otherwise its translation; the translations are made together."""
    translator = _translator(simulator, translator_key)
    jobs = list(circuits)
    pending = [index for index, circuit in enumerate(jobs) if not translator.knows(circuit)]
    # transpile refuses a circuit wider than the simulator, in words its users know.
    wide = next((rank for rank, index in enumerate(pending)
                 if len(jobs[index].qubits) > translator.target.num_qubits), len(pending))
    together = pending[:wide]
    if together:
        for index, translated in zip(together, translator.translate([jobs[index] for index in together])):
            jobs[index] = translated
    if wide < len(pending):
        qiskit = _import("qiskit")
        for index in pending[wide:]:
            jobs[index] = qiskit.transpile(jobs[index], simulator, optimization_level=0)
    return jobs


def _measures(circuit):
    for inst in circuit.data:
        if inst.operation.name == "measure":
            return True
        if any(_measures(block) for block in getattr(inst.operation, "blocks", ())):
            return True
    return False


def measured(circuit):
    """The circuit to run and the classical bits its keys are made of, as (circuit, first, width).

    A circuit that measures nothing is run as a copy that measures every qubit into
    new bits, and its keys hold only those bits, one per qubit; the caller's object is
    never changed.
    """
    if _measures(circuit):
        return circuit, 0, circuit.num_clbits
    copy = circuit.measure_all(inplace=False)
    return copy, circuit.num_clbits, circuit.num_qubits


def circuit_seeds(seed, count):
    """The seeds of the circuits of one call: the call's seed plus the circuit's position, wrapping."""
    return [None] * count if seed is None else [(seed + position) % (1 << 64) for position in range(count)]


def aer_seed(seed):
    """Aer takes a signed 64-bit seed; the top half of the unsigned range maps onto the negatives."""
    return seed - (1 << 64) if seed >= (1 << 63) else seed


def prepare(simulator, circuits, translator_key=None):
    """The circuits as Aer will run them, each as (job, first, width) for `run_prepared`."""
    measuring = [measured(circuit) for circuit in circuits]
    jobs = runnable(simulator, [circuit for circuit, _, _ in measuring], translator_key)
    return [(job, first, width) for job, (_, first, width) in zip(jobs, measuring)]


def run_prepared(simulator, prepared, shots, seed=None, on_result=None, **options):
    """Runs prepared circuits in one Aer job on the calling thread; returns one counts dict
    per circuit, in order.

    Keys are plain bitstrings, most significant bit first, with every classical bit
    of the circuit (registers joined, no spaces), or one character per qubit for a
    circuit that measures nothing: the keys the native simulator writes. `on_result`,
    when given, sees Aer's whole result first.
    """
    if seed is not None:
        options["seed_simulator"] = aer_seed(seed)
    circuits = [job for job, _, _ in prepared]
    # The function that Aer's job runs on its own thread (unchanged since Aer 0.15), run here.
    # Aer holds the interpreter lock while it simulates, so a caller waiting for that thread
    # would see Ctrl+C no sooner; handing the job over and waking up again costs a short
    # circuit a good part of its run; and a KeyboardInterrupt raised while Aer's executor
    # starts its thread leaves the thread unknown to the executor, which the interpreter's
    # exit then waits for in vain.
    result = simulator._execute_circuits_job(circuits, None, {"shots": shots, **options})
    if on_result is not None:
        on_result(result)
    return [_counts(result, index, first, width) for index, (_, first, width) in enumerate(prepared)]


def run(simulator, circuits, shots, seed=None, on_result=None, translator_key=None, **options):
    """Prepares the circuits and runs them in one Aer job (see run_prepared)."""
    return run_prepared(simulator, prepare(simulator, circuits, translator_key), shots, seed=seed,
                        on_result=on_result, **options)


def _counts(result, index, first, width):
    experiment = result.results[index]
    if not experiment.success:
        raise CircuitExecutionError(f"Aer failed to run circuit {index}: {experiment.status}")
    # Aer writes no counts for a circuit of no qubits; the caller sees an empty dict.
    if not hasattr(experiment.data, "counts"):
        return {}
    mask = (1 << width) - 1
    counts = {}
    # Aer's raw keys are the whole classical memory as one hexadecimal number.
    for key, value in experiment.data.counts.items():
        bits = format((int(key, 16) >> first) & mask, f"0{width}b")
        counts[bits] = counts.get(bits, 0) + int(value)
    return counts
