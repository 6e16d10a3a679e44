import _thread
import inspect
import math
import re
import sys
import threading
import time

import numpy as np
import pytest

import zelvara
from zelvara import Circuit, Param, run_quantum_circuit

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
NATIVE_QISKIT = (
    "the native 'zelvara' backend cannot execute a Qiskit QuantumCircuit; pass a zelvara.Circuit or an "
    'OpenQASM 2.0 string, or use backend="aer"'
)
UNKNOWN_LOCAL_AER = "unknown local backend 'AER'; expected \"aer\" or \"zelvara\""


def fusion_refused(backend, infrastructure):
    return (
        f'fusion=True applies only to the native backend="zelvara"; backend "{backend}" on infrastructure '
        f'"{infrastructure}" cannot fuse gates. Omit fusion, or pass fusion=False for a gate-by-gate run.'
    )


def bell():
    return Circuit(2).h(0).cx(0, 1).measure_all()


def spread(n=4):
    c = Circuit(n)
    for q in range(n):
        c.h(q)
    return c.measure_all()


def native(qc, shots=100, **kwargs):
    return run_quantum_circuit(qc, shots, "local", backend="zelvara", **kwargs)


@pytest.mark.parametrize("name", ["seed\x00x", "seed\x00", "\x00seed", "shots\x00"])
def test_a_keyword_with_a_nul_is_not_the_parameter_it_starts_with(name):
    with pytest.raises(TypeError) as info:
        native(bell(), 10, **{name: 1})
    assert str(info.value) == f"run_quantum_circuit() got an unexpected keyword argument '{name}'"
    with pytest.raises(TypeError, match="unexpected keyword argument 'fusion\x00'"):
        zelvara.statevector(Circuit(1), **{"fusion\x00": True})


@pytest.mark.parametrize(
    "infrastructure, backend, message",
    [
        ("lo\x00cal", "aer", "unknown infrastructure 'lo\x00cal'; expected \"local\", \"nalvo\" or \"vorq\""),
        ("local", "ae\x00r", "unknown local backend 'ae\x00r'; expected \"aer\" or \"zelvara\""),
        ("local", "\x00", "unknown local backend '\x00'; expected \"aer\" or \"zelvara\""),
    ],
)
def test_messages_carry_the_whole_caller_text(infrastructure, backend, message):
    with pytest.raises(ValueError) as info:
        run_quantum_circuit(bell(), 10, infrastructure, backend=backend)
    assert str(info.value) == message


