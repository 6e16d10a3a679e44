"""Ctrl+C during a process's first calls, which import modules and run Aer's first job, and during a long run."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

from test_nalvo_dask import wait_busy

# The first call, cut by a SIGINT at some moment or not, then a second one. A
# signal that comes too late for the first call is ignored from then on.
FIRST_CALL = textwrap.dedent(
    """
    import signal, sys, zelvara
    from zelvara import Circuit

    if sys.argv[1] == "aer":
        import qiskit, qiskit_aer  # the package's own imports and Aer's first job remain

    def call():
        if sys.argv[1] == "aer":
            return zelvara.run_quantum_circuit(Circuit(2).h(0).cx(0, 1).measure_all(), 100, "local", seed=5).counts
        return [float(round(abs(a) ** 2, 9)) for a in zelvara.statevector(Circuit(2).h(0).cx(0, 1))]

    try:
        try:
            print("ready", flush=True)
            call()
            print("completed", flush=True)
        finally:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print(call() if sys.argv[1] == "statevector" else sorted(call()[0]), flush=True)
    """
)
SECOND = {"aer": "['00', '11']", "statevector": "[0.5, 0.0, 0.0, 0.5]"}
# Past its last line a child only has to end; a hang would be for good.
EXIT_GUARD = 10.0


def start(code, *args):
    # Unbuffered, so that reading the child's first line leaves the rest in the pipe.
    return subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            bufsize=0)


def rest(child, timeout):
    """The lines the child printed after its first, its stderr and its exit status ("hung" past `timeout`)."""
    try:
        out, err = child.communicate(timeout=timeout)
        status = child.returncode
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        status = "hung"
    return out.decode().split("\n")[:-1], err.decode(), status


def first_call(mode, delay):
    """What the child printed and its exit status, with the SIGINT `delay` seconds after it is ready."""
    child = start(FIRST_CALL, mode)
    try:
        assert child.stdout.readline() == b"ready\n"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        lines, err, status = rest(child, EXIT_GUARD)
        return lines, status, err
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


# Delays from the child's "ready" in small steps, until the first call ends before
# the signal three times running: the sweep crosses the whole call however fast
# the machine is. On "aer" it meets the package's import (asyncio among much
# else) and Aer's first job, which once started a thread that a Ctrl+C could leave
# for the exit to wait on for good; on "statevector" NumPy's import.
@pytest.mark.parametrize("mode, step", [("aer", 0.002), ("statevector", 0.004)])
def test_ctrl_c_at_any_moment_of_a_first_call_leaves_the_process_whole(mode, step):
    outcomes = []
    for k in range(80):
        lines, status, err = first_call(mode, k * step)
        outcomes.append(lines[0] if lines else status)
        assert status == 0 and lines in (["completed", SECOND[mode]], ["interrupted", SECOND[mode]]), \
            (k * step, lines, status, err)
        if outcomes[-3:] == ["completed"] * 3:
            break
    assert "interrupted" in outcomes


# A run of seconds, after a short one that has done every import.
LONG_RUN = textwrap.dedent(
    """
    import sys, zelvara
    from zelvara import Circuit

    def aer_running():
        for frame in list(sys._current_frames().values()):
            while frame is not None:
                if frame.f_code.co_name == "_execute_circuits_job":
                    return True
                frame = frame.f_back
        return False

    zelvara.run_quantum_circuit(Circuit(1).h(0).measure_all(), 10, "local", seed=1)
    c = Circuit(20)
    for layer in range(20):
        for q in range(20):
            c.rx(q, 0.1 * q + layer)
        for q in range(19):
            c.cx(q, q + 1)
    c.measure_all()
    try:
        print("ready", flush=True)
        zelvara.run_quantum_circuit(c, 100, "local", seed=5)
        print("completed", flush=True)
    except KeyboardInterrupt:
        print("interrupted,", "Aer still running" if aer_running() else "nothing left running", flush=True)
    """
)


# Aer holds the interpreter lock while it simulates, so no thread of the process
# sees Ctrl+C before the simulation returns: the call then raises, with no job
# left behind to hold up the exit.
def test_ctrl_c_during_a_long_aer_run_raises_and_leaves_nothing_running():
    child = start(LONG_RUN)
    try:
        assert child.stdout.readline() == b"ready\n"
        wait_busy(child.pid, seconds=1.0, limit=120)  # Aer's threads simulate
        child.send_signal(signal.SIGINT)
        lines, err, status = rest(child, 120)  # a hang guard only
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert (lines, status) == (["interrupted, nothing left running"], 0), err
