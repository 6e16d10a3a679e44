import math
import os
import random
import re

import numpy as np
import pytest
import qiskit.qasm2
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from qiskit import ClassicalRegister, QuantumCircuit, QuantumRegister
from qiskit.circuit.library import U1Gate, U2Gate, U3Gate
from qiskit.quantum_info import Operator

from zelvara import Circuit, Param

HEAD = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'
PARSE_ERROR = re.compile(r"QASM parse error at line [1-9][0-9]*: .+", re.S)


def qiskit_loads(text):
    return qiskit.qasm2.loads(text, custom_instructions=qiskit.qasm2.LEGACY_CUSTOM_INSTRUCTIONS)


def unitary_part(qc):
    """The circuit without its measurements (all terminal), and its measurement map."""
    bare = qc.copy_empty_like()
    measures = []
    for inst in qc.data:
        if inst.operation.name == "measure":
            measures.append((qc.find_bit(inst.qubits[0]).index, qc.find_bit(inst.clbits[0]).index))
        else:
            bare.append(inst)
    return bare, measures


# --- the Python face -------------------------------------------------------------------------


def test_to_qasm2_binds_values():
    c = Circuit(2).h(0).rx(1, Param(1)).measure_all()
    with pytest.raises(ValueError) as e:
        c.to_qasm2()
    assert str(e.value) == (
        "wrong number of parameter values: circuit declares 2 free parameter(s) but 0 value(s) were provided"
    )
    text = HEAD + "qreg q[2];\ncreg c[2];\nh q[0];\nrx(0.250000000000) q[1];\nmeasure q -> c;\n"
    assert c.to_qasm2([math.nan, 0.25]) == text  # an unused value may be anything
    assert c.to_qasm2(params=(7, 0.25)) == text
    assert c.to_qasm2(np.array([0.0, 0.25])) == text
    with pytest.raises(ValueError, match="non-finite"):
        c.to_qasm2([0.0, math.inf])
    with pytest.raises(TypeError, match="^argument 'params': "):
        c.to_qasm2("ab")
    with pytest.raises(TypeError, match="^argument 'params': "):
        c.to_qasm2([0.0, "x"])
    assert Circuit(0).to_qasm2(None) == HEAD


def test_from_qasm2_reads_and_refuses():
    c = Circuit.from_qasm2(HEAD + "qreg q[2];\ncreg c[2];\nrx(pi/2) q[0];\nmeasure q[0] -> c[1];\n")
    assert repr(c) == "Circuit(num_qubits=2, num_params=0, gates=2)"
    assert c.num_clbits == 2
    c.h(1)  # a read circuit can be extended
    with pytest.raises(ValueError, match="after it was measured"):
        c.h(0)
    assert Circuit.from_qasm2(source="OPENQASM 2;").num_qubits == 0

    with pytest.raises(ValueError) as e:
        Circuit.from_qasm2("OPENQASM 2.0;\nqreg q[1];\nh q[0];\nfoo q[0];")
    assert str(e.value) == "QASM parse error at line 4: unsupported gate 'foo'"
    with pytest.raises(TypeError) as e:
        Circuit.from_qasm2(HEAD.encode())
    assert str(e.value) == "argument 'source': 'bytes' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError):
        Circuit.from_qasm2()


def test_non_ascii_text():
    c = Circuit.from_qasm2("OPENQASM\u00a02.0;\u3000qreg q[1];\u2028h q[0]; // é\n")
    assert len(c) == 1
    with pytest.raises(ValueError) as e:
        Circuit.from_qasm2("OPENQASM 2.0;\n\nqreg é[1];")
    assert str(e.value) == "QASM parse error at line 3: unexpected character 'é'"


def test_long_runs_of_signs_fail_cleanly():
    # Each of these once recursed per character; the reader must answer, not crash.
    for unit in ["-", "+-", "2^", "-2^", "("]:
        text = HEAD + "qreg q[1];\nrx(" + unit * 2_000_000 + "1) q[0];\n"
        with pytest.raises(ValueError) as e:
            Circuit.from_qasm2(text)
        assert str(e.value) == "QASM parse error at line 4: expression nested too deeply (max 64)"


def test_allocation_failure_raises_memory_error(run_python):
    # A few bytes of text ask for ~100 GB of instructions; under an address-space
    # limit the reader must raise MemoryError and leave the process usable.
    code = """
import resource, zelvara
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
with open('/proc/self/statm') as f:
    size = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), hard))
head = 'OPENQASM 2.0;\\nqreg q[1000000];\\n'
for body in ['h q;\\n' * 1200, 'barrier ' + ','.join(['q'] * 2000) + ';\\n']:
    try:
        zelvara.Circuit.from_qasm2(head + body)
    except MemoryError:
        print('MemoryError')
print(len(zelvara.Circuit.from_qasm2(head + 'h q[0];')))
"""
    proc = run_python(code, timeout=300)
    assert proc.stdout.split() == ["MemoryError", "MemoryError", "1"]


