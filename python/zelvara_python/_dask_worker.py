"""A worker process of the local nalvo cluster: one Dask worker, hosting one QPU.

Started by the package with `python -P -m zelvara_python._dask_worker`. Its
settings, TLS key included, arrive as one JSON line on standard input, so
they never show in the process list; the pipe then stays open, and its end
(the parent exited, however abruptly) ends the worker.
"""

import asyncio
import json
import logging
import os
import shutil
import signal
import sys
import threading


def _tidy_if_orphaned(directory, parent):
    if os.getppid() != parent:
        # The caller died, so nobody else removes the family's directory; the Dask of this
        # worker, or of another, may be closing meanwhile and would only complain of what is gone.
        logging.disable(logging.CRITICAL)
        shutil.rmtree(directory, ignore_errors=True)


def _exit_when_parent_goes(stream, directory, parent):
    def watch():
        while stream.read(1 << 12):
            pass
        _tidy_if_orphaned(directory, parent)
        os._exit(0)

    threading.Thread(target=watch, name="zelvara-parent-watch", daemon=True).start()


async def _serve(settings):
    from distributed import Security, Worker

    security = Security(
        require_encryption=True,
        tls_ca_file=settings["ca"],
        tls_worker_cert=settings["cert"],
        tls_worker_key=settings["key"],
        tls_client_cert=settings["cert"],
        tls_client_key=settings["key"],
    )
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
        await worker.finished()


def main():
    # The family owns this process: Ctrl+C in the terminal is the caller's to handle.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    parent = os.getppid()
    settings = json.loads(sys.stdin.buffer.readline())
    _exit_when_parent_goes(sys.stdin.buffer, settings["directory"], parent)
    import distributed  # noqa: F401  (sets up its loggers, which are then quietened)

    from ._cluster import dask_logging_configured

    # Warnings and above reach the caller's stderr, as from the workers of Dask's own local clusters.
    if not dask_logging_configured():
        logging.getLogger("distributed").setLevel(logging.WARNING)
    try:
        asyncio.run(_serve(settings))
    finally:
        # Losing the scheduler with the caller ends the worker too, maybe before the watch sees it.
        _tidy_if_orphaned(settings["directory"], parent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
