import inspect
import math
import sys
import threading

import numpy as np
import pytest

import zelvara
from zelvara import Circuit, Param

MEASURED = "gate acts on qubit {} after it was measured; Zelvara circuits use terminal measurement (contract C-4)"


def test_fresh_circuit():
    c = Circuit(3)
    assert repr(c) == "Circuit(num_qubits=3, num_params=0, gates=0)"
    assert len(c) == 0 and not c
    assert (c.num_qubits, c.num_params, c.num_clbits) == (3, 0, 0)
    assert Circuit(0).num_qubits == 0
    assert Circuit(2**64 - 1).num_qubits == 2**64 - 1


def test_builder_chains_and_returns_self():
    c = Circuit(2)
    assert c.h(0) is c
    assert c.cx(0, 1) is c
    assert len(c) == 2
    chained = Circuit(3).h(0).x(1).y(2).z(0).s(1).t(2).sdg(0).tdg(1)
    chained.rx(0, 0.1).ry(1, 0.2).rz(2, 0.3).u(0, 0.1, 0.2, 0.3)
    chained.cx(0, 1).cz(1, 2).swap(0, 2).rzz(0, 1, 0.4).rxx(1, 2, 0.5).cp(0, 2, 0.6)
    chained.barrier().measure(0, 0).measure_all()
    assert len(chained) == 21
    assert chained.num_clbits == 3


def test_param_references_grow_num_params():
    c = Circuit(2).rx(0, Param(1))
    assert repr(c) == "Circuit(num_qubits=2, num_params=2, gates=1)"
    c.u(1, Param(0), 0.5, Param(4))
    assert c.num_params == 5


@pytest.mark.parametrize(
    "build, exc, message",
    [
        (lambda c: c.cx(0, 0), ValueError, "two-qubit gate requires distinct qubits, got (0, 0)"),
        (lambda c: c.cx(2, 2), ValueError, "qubit index 2 out of range for circuit with 2 qubits"),
        (lambda c: c.rx(5, math.nan), ValueError, "qubit index 5 out of range for circuit with 2 qubits"),
        (lambda c: c.rx(0, math.nan), ValueError, "gate parameter resolved to a non-finite value (NaN or infinity)"),
        (lambda c: c.rz(0, -math.inf), ValueError, "gate parameter resolved to a non-finite value (NaN or infinity)"),
        (lambda c: c.rx(0, "a"), TypeError, "argument 'theta': angle must be a number or zelvara.Param"),
        (lambda c: c.u(0, 1, None, 2), TypeError, "argument 'phi': angle must be a number or zelvara.Param"),
        (lambda c: c.h(1.0), TypeError, "argument 'qubit': "),
        (lambda c: c.cx(0, "1"), TypeError, "argument 'target': "),
        (lambda c: c.barrier("01"), TypeError, "argument 'qubits': "),
        (lambda c: c.barrier(5), TypeError, "argument 'qubits': 'int' object cannot be converted to 'Sequence'"),
        (lambda c: c.barrier([0, "x"]), TypeError, "argument 'qubits': "),
        (lambda c: c.barrier([0, 3]), ValueError, "qubit index 3 out of range for circuit with 2 qubits"),
        (lambda c: c.h(), TypeError, "missing 1 required positional argument: 'qubit'"),
        (lambda c: c.h(0, 1), TypeError, "takes 1 positional argument but 2 were given"),
        (lambda c: c.h(0, qubit=0), TypeError, "got multiple values for argument 'qubit'"),
        (lambda c: c.h(q=0), TypeError, "got an unexpected keyword argument 'q'"),
    ],
)
def test_refused_gates_leave_circuit_unchanged(build, exc, message):
    c = Circuit(2).h(1)
    with pytest.raises(exc) as info:
        build(c)
    assert message in str(info.value)
    assert len(c) == 1 and c.num_params == 0


@pytest.mark.parametrize("value", [-1, 2**64])
def test_out_of_range_integers_raise_overflow_without_prefix(value):
    with pytest.raises(OverflowError) as info:
        Circuit(2).h(value)
    assert "argument" not in str(info.value)
    with pytest.raises(OverflowError):
        Circuit(value)


def test_numbers_accepted_as_angles():
    class Angle:
        def __float__(self):
            return 0.5

    c = Circuit(1).rx(0, 1).rx(0, True).rx(0, np.float32(0.25)).rx(0, Angle())
    assert len(c) == 4
    assert Circuit(np.int64(2)).h(np.uint8(1)).num_qubits == 2


