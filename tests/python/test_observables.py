import gc
import inspect
import weakref

import numpy as np
import pytest

import zelvara
from zelvara import CachedCost, Ising, Qubo

PREFIX = "invalid observable: "


def test_qubo_and_ising_basics():
    q = Qubo(3)
    assert repr(q) == "Qubo(num_vars=3)"
    assert q.num_vars == 3
    assert Qubo(num_vars=2, scale=-1.0, linear=[(0, 1.0)], quadratic=((1, 0, 2.0),), constant=0.5).num_vars == 2
    assert Qubo(2, linear=None, quadratic=None).num_vars == 2
    i = Ising(2, fields=[(0, 1.0)], couplings=[(0, 1, -0.5), (1, 1, 2.0)])
    assert repr(i) == "Ising(num_vars=2)"
    assert i.num_vars == 2
    m = Qubo.from_matrix([(1, 2), (3, 4)])
    assert isinstance(m, Qubo) and repr(m) == "Qubo(num_vars=2)"
    assert Qubo.from_matrix(np.array([[1.0, 2.0], [3.0, 4.0]]), scale=-1.0).num_vars == 2
    # NumPy scalars pass the integer and float conversions.
    assert Qubo(np.uint8(2), linear=[(np.int64(1), np.float32(0.5))]).num_vars == 2
    with pytest.raises(AttributeError):
        q.num_vars = 4


def test_text_signatures_and_docs():
    assert str(inspect.signature(Qubo)) == "(num_vars, linear=None, quadratic=None, constant=0.0, scale=1.0)"
    assert str(inspect.signature(Ising)) == "(num_vars, fields=None, couplings=None, constant=0.0, scale=1.0)"
    assert str(inspect.signature(Qubo.from_matrix)) == "(matrix, scale=1.0)"
    assert str(inspect.signature(CachedCost)) == "(cost_fn)"
    assert Qubo.num_vars.__doc__ == "Number of variables the observable is defined over."
    assert Ising.num_vars.__doc__ == "Number of variables the observable is defined over."
    for cls in (Qubo, Ising, CachedCost):
        assert cls.__module__ == "zelvara"
        assert cls.__doc__.strip()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_identity_equality_and_default_hash():
    a, b = Qubo(2), Qubo(2)
    assert a == a and a != b
    assert {a: 1}[a] == 1
    c = CachedCost(len)
    assert c != CachedCost(len) and hash(c) == hash(c)


