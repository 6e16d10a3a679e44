"""Ctrl+C held back while work runs that must not be cut short: a family's workers
starting or being let go, an import, the start of Aer's job thread.

Raised at an arbitrary point of that work, a KeyboardInterrupt can be lost (in a
callback whose exceptions Python only prints), leave workers half started or
half stopped, modules half imported, or a thread that the interpreter's exit
waits for in vain. While held, Ctrl+C is recorded instead, and the handler it
would have run (Python's, raising KeyboardInterrupt, or the program's own) runs
where the work can stop cleanly: at a check, or once the work is done. Only the
main thread receives signals, so elsewhere nothing is held.
"""

import contextlib
import signal
import threading

_hold = None  # the main thread's hold, while there is one


class _Hold:
    def __init__(self, handler):
        self.handler = handler
        self.frames = []

    def record(self, signum, frame):
        self.frames.append(frame)

    def deliver(self):
        while self.frames:
            self.handler(signal.SIGINT, self.frames.pop(0))


def _on_main_thread():
    return threading.current_thread() is threading.main_thread()


@contextlib.contextmanager
def held():
    """Holds Ctrl+C for the block; one that arrived in it is delivered at its end."""
    global _hold
    handler = signal.getsignal(signal.SIGINT)
    # Nested holds are one; a handler that is not Python's (or none) is left alone.
    if _hold is not None or not _on_main_thread() or not callable(handler):
        yield
        return
    hold = _Hold(handler)
    signal.signal(signal.SIGINT, hold.record)
    _hold = hold
    try:
        yield
    finally:
        _hold = None
        signal.signal(signal.SIGINT, handler)
        hold.deliver()


def check():
    """Delivers a held Ctrl+C now; later ones are held again."""
    hold = _hold
    if hold is not None and _on_main_thread():
        hold.deliver()


@contextlib.contextmanager
def let_through():
    """Lets Ctrl+C through for a wait that is not ours to check, within a hold."""
    hold = _hold
    if hold is None or not _on_main_thread():
        yield
        return
    hold.deliver()
    signal.signal(signal.SIGINT, hold.handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, hold.record)
