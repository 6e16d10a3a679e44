"""Ctrl+C during a process's first calls, which import modules and start Aer's job thread."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The first call, cut by a SIGINT at some moment or not, then a second one. A
# signal that comes too late for the first call is ignored from then on.
FIRST_CALL = textwrap.dedent(
    """
    import signal, sys, zelvara
    from zelvara import Circuit

    if sys.argv[1] == "aer":
        import qiskit, qiskit_aer  # the package's own imports and Aer's thread start remain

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


def first_call(mode, delay):
    """What the child printed and its exit status, with the SIGINT `delay` seconds after it is ready."""
    child = subprocess.Popen([sys.executable, "-c", FIRST_CALL, mode], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=EXIT_GUARD)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            return out.split("\n")[:-1], "hung", err
        return out.split("\n")[:-1], child.returncode, err
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


# Delays from the child's "ready" in small steps, until the first call ends before
# the signal three times running: the sweep crosses the whole call however fast
# the machine is. On "aer" it meets the package's import (asyncio among much
# else) and the start of Aer's job thread; on "statevector" NumPy's import.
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


# A run of seconds, whose child says when Aer's job is under way on its thread.
LONG_RUN = textwrap.dedent(
    """
    import sys, threading, time, zelvara

    def aer_running():
        for frame in list(sys._current_frames().values()):
            while frame is not None:
                if frame.f_code.co_name == "_execute_circuits_job":
                    return True
                frame = frame.f_back
        return False

    def watch():
        deadline = time.monotonic() + 120
        while not aer_running() and time.monotonic() < deadline:
            time.sleep(0.002)
        print("running", flush=True)

    c = zelvara.Circuit(20)
    for layer in range(20):
        for q in range(20):
            c.rx(q, 0.1 * q + layer)
        for q in range(19):
            c.cx(q, q + 1)
    c.measure_all()
    threading.Thread(target=watch, daemon=True).start()
    try:
        zelvara.run_quantum_circuit(c, 100, "local", seed=5)
        print("completed", flush=True)
    except KeyboardInterrupt:
        print("interrupted", "while Aer runs" if aer_running() else "after Aer's run", flush=True)
    """
)


def test_ctrl_c_during_a_long_aer_run_is_raised_while_aer_still_runs():
    child = subprocess.Popen([sys.executable, "-c", LONG_RUN], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "running\n"
        child.send_signal(signal.SIGINT)
        # The exit waits for Aer to finish the job, which cannot be stopped; a hang guard only.
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert (out, child.returncode) == ("interrupted while Aer runs\n", 0), err