@pytest.mark.parametrize(
    "build, exc, message",
    [
        # Term elements must be tuples of the right length.
        (lambda: Qubo(2, linear=[[0, 1.0]]), TypeError, "argument 'linear': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: Qubo(2, linear=[(0, 1.0, 2.0)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (lambda: Qubo(2, quadratic=[(0, 1)]), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (lambda: Ising(2, fields=[(0,)]), ValueError, "expected tuple of length 2, but got tuple of length 1"),
        (lambda: Ising(2, couplings=[[0, 1, 1.0]]), TypeError,
         "argument 'couplings': 'list' object cannot be converted to 'PyTuple'"),
        # Lists themselves: a sequence that is not a str.
        (lambda: Qubo(2, linear="01"), TypeError, "argument 'linear': 'str' object cannot be converted to 'Sequence'"),
        (lambda: Ising(2, fields=iter([(0, 1.0)])), TypeError,
         "argument 'fields': 'list_iterator' object cannot be converted to 'Sequence'"),
        # Items are converted first to last: j is reported before the coefficient.
        (lambda: Qubo(2, quadratic=[(0, "b", "c")]), TypeError,
         "argument 'quadratic': 'str' object cannot be interpreted as an integer"),
        (lambda: Qubo(2, linear=[(0, "x")]), TypeError, "argument 'linear': must be real number, not str"),
        (lambda: Qubo(2, linear=[(0.5, 1.0)]), TypeError,
         "argument 'linear': 'float' object cannot be interpreted as an integer"),
        # None is a default only for the lists.
        (lambda: Qubo(2, constant=None), TypeError, "argument 'constant': must be real number, not NoneType"),
        (lambda: Ising(2, scale=None), TypeError, "argument 'scale': must be real number, not NoneType"),
        # Every argument is converted before anything is validated, in signature order.
        (lambda: Qubo(0, quadratic=[(1, 1, 1.0)], scale="x"), TypeError,
         "argument 'scale': must be real number, not str"),
        (lambda: Qubo(2, linear=[[0, 1.0]], scale="x"), TypeError,
         "argument 'linear': 'list' object cannot be converted to 'PyTuple'"),
        (lambda: Qubo(), TypeError, "Qubo() missing 1 required positional argument: 'num_vars'"),
        (lambda: Ising(1, None, None, 0.0, 1.0, 2), TypeError,
         "Ising() takes from 1 to 5 positional arguments but 6 were given"),
        (lambda: Qubo.from_matrix(), TypeError, "Qubo.from_matrix() missing 1 required positional argument: 'matrix'"),
        (lambda: Qubo.from_matrix(None), TypeError,
         "argument 'matrix': 'NoneType' object cannot be converted to 'Sequence'"),
        (lambda: Qubo.from_matrix(["12", "34"]), TypeError,
         "argument 'matrix': 'str' object cannot be converted to 'Sequence'"),
        (lambda: Qubo.from_matrix([[1, 2], [3, 4]], scale=None), TypeError,
         "argument 'scale': must be real number, not NoneType"),
    ],
)
def test_argument_conversion_errors(build, exc, message):
    with pytest.raises(exc) as info:
        build()
    assert str(info.value) == message
    assert type(info.value) is exc


@pytest.mark.parametrize(
    "build",
    [
        lambda: Qubo(-1),
        lambda: Qubo(2**64),
        lambda: Qubo(2, linear=[(-1, 1.0)]),
        lambda: Qubo(2, quadratic=[(0, 2**64, 1.0)]),
        lambda: Ising(2, fields=[(2**70, 1.0)]),
    ],
)
def test_negative_or_huge_integers_overflow(build):
    with pytest.raises(OverflowError):
        build()


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: Qubo(0), "num_vars must be >= 1"),
        (lambda: Ising(0, constant=float("nan")), "num_vars must be >= 1"),
        (lambda: Qubo(2, quadratic=[(1, 1, 1.0)]),
         "quadratic term on a single variable (1,1) is not allowed; fold it into the linear part (x_i^2 = x_i)"),
        (lambda: Qubo(2, linear=[(2, 1.0)]), "linear index 2 out of range for 2 variables"),
        (lambda: Qubo(1, scale=float("inf")), "scale must be finite"),
        (lambda: Ising(2, couplings=[(0, 2, 1.0)]), "coupling index (0,2) out of range for 2 variables"),
        (lambda: Ising(2, fields=[(3, 1.0)], scale=float("nan")), "field index 3 out of range for 2 variables"),
        (lambda: Ising(1, fields=[(0, 1e308)]), "linear coefficient for index 0 is not finite"),
        (lambda: Qubo.from_matrix([]), "matrix must be non-empty"),
        (lambda: Qubo.from_matrix([[1, 2], [3]]), "matrix must be square; row 1 has length 1 (expected 2)"),
        (lambda: Qubo.from_matrix([[float("nan")]]), "linear coefficient for index 0 is not finite"),
        # More variables than 32-bit term indices can name.
        (lambda: Qubo(2**32), "num_vars must be at most 4294967295 (term indices are 32-bit), got 4294967296"),
        (lambda: Ising(2**64 - 1),
         "num_vars must be at most 4294967295 (term indices are 32-bit), got 18446744073709551615"),
    ],
)
def test_refused_models_raise_value_error(build, message):
    with pytest.raises(ValueError) as info:
        build()
    assert str(info.value) == PREFIX + message
    assert type(info.value) is ValueError


def test_dense_list_that_cannot_be_allocated_raises_memory_error(run_python):
    # A capped address space makes the 32 GiB coefficient list fail to allocate.
    out = run_python(
        "import resource; import zelvara\n"
        "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
        "for build in (lambda: zelvara.Qubo(2**32 - 1), lambda: zelvara.Ising(2**32 - 1, fields=[(0, 1.0)])):\n"
        "    try:\n"
        "        build()\n"
        "    except MemoryError:\n"
        "        print('MemoryError')\n"
        "print(zelvara.Qubo(3).num_vars)\n"
    )
    assert out.stdout.split() == ["MemoryError", "MemoryError", "3"]


class CallableObject:
    def __call__(self, bits):
        return float(bits.count("1"))


@pytest.mark.parametrize("fn", [len, lambda b: 1.0, CallableObject(), CallableObject().__call__])
def test_cached_cost_accepts_callables(fn):
    c = CachedCost(fn)
    assert repr(c) == "CachedCost(<callable>)"
    assert CachedCost(cost_fn=fn) is not c
    assert not callable(c)
    assert not [name for name in dir(c) if not name.startswith("__")]


@pytest.mark.parametrize("value", [5, "f", None])
def test_cached_cost_refuses_non_callables(value):
    with pytest.raises(TypeError) as info:
        CachedCost(value)
    assert str(info.value) == "CachedCost expects a callable (bitstring -> float)"


def test_cached_cost_owns_its_callable_and_is_collected_in_cycles():
    class Cost:
        def __call__(self, bits):
            return 0.0

    fn = Cost()
    alive = weakref.ref(fn)
    c = CachedCost(fn)
    del fn
    gc.collect()
    assert alive() is not None
    del c
    assert alive() is None

    fn = Cost()
    fn.wrapper = CachedCost(fn)  # a cycle through the CachedCost
    alive = weakref.ref(fn)
    del fn
    gc.collect()
    assert alive() is None
