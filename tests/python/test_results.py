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
