import inspect
import math
import os
import random
import stat

import numpy as np
import pyqir
import pytest
from qiskit import QuantumCircuit
from qiskit.quantum_info import Operator

from zelvara import Circuit, Param

QIS = "__quantum__qis__"
RT = "__quantum__rt__"

# Each gate as (zelvara builder, Qiskit builder); the Qiskit circuit is the
# reference the QIR calls must implement, up to a global phase.
ONE = ["h", "x", "y", "z", "s", "t", "sdg", "tdg"]
ROT = ["rx", "ry", "rz"]
TWO = ["cx", "cz", "swap"]
TWO_ROT = ["rzz", "rxx", "cp"]


def random_program(rng):
    n = rng.randint(1, 4)
    ops = []
    for _ in range(rng.randint(0, 25)):
        kind = rng.choice(ONE + ROT + ["u", "barrier"] + (TWO + TWO_ROT if n > 1 else []))
        a, b = rng.sample(range(n), 2) if n > 1 else (0, 0)
        angles = [rng.uniform(-4, 4) for _ in range(3)]
        ops.append((kind, a, b, angles))
    measure = rng.choice(["all", "some", "none"])
    measured = [(q, rng.randrange(2 * n + 1)) for q in range(n) if rng.random() < 0.6] if measure == "some" else []
    return n, ops, measure, measured


def build(program):
    n, ops, measure, measured = program
    c = Circuit(n)
    ref = QuantumCircuit(n)
    for kind, a, b, (t, p, l) in ops:
        if kind in ONE:
            getattr(c, kind)(a)
            getattr(ref, kind)(a)
        elif kind in ROT:
            getattr(c, kind)(a, t)
            getattr(ref, kind)(t, a)
        elif kind == "u":
            c.u(a, t, p, l)
            ref.u(t, p, l, a)
        elif kind == "barrier":
            c.barrier([a])
        elif kind in TWO:
            getattr(c, kind)(a, b)
            getattr(ref, kind)(a, b)
        else:
            getattr(c, kind)(a, b, t)
            getattr(ref, kind)(t, a, b)
    if measure == "all":
        c.measure_all()
    for q, bit in measured:
        c.measure(q, bit)
    return c, ref


def read_back(bitcode):
    module = pyqir.Module.from_bitcode(pyqir.Context(), bitcode)
    entries = [f for f in module.functions if pyqir.is_entry_point(f)]
    assert len(entries) == 1
    return module, entries[0]


def calls_of(main):
    out = []
    for block in main.basic_blocks:
        for ins in block.instructions:
            if isinstance(ins, pyqir.Call):
                args = []
                for a in ins.args:
                    if isinstance(a, pyqir.FloatConstant):
                        args.append(a.value)
                    elif isinstance(a, pyqir.IntConstant):
                        args.append(a.value)
                    else:
                        args.append(pyqir.ptr_id(a))
                out.append((ins.callee.name, tuple(args)))
    return out


QISKIT_OF_QIS = {
    "h__body": "h", "x__body": "x", "y__body": "y", "z__body": "z", "s__body": "s", "t__body": "t",
    "s__adj": "sdg", "t__adj": "tdg", "rx__body": "rx", "ry__body": "ry", "rz__body": "rz",
    "cnot__body": "cx", "cz__body": "cz",
}


def replay(n, gate_calls):
    qc = QuantumCircuit(n)
    for name, args in gate_calls:
        getattr(qc, QISKIT_OF_QIS[name[len(QIS):]])(*args)
    return qc


@pytest.mark.parametrize("seed", range(12))
def test_pyqir_reads_back_what_the_circuit_asked_for(seed):
    program = random_program(random.Random(seed))
    circuit, reference = build(program)
    module, main = read_back(circuit.to_qir_bitcode())

    assert main.name == "main"
    attrs = main.attributes.func
    assert attrs["qir_profiles"].string_value == "base_profile"
    assert "output_labeling_schema" in attrs
    assert pyqir.required_num_qubits(main) == circuit.num_qubits
    assert pyqir.required_num_results(main) == circuit.num_clbits
    assert (pyqir.qir_major_version(module), pyqir.qir_minor_version(module)) == (1, 0)
    assert not pyqir.dynamic_qubit_management(module) and not pyqir.dynamic_result_management(module)

    calls = calls_of(main)
    gates = [c for c in calls if c[0] != QIS + "mz__body" and not c[0].startswith(RT)]
    tail = calls[len(gates):]
    assert all(c[0] != QIS + "mz__body" and not c[0].startswith(RT) for c in gates)

    # The gate calls implement the circuit; rotations take (angle, qubit), as in Qiskit.
    assert Operator(replay(circuit.num_qubits, gates)).equiv(Operator(reference))

    # Measurements last, one per classical bit in bit order, then their records.
    n, _, measure, measured = program
    bits = {i: i for i in range(n)} if measure == "all" else {}
    for q, bit in measured:
        bits[bit] = q
    expected_tail = []
    if bits:
        expected_tail += [(QIS + "mz__body", (bits[b], b)) for b in sorted(bits)]
        expected_tail.append((RT + "array_record_output", (len(bits), 0)))
        expected_tail += [(RT + "result_record_output", (b, 0)) for b in sorted(bits)]
    assert tail == expected_tail


