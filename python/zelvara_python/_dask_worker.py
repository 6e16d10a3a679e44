"""A worker process of the local nalvo cluster: one Dask worker, hosting one QPU.

Started by the package with `python -P -m zelvara_python._dask_worker`. Its
settings, TLS key included, arrive as one JSON line on standard input, so
they never show in the process list. It ends when its parent does, whatever it
is running: on Linux the kernel kills it then; elsewhere, and as a second
guard, the end of that pipe (the parent exited, however abruptly) ends it.
A worker whose caller died removes the family's directory, as the caller's
watcher (_reaper) does too.
"""

import asyncio
import json
import logging
import os
import shutil
import signal
import sys
import threading
import time

_CALLER_EXIT_WAIT = 0.5  # seconds for a dying caller to finish exiting


def _tidy_if_orphaned(directory, parent):
    if os.getppid() != parent:
        # The caller died, so it cannot remove the family's directory (its watcher does too); the Dask of this
        # worker, or of another, may be closing meanwhile and would only complain of what is gone.
        logging.disable(logging.CRITICAL)
        shutil.rmtree(directory, ignore_errors=True)


def _exited(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, it was read
        return True


def _tidy_after_death(directory, parent):
    """Leaves a small process that removes the family's directory if this worker dies with its caller."""
    read_end, write_end = os.pipe()
    if os.fork() == 0:
        try:
            os.close(write_end)
            while os.read(read_end, 1):  # this end sees EOF only when the worker is gone
                pass
            deadline = time.monotonic() + _CALLER_EXIT_WAIT
            while not _exited(parent) and time.monotonic() < deadline:
                time.sleep(0.01)
            if _exited(parent):
                shutil.rmtree(directory, ignore_errors=True)
        finally:
            os._exit(0)
    os.close(read_end)
    return write_end  # held open, unread, for the worker's life


def _die_with_parent(parent, directory):
    # Whatever the worker is doing, the kernel ends it with its caller, and a process of its own tidies up.
    from ._simulator import kill_with_parent

    if not kill_with_parent():
        return
    _tidy_after_death(directory, parent)
    if os.getppid() != parent:  # it ended before the kernel was asked
        os._exit(0)


_serving = []  # the event loop and the worker, once it runs


_STOP_WAIT = 2.0  # seconds for a connection being made (a heartbeat's, say) to be made, at the release


async def _leave(worker):
    # Dask's own close would talk to the scheduler at length, and complain of a heartbeat it cuts short.
    for callback in worker.periodic_callbacks.values():
        callback.stop()
    deadline = time.monotonic() + _STOP_WAIT
    while worker.rpc._n_connecting and time.monotonic() < deadline:
        await asyncio.sleep(0.005)
    os._exit(0)


def _stop():
    """Ends the worker at the release, but not in the midst of a TLS handshake, which its scheduler would report."""
    if _serving:
        loop, worker = _serving[0]
        loop.call_soon_threadsafe(lambda: asyncio.ensure_future(_leave(worker)))
    else:
        os._exit(0)


def _exit_when_parent_goes(directory, parent):
    from ._allocation import WORKER_STOP, WORKERS_UP

    def watch():
        # The raw descriptor: a thread blocked in a buffered read would hold
        # the reader's lock when the interpreter shuts down.
        pending = b""
        while chunk := os.read(0, 1 << 12):
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                if line + b"\n" == WORKERS_UP:
                    _report.up()
                elif line + b"\n" == WORKER_STOP:
                    _stop()
        _tidy_if_orphaned(directory, parent)
        os._exit(0)

    threading.Thread(target=watch, name="zelvara-parent-watch", daemon=True).start()


class _StartReport:
    """Until its family is up: the worker's log held back, and its failure told to the caller through a pipe.

    The caller's error then says why a worker could not start, and stderr does not
    fill with what the same fault made every worker of the family log.
    """

    LIMIT = 4000  # bytes of the failure's text: a pipe's buffer takes them without waiting

    def __init__(self):
        self.fd = None  # the pipe's end, from the settings
        self.held = []  # (handler, its filter holding the records)
        self._lock = threading.Lock()

    def hold(self):
        handlers = set(logging.getLogger("distributed").handlers) | set(logging.getLogger().handlers)
        if logging.lastResort is not None:
            handlers.add(logging.lastResort)
        with self._lock:
            if self.fd is None:
                return  # the family is up already
            for handler in handlers:
                holding = _Holding()
                handler.addFilter(holding)
                self.held.append((handler, holding))

    def up(self):
        """The family is up: what the worker logged meanwhile is logged after all."""
        with self._lock:
            held = self._end()
        for handler, holding in held:
            for record in holding.records:
                handler.handle(record)

    def failed(self, exc):
        """Tells the caller why the worker could not start; False once its family is up."""
        from ._allocation import error_text

        with self._lock:
            if self.fd is None:
                return False
            try:
                os.write(self.fd, error_text(exc).encode("utf-8", "replace")[:self.LIMIT])
            except OSError:
                pass
            self._end()
        return True

    def _end(self):
        held, self.held = self.held, []
        for handler, holding in held:
            handler.removeFilter(holding)
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)
        return held


class _Holding(logging.Filter):
    def __init__(self):
        super().__init__()
        self.records = []

    def filter(self, record):
        self.records.append(record)
        return False


_report = _StartReport()


async def _serve(settings):
    from distributed import Worker

    from ._allocation import TlsFiles

    # Held for the worker's life; the key never touches the disk.
    security = TlsFiles(settings["directory"]).security(settings["ca"], settings["cert"], settings["key"])
    async with Worker(
        settings["scheduler"],
        name=settings["name"],
        nthreads=1,
        host="127.0.0.1",
        security=security,
        dashboard=False,
        memory_limit=0,
        death_timeout=settings["death_timeout"],
        local_directory=settings["directory"],
    ) as worker:
        _serving.append((asyncio.get_running_loop(), worker))
        await worker.finished()


def main():
    # The family owns this process: Ctrl+C in the terminal is the caller's to handle.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    parent = os.getppid()
    line = sys.stdin.buffer.readline()
    if not line:
        return 1  # the parent went before it sent anything
    settings = json.loads(line)
    _die_with_parent(parent, settings["directory"])  # forks, so before any thread starts
    _report.fd = settings.get("report")
    _exit_when_parent_goes(settings["directory"], parent)
    try:
        import distributed  # noqa: F401  (sets up its loggers, which are then quietened)

        from ._allocation import dask_logging_configured

        # Warnings and above reach the caller's stderr, as from the workers of Dask's own local clusters.
        if not dask_logging_configured():
            logging.getLogger("distributed").setLevel(logging.WARNING)
        _report.hold()
        asyncio.run(_serve(settings))
    except Exception as exc:
        if not _report.failed(exc):
            raise
        return 1
    finally:
        # Losing the scheduler with the caller ends the worker too, maybe before the watch sees it.
        _tidy_if_orphaned(settings["directory"], parent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