# --- interchange with Qiskit -----------------------------------------------------------------


def random_native(rng, n):
    """A random native circuit over every gate kind, the same circuit built with Qiskit's
    own gates, and its measurement map."""
    ours = Circuit(n)
    ref = QuantumCircuit(n, n + 2)
    measures = []
    angle = lambda: rng.uniform(-2 * math.pi, 2 * math.pi)
    for _ in range(rng.randrange(1, 25)):
        kind = rng.choice(
            ["h", "x", "y", "z", "s", "t", "sdg", "tdg", "rx", "ry", "rz", "cx", "cz", "swap", "rzz", "rxx", "cp",
             "u", "barrier"]
        )
        a, b = rng.sample(range(n), 2)
        if kind in ("h", "x", "y", "z", "s", "t", "sdg", "tdg"):
            getattr(ours, kind)(a)
            getattr(ref, kind)(a)
        elif kind in ("rx", "ry", "rz"):
            th = angle()
            getattr(ours, kind)(a, th)
            getattr(ref, kind)(th, a)
        elif kind in ("cx", "cz", "swap"):
            getattr(ours, kind)(a, b)
            getattr(ref, kind)(a, b)
        elif kind in ("rzz", "rxx", "cp"):
            th = angle()
            getattr(ours, kind)(a, b, th)
            getattr(ref, kind)(th, a, b)
        elif kind == "u":
            t, p, l = angle(), angle(), angle()
            ours.u(a, t, p, l)
            ref.append(U3Gate(t, p, l), [a])
        else:
            qubits = rng.sample(range(n), rng.randrange(1, n + 1))
            ours.barrier(qubits if rng.random() < 0.7 else None)
    ending = rng.randrange(3)
    if ending == 0:
        ours.measure_all()
        measures = [(k, k) for k in range(n)]
    elif ending == 1:
        for q in rng.sample(range(n), rng.randrange(1, n + 1)):
            cbit = rng.randrange(n + 2)
            ours.measure(q, cbit)
            measures.append((q, cbit))
    return ours, ref, measures


@pytest.mark.parametrize("seed", range(40))
def test_our_text_loads_in_qiskit_with_the_same_unitary(seed):
    rng = random.Random(seed)
    ours, ref, measures = random_native(rng, rng.randrange(2, 6))
    loaded = qiskit_loads(ours.to_qasm2())
    bare, got_measures = unitary_part(loaded)
    assert loaded.num_qubits == ours.num_qubits
    assert loaded.num_clbits == ours.num_clbits
    assert got_measures == measures
    ref_bare, _ = unitary_part(ref)
    assert Operator(bare).equiv(Operator(ref_bare))


def test_parameterised_text_loads_in_qiskit():
    ours = Circuit(2).rx(0, Param(0)).rzz(0, 1, Param(1)).u(1, Param(2), 0.5, Param(0))
    values = [0.3, -1.25, 2.5]
    ref = QuantumCircuit(2)
    ref.rx(0.3, 0)
    ref.rzz(-1.25, 0, 1)
    ref.append(U3Gate(2.5, 0.5, 0.3), [1])
    assert Operator(qiskit_loads(ours.to_qasm2(values))).equiv(Operator(ref))


def random_qiskit(rng):
    regs = [QuantumRegister(rng.randrange(1, 3), f"q{i}") for i in range(rng.randrange(1, 4))]
    cregs = [ClassicalRegister(rng.randrange(1, 4), f"m{i}") for i in range(rng.randrange(1, 3))]
    qc = QuantumCircuit(*regs, *cregs)
    n = qc.num_qubits
    angle = lambda: rng.choice([rng.uniform(-7, 7), math.pi / 2, -math.pi / 4, 3 * math.pi / 4, 1e-7, 0.0])
    for _ in range(rng.randrange(0, 30)):
        kind = rng.choice(
            ["h", "x", "y", "z", "s", "t", "sdg", "tdg", "rx", "ry", "rz", "u", "u1", "u2", "u3", "p", "id", "cx", "cz",
             "swap", "rzz", "rxx", "cp", "barrier"]
        )
        a = rng.randrange(n)
        if kind in ("cx", "cz", "swap", "rzz", "rxx", "cp") and n < 2:
            continue
        b = rng.choice([q for q in range(n) if q != a]) if n > 1 else a
        if kind in ("h", "x", "y", "z", "s", "t", "sdg", "tdg", "id"):
            getattr(qc, kind)(a)
        elif kind in ("rx", "ry", "rz", "p"):
            getattr(qc, kind)(angle(), a)
        elif kind == "u":
            qc.u(angle(), angle(), angle(), a)
        elif kind == "u1":
            qc.append(U1Gate(angle()), [a])
        elif kind == "u2":
            qc.append(U2Gate(angle(), angle()), [a])
        elif kind == "u3":
            qc.append(U3Gate(angle(), angle(), angle()), [a])
        elif kind in ("cx", "cz", "swap"):
            getattr(qc, kind)(a, b)
        elif kind in ("rzz", "rxx", "cp"):
            getattr(qc, kind)(angle(), a, b)
        elif rng.random() < 0.5:
            qc.barrier()
        else:
            qc.barrier(rng.sample(range(n), rng.randrange(1, n + 1)))
    if rng.random() < 0.3 and qc.num_clbits >= n:
        qc.measure(range(n), range(n))
    else:
        for q in rng.sample(range(n), rng.randrange(0, n + 1)):
            qc.measure(q, rng.randrange(qc.num_clbits))
    return qc