def test_module_text_and_bitcode_agree():
    c = Circuit(2).h(0).cx(0, 1).measure_all()
    text = c.to_qir()
    assert isinstance(text, str)
    assert text.startswith("; ModuleID = 'zelvara'\n")
    assert "  call void @__quantum__qis__cnot__body(%Qubit* null, %Qubit* inttoptr (i64 1 to %Qubit*))\n" in text
    bitcode = c.to_qir_bitcode()
    assert isinstance(bitcode, bytes) and bitcode.startswith(b"BC\xc0\xde")
    parsed = pyqir.Module.from_ir(pyqir.Context(), text)
    assert str(parsed) == str(read_back(bitcode)[0])


def test_bound_values_reach_the_angles():
    c = Circuit(2).rx(0, Param(1)).u(1, 0.25, Param(0), -0.0)
    for params in ([0.5, math.pi / 2], (0.5, math.pi / 2), np.array([0.5, math.pi / 2])):
        _, main = read_back(c.to_qir_bitcode(params))
        angles = [args[0] for _, args in calls_of(main)]
        assert angles == [math.pi / 2, -0.0, 0.25, 0.5]
        assert math.copysign(1, angles[1]) == -1
    assert "double 0x3FF921FB54442D18" in c.to_qir(params=[0.5, math.pi / 2])


@pytest.mark.parametrize("method", ["to_qir", "to_qir_bitcode"])
@pytest.mark.parametrize(
    "params, exc, message",
    [
        (None, ValueError,
         "wrong number of parameter values: circuit declares 2 free parameter(s) but 0 value(s) were provided"),
        ([1.0, 2.0, 3.0], ValueError,
         "wrong number of parameter values: circuit declares 2 free parameter(s) but 3 value(s) were provided"),
        ([math.nan, 1.0], ValueError, "gate parameter resolved to a non-finite value (NaN or infinity)"),
        ("ab", TypeError, "argument 'params': "),
        ([1.0, "x"], TypeError, "argument 'params': "),
    ],
)
def test_refused_values(method, params, exc, message):
    c = Circuit(1).rx(0, Param(1)).ry(0, Param(0))
    with pytest.raises(exc) as info:
        getattr(c, method)(params)
    assert str(info.value).startswith(message)


@pytest.fixture
def fake_path(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))

    def install(body):
        tool = tmp_path / "llvm-as"
        tool.write_text("#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n")
        tool.chmod(tool.stat().st_mode | stat.S_IXUSR)

    return install


def test_missing_assembler(fake_path):
    with pytest.raises(ValueError) as info:
        Circuit(1).h(0).to_qir_bitcode()
    assert str(info.value) == "QIR bitcode export requires 'llvm-as', but it was not found on PATH"


def test_failing_assembler(fake_path):
    fake_path("cat >/dev/null\necho '  error: bad' >&2\nexit 1")
    with pytest.raises(ValueError) as info:
        Circuit(1).h(0).to_qir_bitcode()
    assert str(info.value) == (
        "QIR bitcode export failed while running 'llvm-as': non-zero exit status exit status: 1: error: bad"
    )


def test_assembler_that_stops_reading_does_not_kill_the_interpreter(fake_path):
    fake_path("exec 0<&-\nexit 1")
    c = Circuit(1)
    for _ in range(20000):
        c.h(0)
    with pytest.raises(ValueError, match="failed to write QIR to stdin: Broken pipe$"):
        c.to_qir_bitcode()
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


def test_signatures_and_documentation():
    assert str(inspect.signature(Circuit.to_qir)) == "(self, /, params=None)"
    assert str(inspect.signature(Circuit.to_qir_bitcode)) == "(self, /, params=None)"
    assert "rzz, rxx and u3 are decomposed" in Circuit.to_qir.__doc__
    assert "llvm-as" in Circuit.to_qir_bitcode.__doc__


def test_reading_during_exclusive_use_is_refused():
    c = Circuit(2)

    class Reader:
        def __index__(self):
            c.to_qir_bitcode()
            return 0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.h(Reader())
    assert len(c) == 0
