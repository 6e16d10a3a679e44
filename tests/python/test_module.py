import importlib
import sys

import pytest

import zelvara


def test_exception_hierarchy():
    assert issubclass(zelvara.ZelvaraError, Exception)
    for name in ("BackendError", "EvaluationError"):
        assert getattr(zelvara, name).__bases__ == (zelvara.ZelvaraError,)
    for name in ("NalvoError", "VorqError", "NativeCircuitError"):
        assert getattr(zelvara, name).__bases__ == (zelvara.BackendError,)
    assert not issubclass(zelvara.EvaluationError, zelvara.BackendError)
    assert zelvara.ZelvaraError.__module__ == "zelvara"
    assert zelvara.ZelvaraError.__name__ == "ZelvaraError"
    assert zelvara.ZelvaraError.__doc__


def test_submodules_are_importable_by_name():
    qml = importlib.import_module("zelvara.qml")
    templates = importlib.import_module("zelvara.circuits.templates")
    assert qml is zelvara.qml
    assert templates is zelvara.circuits.templates
    assert sys.modules["zelvara.circuits"] is zelvara.circuits
    assert zelvara.circuits.__all__ == ["templates"]


def test_all_lists_names_in_registration_order():
    expected = [
        "ZelvaraError", "BackendError", "NalvoError", "VorqError", "NativeCircuitError", "EvaluationError",
        "DE", "PSO", "QNG", "Circuit", "Param", "RunResult", "TrainResult", "Qubo", "Ising", "CachedCost",
        "train", "run_quantum_circuit", "statevector", "init_logger", "backend_cleanup_failures", "qml", "circuits",
    ]
    # Names of areas not built yet are absent; the rest keep their relative order.
    present = [name for name in expected if hasattr(zelvara, name)]
    assert zelvara.__all__ == present
    for name in zelvara.__all__:
        assert hasattr(zelvara, name)


def test_backend_cleanup_failures():
    assert zelvara.backend_cleanup_failures() == 0
    with pytest.raises(TypeError):
        zelvara.backend_cleanup_failures(1)
    assert zelvara.backend_cleanup_failures.__text_signature__ == "()"


def test_import_starts_no_threads_and_no_numpy(run_python):
    out = run_python(
        "import sys, threading; import zelvara; "
        "print(threading.active_count(), 'numpy' in sys.modules)"
    ).stdout.split()
    assert out == ["1", "False"]


def test_classes_cannot_be_subclassed():
    for cls in (zelvara.Circuit, zelvara.Param):
        assert cls.__module__ == "zelvara"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