@pytest.mark.parametrize("seed", range(60))
def test_qiskit_text_reads_with_the_same_unitary(seed):
    qc = random_qiskit(random.Random(1000 + seed))
    text = qiskit.qasm2.dumps(qc)
    ours = Circuit.from_qasm2(text)
    assert ours.num_qubits == qc.num_qubits
    assert ours.num_params == 0
    # Our circuit is seen through our writer, itself checked against Qiskit above.
    back = qiskit_loads(ours.to_qasm2())
    bare, measures = unitary_part(back)
    want_bare, want_measures = unitary_part(qc)
    assert measures == want_measures, text
    assert ours.num_clbits == (max(c for _, c in measures) + 1 if measures else 0)
    assert Operator(bare).equiv(Operator(want_bare)), text


# --- fuzzing the reader ----------------------------------------------------------------------

FUZZ_EXAMPLES = int(os.environ.get("ZELVARA_QASM_FUZZ_EXAMPLES", "1500"))

VOCAB = (
    ["OPENQASM", "2.0", "2", "3.0", ";", "include", '"qelib1.inc"', '"', "qreg", "creg", "q", "r", "c", "[", "]",
     "0", "1", "2", "3", "1000001", "18446744073709551616", "->", "-", ">", "measure", "barrier", "reset", "if",
     "opaque", "gate", "(", ")", ",", "+", "*", "/", "^", "{", "}", "=", "pi", "sin", "cos", "tan", "exp", "ln",
     "sqrt", "PI", "1e", "1e5", ".5", "5.", "1.2.3", "1e999", "0.0", "//", "\n", " ", "\u00a0", "\u2028", "#", "é",
     "id", "U", "CX", "u1", "u2", "u3", "u", "p", "cp", "rzz", "rxx", "swap", "cx", "cz", "rx", "ry", "rz", "h",
     "sdg", "tdg", "foo"]
)
PROGRAM = HEAD + "qreg q[3];\nqreg r[2];\ncreg c[3];\nh q;\ncx q[0],r[1];\nu2(pi/2,-pi) r;\nrzz(2^-1) q[1],q[2];\n"
PROGRAM += "barrier q,r[0];\nmeasure q -> c;\n"


def check_reader(text):
    try:
        c = Circuit.from_qasm2(text)
    except ValueError as e:
        assert PARSE_ERROR.fullmatch(str(e)), repr(str(e))
        event(re.sub(r"'.*'|\d+", "_", str(e).split(": ", 1)[1])[:40])
        return
    event("read")
    # Whatever reads, writes; and the written text reads back to the same shape and
    # is a fixed point of reading and writing.
    first = c.to_qasm2()
    again = Circuit.from_qasm2(first)
    assert (again.num_qubits, again.num_clbits, len(again)) == (c.num_qubits, c.num_clbits, len(c))
    second = again.to_qasm2()
    assert Circuit.from_qasm2(second).to_qasm2() == second


fuzz = settings(max_examples=FUZZ_EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck), database=None)


@fuzz
@given(st.text(max_size=200))
def test_fuzz_any_text(text):
    check_reader(text)
    check_reader("OPENQASM 2.0;" + text)


@fuzz
@given(st.lists(st.sampled_from(VOCAB), max_size=60), st.sampled_from(["", " ", "\n"]))
def test_fuzz_token_soup(words, sep):
    check_reader(HEAD + "qreg q[2];\ncreg c[2];\n" + sep.join(words))
    check_reader(sep.join(words))


