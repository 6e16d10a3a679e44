import os
import signal
import subprocess
import sys

import pytest

# A runner started in the background of a script ignores SIGINT, and every child
# inherits that: the Ctrl+C tests' interpreters would never get their signal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, for behaviour that is once per process."""

    def run(code, env=None, timeout=120, check=True):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        proc = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=timeout
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
