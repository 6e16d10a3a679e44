import gc
import weakref

import pytest

import zelvara
from zelvara import RunResult, TrainResult

RUN_FIELDS = ["counts", "id", "seed", "backend", "infrastructure"]
TRAIN_FIELDS = ["best_params", "best_fitness", "iterations_run", "converged", "fitness_history", "seed", "id"]


@pytest.mark.parametrize("cls, name", [(RunResult, "RunResult"), (TrainResult, "TrainResult")])
def test_no_constructor_no_subclass(cls, name):
    assert cls.__module__ == "zelvara" and cls.__name__ == name
    assert cls.__doc__.strip()
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"id": "x"})]:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.__new__(cls)


@pytest.mark.parametrize("cls, fields", [(RunResult, RUN_FIELDS), (TrainResult, TRAIN_FIELDS)])
def test_fields_are_documented_read_only_properties(cls, fields):
    own = [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"]
    assert own == fields
    for name in fields:
        descriptor = vars(cls)[name]
        assert descriptor.__doc__ and "\n" not in descriptor.__doc__
    # Nothing besides the properties and __repr__ is defined on the class.
    methods = [name for name, value in vars(cls).items() if callable(value) and not name.startswith("__")]
    assert methods == []
    assert "__repr__" in vars(cls)


def run_result(seed=0):
    circuit = zelvara.Circuit(1).x(0).measure_all()
    return zelvara.run_quantum_circuit(circuit, 3, "local", backend="zelvara", seed=seed)


def test_run_result_counts_are_the_same_object_on_every_read():
    result = run_result()
    counts = result.counts
    assert result.counts is counts
    counts.append({"extra": 1})
    assert result.counts[-1] == {"extra": 1}
    assert result.counts == [{"1": 3}, {"extra": 1}]


def test_run_result_is_read_only():
    result = run_result()
    for name in RUN_FIELDS:
        with pytest.raises(AttributeError):
            setattr(result, name, None)
        with pytest.raises(AttributeError):
            delattr(result, name)
    with pytest.raises(AttributeError):
        result.other = 1
    other = run_result()
    assert result == result and result != other
    assert hash(result) == hash(result)


@pytest.mark.parametrize("seed", [0, 2**64 - 1])
def test_run_result_repr(seed):
    result = run_result(seed)
    assert result.seed == seed
    assert repr(result) == (
        f'RunResult(id="{result.id}", seed=Some({seed}), backend="zelvara", infrastructure="local")'
    )


def test_run_result_in_a_reference_cycle_is_collected():
    class Sentinel:
        pass

    result = run_result()
    sentinel = Sentinel()
    result.counts.append(sentinel)
    result.counts.append(result)
    alive = weakref.ref(sentinel)
    del sentinel, result
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "backend, shown",
    [
        ("a\x85b", "a\\u{85}b"),  # C1 controls are escaped like the C0 ones
        ("\x80\x9f", "\\u{80}\\u{9f}"),
        ("\x01\x7f", "\\u{1}\\u{7f}"),
        ("q\"\\\n\x00", 'q\\"\\\\\\n\\0'),
        ("\xa0é\u2028", "\xa0é\u2028"),  # printable beyond the controls stays as it is
    ],
)
def test_run_result_repr_escapes_control_characters(backend, shown):
    # nalvo does not look at the backend name, so any text reaches the result as passed.
    circuit = zelvara.Circuit(1).x(0).measure_all()
    result = zelvara.run_quantum_circuit(circuit, 2, "nalvo", cores_per_qpu=1, backend=backend, seed=1)
    assert result.backend == backend
    assert repr(result) == f'RunResult(id="{result.id}", seed=Some(1), backend="{shown}", infrastructure="nalvo")'
