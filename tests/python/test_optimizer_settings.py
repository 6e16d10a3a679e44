import gc
import inspect
import math
import weakref
from fractions import Fraction

import numpy as np
import pytest

import zelvara
from zelvara import DE, PSO, QNG

PI_BOUNDS = (-3.141592653589793, 3.141592653589793)


def variance(params):
    return [1.0] * len(params)


DEFAULTS = {
    DE: dict(generations=100, population_size=50, tolerance=0.01, patience=20, seed=None),
    PSO: dict(
        generations=100,
        population_size=50,
        bounds=PI_BOUNDS,
        inertia_weight=0.5,
        cognitive_weight=1.0,
        social_weight=1.0,
        tolerance=0.01,
        seed=None,
    ),
    QNG: dict(
        max_iters=100,
        bounds=PI_BOUNDS,
        learning_rate=0.1,
        finite_difference_step=0.1,
        tikhonov_reg=0.05,
        seed=None,
    ),
}


def make(cls, *args, **kwargs):
    if cls is QNG:
        return QNG(variance, *args, **kwargs)
    return cls(*args, **kwargs)


@pytest.mark.parametrize("cls", [DE, PSO, QNG])
def test_defaults_and_exact_types(cls):
    obj = make(cls)
    for name, expected in DEFAULTS[cls].items():
        value = getattr(obj, name)
        assert value == expected, name
        assert type(value) is type(expected), name
    if cls is QNG:
        assert obj.variance_function is variance


def test_module_order_and_class_properties():
    names = zelvara.__all__
    assert names.index("DE") + 1 == names.index("PSO") == names.index("QNG") - 1
    assert names.index("QNG") < names.index("Circuit")
    assert all(name in names[: names.index("DE")] for name in ["ZelvaraError", "EvaluationError"])
    for cls in (DE, PSO, QNG):
        assert cls.__module__ == "zelvara"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        obj = make(cls)
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.not_a_setting = 1
        # No methods or operators of their own: default repr and identity equality.
        assert repr(obj).startswith(f"<zelvara.{cls.__name__} object at ")
        assert obj == obj and obj != make(cls)


@pytest.mark.parametrize(
    "cls, signature, description",
    [
        (
            DE,
            "(generations=100, population_size=50, tolerance=0.01, patience=20, seed=None)",
            "Differential Evolution optimizer configuration.",
        ),
        (
            PSO,
            "(generations=100, population_size=50, bounds=..., inertia_weight=0.5, cognitive_weight=1.0, "
            "social_weight=1.0, tolerance=0.01, seed=None)",
            "Particle Swarm Optimization configuration.",
        ),
        (
            QNG,
            "(variance_function, max_iters=100, bounds=..., learning_rate=0.1, finite_difference_step=0.1, "
            "tikhonov_reg=0.05, seed=None)",
            "Quantum Natural Gradient optimizer configuration.",
        ),
    ],
)
def test_text_signature_and_documentation(cls, signature, description):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == description
    # inspect reads the text signature; its "..." placeholder becomes Ellipsis.
    params = inspect.signature(cls).parameters
    assert list(params) == [name for name in ["variance_function"] if cls is QNG] + list(DEFAULTS[cls])
    for name, default in DEFAULTS[cls].items():
        assert params[name].default == (Ellipsis if name == "bounds" else default), name


def test_property_documentation():
    assert DE.tolerance.__doc__.startswith("The least rise of the best fitness over the last `patience` generations")
    assert "20 by default" in DE.patience.__doc__
    for cls in (DE, PSO, QNG):
        assert "operating-system entropy" in cls.seed.__doc__
        assert "\n" not in cls.seed.__doc__
    assert DE.generations.__doc__ is None and DE.population_size.__doc__ is None
    for name in DEFAULTS[PSO]:
        if name != "seed":
            assert getattr(PSO, name).__doc__ is None, name
    for name in list(DEFAULTS[QNG]) + ["variance_function"]:
        if name != "seed":
            assert getattr(QNG, name).__doc__ is None, name