def test_terminal_measurement():
    c = Circuit(2).measure(0, 5)
    assert c.num_clbits == 6
    with pytest.raises(ValueError, match="^" + MEASURED.format(0).replace("(", r"\(").replace(")", r"\)") + "$"):
        c.h(0)
    c.h(1).measure(0, 1).barrier([0])
    after_all = Circuit(2).measure_all()
    with pytest.raises(ValueError) as info:
        after_all.h(7)
    assert str(info.value) == MEASURED.format(7)
    after_all.barrier().measure(0, 0).measure_all()


def test_barrier_forms():
    c = Circuit(3).barrier().barrier(None).barrier([]).barrier((1, 0)).barrier(range(3)).barrier(np.array([2]))
    assert len(c) == 6


class Sized:
    """One item, read by index, and a __len__ that fails in the way given."""

    def __init__(self, item, length):
        self.item, self.length = item, length

    def __getitem__(self, index):
        if index:
            raise IndexError(index)
        return self.item

    def __len__(self):
        return self.length()


class LengthLost(LookupError):
    pass


def lost():
    raise LengthLost("no length today")


def interrupted():
    raise KeyboardInterrupt


def exits():
    sys.exit(7)


SEQUENCE_ARGUMENTS = [
    ("params", lambda s: zelvara.statevector(Circuit(1).rx(0, Param(0)), s), 0.5),
    ("linear", lambda s: zelvara.Qubo(1, linear=s), (0, 1.0)),
    ("qubits", lambda s: Circuit(1).barrier(s), 0),
    ("params", lambda s: Circuit(1).rx(0, Param(0)).to_qasm2(s), 0.5),
]


# Every sequence argument reads its length the same way.
@pytest.mark.parametrize("name, convert, item", SEQUENCE_ARGUMENTS)
@pytest.mark.parametrize(
    "length, raised",
    [
        (lost, LengthLost),
        (interrupted, KeyboardInterrupt),
        (exits, SystemExit),
        (lambda: -1, TypeError),
        (lambda: 10**30, TypeError),
        (lambda: "1", TypeError),
    ],
)
def test_a_failing_length_ends_the_conversion_with_its_own_error(name, convert, item, length, raised):
    with pytest.raises(raised) as info:
        convert(Sized(item, length))
    assert type(info.value) is raised
    if raised is TypeError:
        assert str(info.value) == f"argument '{name}': 'Sized' object cannot be converted to 'Sequence'"
    elif raised is SystemExit:
        assert info.value.code == 7
    convert(Sized(item, lambda: 1))
    convert(Sized(item, lambda: 10**12))  # the length only sizes the first allocation


def test_large_classical_bit_and_param_index_overflow_is_internal_fault():
    c = Circuit(1).measure(0, 2**64 - 2)
    assert c.num_clbits == 2**64 - 1
    with pytest.raises(BaseException) as info:
        Circuit(1).rx(0, Param(2**64 - 1))
    assert not isinstance(info.value, Exception)
    assert "overflow" in str(info.value)
    fault = Circuit(1).measure(0, 2**64 - 1)
    with pytest.raises(BaseException) as info:
        fault.num_clbits
    assert not isinstance(info.value, Exception)


def test_text_signatures():
    assert str(inspect.signature(Circuit)) == "(num_qubits)"
    assert str(inspect.signature(Circuit.rzz)) == "(self, /, q0, q1, theta)"
    assert str(inspect.signature(Circuit.barrier)) == "(self, /, qubits=None)"
    assert str(inspect.signature(Circuit.cx)) == "(self, /, control, target)"
    assert str(inspect.signature(Param)) == "(index)"
    assert Circuit.u.__doc__.strip().endswith("u3(theta, phi, lam).")


def test_circuit_has_no_instance_dict_and_identity_equality():
    c = Circuit(1)
    with pytest.raises(AttributeError):
        c.extra = 1
    assert c == c and c != Circuit(1)
    hash(c)


def test_param():
    p = Param(7)
    assert repr(p) == "Param(7)" and p.index == 7
    assert Param(3) == Param(3) and not (Param(3) != Param(3))
    assert Param(3) != Param(4)
    assert not (Param(3) == 3) and Param(3) != 3
    with pytest.raises(TypeError):
        Param(1) < Param(2)
    with pytest.raises(TypeError):
        hash(Param(1))
    with pytest.raises(AttributeError):
        p.index = 2
    with pytest.raises(OverflowError):
        Param(-1)
    assert Param(2**64 - 1).index == 2**64 - 1


def test_conversion_reentering_the_circuit_is_refused():
    c = Circuit(2)

    class Sneaky:
        def __index__(self):
            c.h(0)
            return 1

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.h(Sneaky())
    assert len(c) == 0

    class Reader:
        def __index__(self):
            return len(c)

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.h(Reader())
