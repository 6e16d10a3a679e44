"""A worker process of the local nalvo cluster: one Dask worker, hosting one QPU.

Started by the package with `python -P -m zelvara_python._dask_worker`. Its
settings, TLS key included, arrive as one JSON line on standard input, so
they never show in the process list; the pipe then stays open, and its end
(the parent exited, however abruptly) ends the worker.
"""

import asyncio
import json
import os
import signal
import sys
import threading


def _exit_when_parent_goes(stream):
    def watch():
        while stream.read(1 << 12):
            pass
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
    ) as worker:
        await worker.finished()


def main():
    # The family owns this process: Ctrl+C in the terminal is the caller's to handle.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    settings = json.loads(sys.stdin.buffer.readline())
    _exit_when_parent_goes(sys.stdin.buffer)
    import logging

    import distributed  # noqa: F401  (sets up its loggers, which are then quietened)

    logging.getLogger("distributed").setLevel(logging.ERROR)
    asyncio.run(_serve(settings))
    return 0


if __name__ == "__main__":
    sys.exit(main())
