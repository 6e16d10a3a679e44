"""Stands by a caller that is raising or holds a family, and tidies up after it if it ends first.

Started by the package with `python -P -m zelvara_python._reaper`. It reads one
JSON object a line on standard input: {"directory": path} for the family's
directory (scratch space; for batch jobs also credentials, job notes, logs), told
before the directory is made, {"forget": path} for one that turned out to be
another's, {"cancel": argv} for each batch job submitted, and {"released": true}
once the caller has let everything go itself. When the input ends without that,
the caller is gone (ended by a signal, however abruptly): the jobs are cancelled
and the directories removed.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

CANCEL_TIMEOUT = 60.0  # seconds for one cancel command
REMOVE_PATIENCE = 30.0  # seconds for a family's directory to stay gone


def remove_directory(directory):
    """Removes the family's directory, again while its ending jobs still write their notes into it."""
    deadline = time.monotonic() + REMOVE_PATIENCE
    while True:
        shutil.rmtree(directory, ignore_errors=True)
        if not os.path.lexists(directory) or time.monotonic() >= deadline:
            return
        time.sleep(0.2)


def main():
    # Only the end of the caller ends this process: signals sent to the caller's group are the caller's.
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        signal.signal(getattr(signal, name), signal.SIG_IGN)
    directories, cancels, released = [], [], False
    for line in sys.stdin.buffer:
        try:
            note = json.loads(line)
        except ValueError:
            continue
        if "directory" in note:
            directories.append(note["directory"])
        if note.get("forget") in directories:
            directories.remove(note["forget"])
        if "cancel" in note:
            cancels.append([str(part) for part in note["cancel"]])
        if note.get("released"):
            released = True
    if released:
        return 0
    for argv in cancels:
        try:
            subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=CANCEL_TIMEOUT, check=False)
        except (OSError, subprocess.TimeoutExpired):
            pass
    for directory in directories:
        remove_directory(directory)
    return 0


if __name__ == "__main__":
    sys.exit(main())