def test_signature():
    assert str(inspect.signature(run_quantum_circuit)) == (
        "(qc, shots, infrastructure, n_qpus=1, nodes=1, cores_per_qpu=2, sim_method='automatic', "
        "noise_model=None, backend='aer', seed=None, fusion=None)"
    )


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((bell(), 0, "local"), {"n_qpus": 0}, ValueError, "shots must be >= 1, got 0"),
        ((bell(), 10, "local"), {"n_qpus": 0}, ValueError, "n_qpus must be >= 1, got 0"),
        ((bell(), 10, "nalvo"), {"nodes": 0, "cores_per_qpu": 0}, ValueError,
         "nodes must be >= 1 for the 'nalvo' infrastructure, got 0"),
        ((bell(), 10, "nalvo"), {"cores_per_qpu": 0}, ValueError,
         "cores_per_qpu must be >= 1 for the 'nalvo' infrastructure, got 0"),
        # Only the exact label "nalvo" checks the allocation; others fail later as unknown.
        ((bell(), 10, "Nalvo"), {"nodes": 0}, ValueError,
         "unknown infrastructure 'Nalvo'; expected \"local\", \"nalvo\" or \"vorq\""),
        ((bell(), 10, "Local"), {}, ValueError,
         "unknown infrastructure 'Local'; expected \"local\", \"nalvo\" or \"vorq\""),
        ((bell(), 10, ""), {"backend": "zelvara"}, ValueError,
         "unknown infrastructure ''; expected \"local\", \"nalvo\" or \"vorq\""),
        ((None, 10, "local"), {"backend": "statevector"}, ValueError, NATIVE_QISKIT),
        ((object(), 10, "nalvo"), {"backend": "zelvara"}, ValueError, NATIVE_QISKIT),
        ((object(), 10, "vorq"), {}, ValueError,
         "the 'vorq' infrastructure cannot serialise a Qiskit QuantumCircuit; pass a zelvara.Circuit or an "
         "OpenQASM 2.0 string"),
        ((bell(), 10, "vorq"), {"seed": 1}, ValueError,
         "seed is not supported for the 'vorq' infrastructure (real quantum hardware)"),
        ((bell(), 10, "vorq"), {}, ValueError,
         "the 'vorq' infrastructure is not available: this build of zelvara has no support for real QPUs"),
        ((bell(), 10, "vorq"), {"fusion": True}, ValueError, fusion_refused("aer", "vorq")),
        ((bell(), 10, "local"), {"backend": "aer", "fusion": True}, ValueError, fusion_refused("aer", "local")),
        ((bell(), 10, "local"), {"backend": "AER", "fusion": True}, ValueError, fusion_refused("AER", "local")),
        ((bell(), 10, "nalvo"), {"backend": "zelvara", "fusion": True}, ValueError,
         fusion_refused("zelvara", "nalvo")),
        ((bell(), 10, "local"), {"backend": "AER"}, ValueError, UNKNOWN_LOCAL_AER),
        ((bell(), 10, "local"), {"backend": "Zelvara"}, ValueError,
         "unknown local backend 'Zelvara'; expected \"aer\" or \"zelvara\""),
        ((bell(), 10, "local"), {"backend": "zelvara", "noise_model": object()}, ValueError,
         "the native 'zelvara' backend is a noiseless statevector simulator and does not accept a noise_model; "
         'use backend="aer"'),
    ],
)
def test_refused_requests(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        run_quantum_circuit(*args, **kwargs)
    assert str(info.value) == message


def test_unbound_parameters_are_refused():
    with pytest.raises(ValueError) as info:
        native(Circuit(1).rx(0, Param(0)).measure_all())
    assert str(info.value) == (
        "circuit has unbound parameters and cannot be executed directly: wrong number of parameter values: "
        "circuit declares 1 free parameter(s) but 0 value(s) were provided. Bind values first via "
        "to_qasm2(params) or use zelvara.train"
    )


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"shots": -1}, OverflowError, None),
        ({"shots": 2**32}, OverflowError, None),
        ({"n_qpus": None}, TypeError, "argument 'n_qpus': "),
        ({"nodes": 1.5}, TypeError, "argument 'nodes': "),
        ({"infrastructure": None}, TypeError, "argument 'infrastructure': "),
        ({"sim_method": None}, TypeError, "argument 'sim_method': "),
        ({"backend": None}, TypeError, "argument 'backend': "),
        ({"seed": 2**64}, OverflowError, None),
        ({"seed": "1"}, TypeError, "argument 'seed': "),
        ({"fusion": 1}, TypeError, "argument 'fusion': "),
        ({"unknown": 1}, TypeError, None),
    ],
)
def test_argument_conversion(kwargs, exc, message):
    full = {"qc": bell(), "shots": 10, "infrastructure": "local", "backend": "zelvara"}
    full.update(kwargs)
    with pytest.raises(exc) as info:
        run_quantum_circuit(**full)
    if message:
        assert str(info.value).startswith(message)
    elif exc is OverflowError:
        assert not str(info.value).startswith("argument")


def test_conversion_runs_in_parameter_order_before_any_check():
    # shots 0 would be refused, but the later argument fails to convert first.
    with pytest.raises(TypeError, match="argument 'seed'"):
        run_quantum_circuit(bell(), 0, "local", seed="x")
    with pytest.raises(TypeError):
        run_quantum_circuit(bell(), 10)
    with pytest.raises(TypeError):
        run_quantum_circuit(bell(), 10, "local", 1, 1, 2, "automatic", None, "zelvara", None, None, 1)