def test_positional_and_keyword_arguments():
    de = DE(7, 12, 0.5, 3, 99)
    assert (de.generations, de.population_size, de.tolerance, de.patience, de.seed) == (7, 12, 0.5, 3, 99)
    pso = PSO(1, 2, (0.0, 1.0), 0.1, 0.2, 0.3, 0.4, 5)
    assert (pso.bounds, pso.inertia_weight, pso.cognitive_weight, pso.social_weight) == ((0.0, 1.0), 0.1, 0.2, 0.3)
    assert (pso.tolerance, pso.seed) == (0.4, 5)
    qng = QNG(max_iters=3, variance_function=len, seed=None, tikhonov_reg=0)
    assert (qng.variance_function, qng.max_iters, qng.seed, qng.tikhonov_reg) == (len, 3, None, 0.0)
    qng = QNG(variance, 4, (1, 2), 0.2, 0.3, 0.4, 6)
    assert (qng.bounds, qng.learning_rate, qng.finite_difference_step, qng.seed) == ((1.0, 2.0), 0.2, 0.3, 6)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda: QNG(), TypeError, "missing 1 required positional argument: 'variance_function'"),
        (lambda: DE(1, 2, 3, 4, 5, 6), TypeError, "takes from 0 to 5 positional arguments but 6 were given"),
        (lambda: DE(bogus=1), TypeError, "got an unexpected keyword argument 'bogus'"),
        (lambda: PSO(5, generations=5), TypeError, "got multiple values for argument 'generations'"),
        (lambda: DE(generations=2.5), TypeError, "argument 'generations': "),
        (lambda: DE(generations=None), TypeError, "argument 'generations': "),
        (lambda: DE(population_size=-1), OverflowError, ""),
        (lambda: DE(patience=2**32), OverflowError, ""),
        (lambda: DE(tolerance="0.1"), TypeError, "argument 'tolerance': "),
        (lambda: DE(seed=-1), OverflowError, ""),
        (lambda: DE(seed=2**64), OverflowError, ""),
        (lambda: DE(seed=1.0), TypeError, "argument 'seed': "),
        (lambda: PSO(bounds=None), TypeError, "argument 'bounds': "),
        (lambda: PSO(bounds=[0.0, 1.0]), TypeError, "argument 'bounds': "),
        (lambda: PSO(bounds=(0.0, 1.0, 2.0)), ValueError, ""),
        (lambda: PSO(bounds=(0.0, "1")), TypeError, "argument 'bounds': "),
        (lambda: QNG(variance, learning_rate=None), TypeError, "argument 'learning_rate': "),
        # Converted in signature order: the first bad argument is the one reported.
        (lambda: PSO(generations="a", tolerance="b"), TypeError, "argument 'generations': "),
        (lambda: QNG(variance, max_iters=-1, bounds=[1]), OverflowError, ""),
    ],
)
def test_constructor_refusals(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_nothing_is_validated_at_construction():
    assert DE(population_size=3).population_size == 3
    assert PSO(bounds=(1.0, -1.0)).bounds == (1.0, -1.0)
    assert PSO(bounds=(math.inf, math.nan)).bounds[0] == math.inf
    assert QNG(variance, max_iters=0, learning_rate=-1.0).max_iters == 0
    assert QNG(42).variance_function == 42  # need not be callable


class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "cls, name, value, expected",
    [
        (DE, "generations", 0, 0),
        (DE, "generations", 2**32 - 1, 2**32 - 1),
        (DE, "population_size", True, 1),
        (DE, "patience", Index(), 7),
        (DE, "patience", np.uint32(9), 9),
        (DE, "tolerance", 3, 3.0),
        (DE, "tolerance", Fraction(1, 4), 0.25),
        (DE, "tolerance", Floaty(), 2.5),
        (DE, "tolerance", Index(), 7.0),
        (DE, "seed", 0, 0),
        (DE, "seed", 2**64 - 1, 2**64 - 1),
        (DE, "seed", Index(), 7),
        (PSO, "bounds", (1, 2), (1.0, 2.0)),
        (PSO, "bounds", (np.float64(0.5), Index()), (0.5, 7.0)),
        (PSO, "inertia_weight", -1, -1.0),
        (PSO, "seed", 5, 5),
        (QNG, "max_iters", 0, 0),
        (QNG, "bounds", (-math.inf, math.inf), (-math.inf, math.inf)),
        (QNG, "tikhonov_reg", -0.0, -0.0),
        (QNG, "seed", 2**63, 2**63),
    ],
)
def test_assignment_converts(cls, name, value, expected):
    obj = make(cls)
    setattr(obj, name, value)
    got = getattr(obj, name)
    assert got == expected
    assert type(got) is type(expected)
    if isinstance(expected, tuple):
        assert all(type(v) is float for v in got)


