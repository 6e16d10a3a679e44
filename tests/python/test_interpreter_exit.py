"""A program whose daemon thread is inside zelvara when the interpreter finalizes exits with its own status."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import sys, threading, zelvara
    started = threading.Event()

    def work():
        while True:
            {call}
            started.set()

    threading.Thread(target=work, daemon=True).start()
    started.wait()
    sys.exit(7)
""")

WIDE = "zelvara.Circuit(14).h(0).rx(3, 0.2).cx(0, 5).h(9)"

CALLS = {
    "statevector": f"zelvara.statevector({WIDE})",
    "native": f"zelvara.run_quantum_circuit({WIDE}.measure_all(), 4000, 'local', backend='zelvara', n_qpus=2)",
    "aer": f"zelvara.run_quantum_circuit({WIDE}.measure_all(), 2000, 'local')",
    "nalvo": "zelvara.run_quantum_circuit(zelvara.Circuit(3).h(0).measure_all(), 20, 'nalvo', cores_per_qpu=1)",
}
RUNS = 4  # where the thread is at exit varies from run to run


def expect_own_exit(children):
    """Every child exits with its program's status 7 and with no sign of an abort."""
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 7, err
        for fatal in ("terminate called", "FATAL", "Fatal Python error", "internal fault"):
            assert fatal not in err, err


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_exit_with_a_daemon_thread_inside(call):
    code = CHILD.format(call=call)
    children = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=dict(os.environ)) for _ in range(RUNS)]
    expect_own_exit(children)


# A daemon thread trains on nalvo; the main thread ends while the thread's QPUs are
# being raised or released, at a different moment in each run.
NALVO_PHASE = textwrap.dedent("""
    import sys, threading, time, zelvara, zelvara_python
    phase, delay = sys.argv[1], float(sys.argv[2])
    reached = threading.Event()
    real = getattr(zelvara_python, phase)

    def marking(*args, **kwargs):
        reached.set()
        return real(*args, **kwargs)

    setattr(zelvara_python, phase, marking)
    circuit = zelvara.Circuit(2).ry(0, zelvara.Param(0)).ry(1, zelvara.Param(1)).measure_all()

    def work():
        zelvara.train(circuit, zelvara.DE(generations=1, population_size=4), 10, 2, 2, lambda bits: 1.0, "nalvo",
                      1, 1, "exit")

    threading.Thread(target=work, daemon=True).start()
    reached.wait()
    time.sleep(delay)
    sys.exit(7)
""")


@pytest.mark.parametrize("phase", ["connect_to_infrastructure", "disconnect_from_infrastructure"])
def test_exit_while_a_daemon_thread_raises_or_releases_nalvo_qpus(phase):
    children = [subprocess.Popen([sys.executable, "-c", NALVO_PHASE, phase, str(delay)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for delay in (0.0, 0.05, 0.2, 0.5, 1.0, 1.5)]
    expect_own_exit(children)


# The main thread exits while a daemon thread's QPU start is inside compiled Rust
# code (cryptography making the cluster's TLS certificates). The import hook holds
# the thread there; the lingering object makes the exit give the interpreter lock
# up while it finalizes, as closing files and sockets does.
INSIDE_RUST = textwrap.dedent("""
    import sys, threading, time, zelvara
    inside = threading.Event()

    class PauseInsideRust:
        # cryptography's compiled module imports _cffi_backend while it loads.
        def find_spec(self, name, path=None, target=None):
            if name == "_cffi_backend" and not inside.is_set():
                inside.set()
                time.sleep(0.2)
            return None

    class Lingering:
        def __del__(self, sleep=time.sleep):
            sleep(1.0)

    sys.meta_path.insert(0, PauseInsideRust())
    keep = Lingering()
    circuit = zelvara.Circuit(2).ry(0, zelvara.Param(0)).ry(1, zelvara.Param(1)).measure_all()

    def work():
        zelvara.train(circuit, zelvara.DE(generations=1, population_size=4), 10, 2, 2, lambda bits: 1.0, "nalvo",
                      1, 1, "exit")

    threading.Thread(target=work, daemon=True).start()
    if not inside.wait(120):
        sys.exit("the QPUs' start loaded no compiled cryptography module")
    sys.exit(7)
""")


def test_exit_while_a_daemon_thread_makes_the_qpus_certificates():
    children = [subprocess.Popen([sys.executable, "-c", INSIDE_RUST], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for _ in range(3)]
    expect_own_exit(children)