def test_single_qpu_counts_are_one_dict_in_a_list_and_reproducible_from_the_seed():
    first = native(spread(), shots=500, seed=11)
    assert isinstance(first.counts, list) and len(first.counts) == 1
    counts = first.counts[0]
    assert sum(counts.values()) == 500
    assert all(isinstance(k, str) and len(k) == 4 and set(k) <= {"0", "1"} for k in counts)
    assert all(type(v) is int for v in counts.values())
    assert len(counts) > 8  # sixteen equally likely outcomes
    assert first.seed == 11
    assert native(spread(), shots=500, seed=11).counts == first.counts
    assert native(spread(), shots=500, seed=12).counts != first.counts


def test_unseeded_runs_report_the_seed_that_reproduces_them():
    first = native(spread(), shots=300)
    assert isinstance(first.seed, int)
    again = native(spread(), shots=300, seed=first.seed)
    assert again.counts == first.counts


@pytest.mark.parametrize("n_qpus, shots", [(3, 1000), (4, 7), (5, 2)])
def test_several_qpus_merge_into_one_dict(n_qpus, shots):
    result = native(spread(3), shots=shots, n_qpus=n_qpus, seed=3)
    assert isinstance(result.counts, dict)
    assert sum(result.counts.values()) == shots
    assert result.id.startswith(f"run_{n_qpus}_local_")
    assert native(spread(3), shots=shots, n_qpus=n_qpus, seed=3).counts == result.counts


@pytest.mark.parametrize(
    "build, expected",
    [
        # Most significant bit first: qubit 0 is the right-most character.
        (lambda: Circuit(3).x(0).measure_all(), {"001": 64}),
        (lambda: Circuit(3).x(2).measure_all(), {"100": 64}),
        # Keys have one character per classical bit when the circuit measures.
        (lambda: Circuit(3).x(1).measure(1, 0).measure(0, 1), {"01": 64}),
        # Without measurements the key has one character per qubit.
        (lambda: Circuit(3).x(1), {"010": 64}),
        (lambda: Circuit(0), {"0": 64}),
    ],
)
def test_counts_keys(build, expected):
    assert native(build(), shots=64, seed=1).counts == [expected]


def test_openqasm_text_runs_and_a_bad_text_is_a_native_circuit_error():
    text = 'OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg c[2];\nx q[1];\nmeasure q -> c;\n'
    assert native(text, shots=20, seed=1).counts == [{"10": 20}]
    with pytest.raises(zelvara.NativeCircuitError) as info:
        native("OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n")
    assert isinstance(info.value, zelvara.BackendError)
    assert str(info.value).startswith("native backend could not parse OpenQASM 2.0: ")


@pytest.mark.parametrize("n_qpus", [1, 2])
@pytest.mark.parametrize("width", [31, 70])
def test_too_many_qubits_fail_in_the_simulator(width, n_qpus):
    # The qubit limit is named even when the measured bits would not fit an outcome either.
    with pytest.raises(zelvara.NativeCircuitError) as info:
        native(Circuit(width).h(0).measure_all(), shots=2, n_qpus=n_qpus)
    assert str(info.value) == (f"native statevector simulation failed: circuit requests {width} qubits but the "
                               "statevector backend supports at most 30 (a statevector needs 2^n complex amplitudes)")


def fusion_circuit():
    c = Circuit(4)
    for layer in range(3):
        for q in range(4):
            c.rx(q, 0.3 + 0.7 * q + layer).rz(q, 0.2 * q - layer)
        for q in range(3):
            c.cx(q, q + 1)
    return c.h(0).cp(0, 3, 0.9).rzz(1, 2, 0.4)