@pytest.mark.parametrize(
    "cls, name, value, exc",
    [
        (DE, "generations", -1, OverflowError),
        (DE, "generations", 2**32, OverflowError),
        (DE, "generations", 2.5, TypeError),
        (DE, "generations", "3", TypeError),
        (DE, "generations", None, TypeError),
        (DE, "tolerance", None, TypeError),
        (DE, "tolerance", "0.5", TypeError),
        (DE, "tolerance", 10**400, OverflowError),
        (DE, "seed", 2**64, OverflowError),
        (DE, "seed", -5, OverflowError),
        (DE, "seed", "1", TypeError),
        (PSO, "bounds", [0.0, 1.0], TypeError),
        (PSO, "bounds", (0.0, 1.0, 2.0), ValueError),
        (PSO, "bounds", (0.0,), ValueError),
        (PSO, "bounds", (None, 1.0), TypeError),
        (PSO, "population_size", 2**40, OverflowError),
        (QNG, "bounds", "ab", TypeError),
        (QNG, "max_iters", 1.0, TypeError),
        (QNG, "seed", 2.0, TypeError),
    ],
)
def test_failed_assignment_leaves_the_field_unchanged(cls, name, value, exc):
    obj = make(cls)
    before = getattr(obj, name)
    with pytest.raises(exc) as info:
        setattr(obj, name, value)
    if exc is TypeError:
        assert f"argument '{name}': " in str(info.value)
    assert getattr(obj, name) == before


def test_seed_assignment_and_clearing():
    de = DE(seed=3)
    assert de.seed == 3
    de.seed = None
    assert de.seed is None
    de.seed = 2**64 - 1
    assert de.seed == 2**64 - 1


@pytest.mark.parametrize("cls", [DE, PSO, QNG])
def test_deleting_any_property_is_refused(cls):
    obj = make(cls)
    names = list(DEFAULTS[cls]) + (["variance_function"] if cls is QNG else [])
    for name in names:
        before = getattr(obj, name)
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(obj, name)
        assert getattr(obj, name) == before


def test_bounds_reads_a_new_tuple_each_time():
    pso = PSO()
    first = pso.bounds
    assert first == PI_BOUNDS and first is not pso.bounds
    pso.bounds = (0, 5)
    assert first == PI_BOUNDS and pso.bounds == (0.0, 5.0)


def test_variance_function_reference_is_kept_and_released():
    def f(params):
        return params

    q = QNG(f)
    assert q.variance_function is f
    ref = weakref.ref(f)
    q.variance_function = "not callable"
    assert q.variance_function == "not callable"
    del f
    gc.collect()
    assert ref() is None  # replaced: the old object is no longer held

    g = lambda params: params  # noqa: E731
    q.variance_function = g
    ref = weakref.ref(g)
    del g
    assert ref() is not None
    del q
    gc.collect()
    assert ref() is None


def test_a_cycle_through_the_variance_function_is_collected():
    class Holder:
        pass

    holder = Holder()
    q = QNG(holder)
    holder.q = q  # q -> holder -> q
    ref = weakref.ref(holder)
    del holder, q
    gc.collect()
    assert ref() is None