@fuzz
@given(st.lists(st.tuples(st.integers(0, len(PROGRAM)), st.integers(0, 3), st.sampled_from(VOCAB)), max_size=3))
def test_fuzz_mutated_program(edits):
    text = PROGRAM
    for at, cut, insert in edits:
        at = min(at, len(text))
        text = text[:at] + insert + text[at + cut :]
    check_reader(text)


GATES = {"h": (0, 1), "x": (0, 1), "sdg": (0, 1), "id": (0, 1), "rx": (1, 1), "rz": (1, 1), "U": (3, 1), "u": (3, 1),
         "u3": (3, 1), "u2": (2, 1), "u1": (1, 1), "p": (1, 1), "cx": (0, 2), "CX": (0, 2), "cz": (0, 2),
         "swap": (0, 2), "rzz": (1, 2), "rxx": (1, 2), "cp": (1, 2), "foo": (0, 1)}
REGS = ["q", "r", "c", "d"]
operands = st.tuples(st.sampled_from(REGS), st.one_of(st.none(), st.integers(0, 3))).map(
    lambda t: t[0] if t[1] is None else f"{t[0]}[{t[1]}]"
)
expressions = st.recursive(
    st.sampled_from(["pi", "0", "1", "2", "0.5", "1e-3", "3.", ".25", "1e400"])
    | st.floats(-1e3, 1e3, allow_nan=False).map(repr),
    lambda inner: st.one_of(
        st.tuples(inner, st.sampled_from("+-*/^"), inner).map("".join),
        inner.map(lambda e: f"({e})"),
        inner.map(lambda e: f"-{e}"),
        st.tuples(st.sampled_from(["sin", "cos", "tan", "exp", "ln", "sqrt"]), inner).map(lambda t: f"{t[0]}({t[1]})"),
    ),
    max_leaves=6,
)


def rarely(draw):
    return draw(st.integers(0, 19)) == 19


def operand(draw, regs):
    """A register or one of its elements, now and then an undeclared or out-of-range one."""
    if not regs or rarely(draw):
        name, size = draw(st.sampled_from(REGS)), 3
    else:
        name, size = draw(st.sampled_from(regs))
    if draw(st.booleans()):
        return name
    return f"{name}[{draw(st.integers(0, size - 1)) if not rarely(draw) else size}]"


@st.composite
def programs(draw):
    """Mostly well-formed programs, so that reading gets past the grammar."""
    lines = [HEAD]
    names = ["q"] + draw(st.permutations(REGS[1:]))[: draw(st.integers(0, len(REGS) - 1))]
    if rarely(draw):
        names.append(draw(st.sampled_from(REGS)))  # declared twice
    qregs, cregs = [], []
    for name in names:
        quantum = name == "q" or draw(st.booleans())
        size = 0 if rarely(draw) else draw(st.integers(1, 3))
        (qregs if quantum else cregs).append((name, max(size, 1)))
        lines.append(f"{'qreg' if quantum else 'creg'} {name}[{size}];")
    for _ in range(draw(st.integers(0, 12))):
        statement = draw(st.sampled_from(["gate"] * 4 + ["measure", "barrier", "include"]))
        if statement == "gate":
            name = draw(st.sampled_from(sorted(GATES)))
            num_params, num_args = GATES[name]
            if rarely(draw):
                num_params, num_args = draw(st.integers(0, 4)), draw(st.integers(1, 3))
            params = draw(st.lists(expressions, min_size=num_params, max_size=num_params))
            args = [operand(draw, qregs) for _ in range(num_args)]
            open_close = f"({','.join(params)})" if params or draw(st.booleans()) else ""
            lines.append(f"{name}{open_close} {','.join(args)};")
        elif statement == "measure":
            lines.append(f"measure {operand(draw, qregs)} -> {operand(draw, cregs)};")
        elif statement == "barrier":
            args = [operand(draw, qregs) for _ in range(draw(st.integers(1, 3)))]
            lines.append(f"barrier {','.join(args)};")
        else:
            lines.append('include "qelib1.inc";')
    return draw(st.sampled_from(["\n", " ", "\n\n"])).join(lines)


@fuzz
@given(programs())
def test_fuzz_generated_programs(text):
    check_reader(text)


def test_benchmark_smoke(run_python):
    # Keeps bench/qasm2_bench.py working; its figures are read by hand, never checked.
    bench = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "qasm2_bench.py")
    code = f"import runpy, sys; sys.argv = ['qasm2_bench', '--sizes', '300', '--repeat', '1']; " \
           f"runpy.run_path({os.path.abspath(bench)!r}, run_name='__main__')"
    rows = [line.split() for line in run_python(code).stdout.splitlines()]
    assert [row[:2] for row in rows if row and row[0] == "300"] == [["300", "read"], ["300", "write"]]