def test_fusion_settings_agree_on_the_native_backend():
    # Fusion reorders the arithmetic, so amplitudes agree to rounding, and the
    # counts of one seed agree outcome by outcome within sampling noise.
    fused_state = zelvara.statevector(fusion_circuit(), fusion=True)
    plain_state = zelvara.statevector(fusion_circuit(), fusion=False)
    np.testing.assert_allclose(fused_state, plain_state, rtol=0, atol=1e-12)

    shots = 4000
    fused = native(fusion_circuit().measure_all(), shots=shots, seed=9, fusion=True).counts[0]
    plain = native(fusion_circuit().measure_all(), shots=shots, seed=9, fusion=False).counts[0]
    assert sum(fused.values()) == sum(plain.values()) == shots
    probabilities = np.abs(plain_state) ** 2
    assert set(fused) | set(plain) <= {format(i, "04b") for i, p in enumerate(probabilities) if p > 0}
    for index, p in enumerate(probabilities):
        key = format(index, "04b")
        # Six standard deviations of the difference of two such binomial counts.
        bound = 6 * math.sqrt(2 * shots * p * (1 - p)) + 1
        assert abs(fused.get(key, 0) - plain.get(key, 0)) <= bound, key


def test_result_manifest():
    result = run_quantum_circuit(bell(), 10, "local", backend="statevector", seed=0)
    assert re.fullmatch("run_1_local_" + UUID, result.id)
    assert len(result.id) == 12 + 36
    assert (result.seed, result.backend, result.infrastructure) == (0, "statevector", "local")
    assert repr(result) == f'RunResult(id="{result.id}", seed=Some(0), backend="statevector", infrastructure="local")'
    assert native(bell(), seed=0).id != result.id


def test_ctrl_c_during_a_run_surfaces_as_keyboard_interrupt():
    # The interrupt is sent once the main thread is inside run_quantum_circuit,
    # so it is the run's own signal check that raises it; the run lasts seconds,
    # far longer than the helper thread takes to send it.
    c = Circuit(22)
    for layer in range(40):
        for q in range(22):
            c.rx(q, 0.1 * q + layer)
        for q in range(21):
            c.cx(q, q + 1)
    c.measure_all()
    main = threading.get_ident()
    entered = threading.Event()
    events = []

    def profile(frame, event, arg):
        if arg is run_quantum_circuit and event in ("c_call", "c_return", "c_exception"):
            events.append(event)
            if event == "c_call":
                entered.set()

    def interrupt_inside_the_run():
        entered.wait()
        if not events:
            return  # the call never began
        # Once the hook has returned, the main thread is in the call itself.
        while sys._current_frames()[main].f_code is profile.__code__:
            time.sleep(0.001)
        _thread.interrupt_main()

    helper = threading.Thread(target=interrupt_inside_the_run)
    helper.start()
    sys.setprofile(profile)
    try:
        with pytest.raises(KeyboardInterrupt):
            native(c, shots=10, seed=1, fusion=False)
    finally:
        sys.setprofile(None)
        entered.set()
        helper.join()
    assert events == ["c_call", "c_exception"]


def test_run_records_in_the_log(run_python, tmp_path):
    log = tmp_path / "run.log"
    code = f"""
import zelvara
zelvara.init_logger(level="info", file={str(log)!r})
c = zelvara.Circuit(1).x(0).measure_all()
r = zelvara.run_quantum_circuit(c, 5, "local", backend="zelvara", seed=42)
print(r.id)
try:
    zelvara.run_quantum_circuit("not qasm", 5, "local", backend="zelvara", seed=1)
except zelvara.NativeCircuitError:
    pass
"""
    run_id = run_python(code).stdout.strip()
    text = log.read_text()
    assert (
        f"run {run_id} starting: infrastructure=local, backend=zelvara, n_qpus=1, shots=5, seed=Some(42)" in text
    )
    assert re.search(re.escape(f"run {run_id} completed: duration=") + r"[0-9.]+(s|ms|µs|ns)", text)
    # The failed run logs its start and the backend's error, but no completion.
    assert text.count("completed") == 1
    assert text.count("starting") == 2

