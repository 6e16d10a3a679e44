"""How soon Ctrl+C stops a long zelvara.statevector.

    python bench/statevector_interrupt.py [--min 24] [--max 28] [--gates 60000]
                                          [--processors 1,0] [--tries 3] [--delay 1.5]

The circuit alternates rz and cp, each cp between a qubit below 13 and one from
13 up: with fusion on, every gate lands in a diagonal batch of 64, the heaviest
pass the simulator queues. A child interpreter, bound to the first K processors
(0: every processor this process may use), builds it, prints "started" and runs
statevector; the parent sends SIGINT `--delay` seconds later (plus a small,
different offset per try, so that the signal falls at different places within a
group) and times until the child reports KeyboardInterrupt. Prints the longest
and the median latency per size, fusion setting and processor count, and the
load average.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

CHILD = """
import os, sys
cpus = sorted(os.sched_getaffinity(0))
k = int(sys.argv[1])
if k:
    os.sched_setaffinity(0, cpus[:k])
import zelvara
n, gates, fusion = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "on"
qc = zelvara.Circuit(n)
for i in range(gates // 2):
    qc.rz(i % n, 0.1 + 1e-5 * i)
    qc.cp(i % 13, 13 + i % (n - 13), 0.2 + 1e-5 * i)
print("started", flush=True)
try:
    zelvara.statevector(qc, fusion=fusion)
    print("completed", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def latency(processors, n, gates, fusion, delay):
    """Seconds from SIGINT to the child's KeyboardInterrupt, or None if it completed first."""
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(processors), str(n), str(gates), "on" if fusion else "off"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        if child.stdout.readline().strip() != "started":
            raise RuntimeError("the child did not start")
        time.sleep(delay)
        sent = time.perf_counter()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().strip()
        took = time.perf_counter() - sent
        child.wait(timeout=600)
        return took if line == "interrupted" else None
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--min", type=int, default=24)
    parser.add_argument("--max", type=int, default=28)
    parser.add_argument("--gates", type=int, default=60000)
    parser.add_argument("--processors", default="1,0", help="comma-separated; 0: every processor")
    parser.add_argument("--fusion", default="on,off")
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--delay", type=float, default=1.5)
    args = parser.parse_args()
    available = len(os.sched_getaffinity(0))
    print(f"processors available: {available}; load average at start: {os.getloadavg()[0]:.1f}")
    print(f"{'procs':>5} {'qubits':>6} {'fusion':>6} {'max s':>8} {'median s':>9} {'load':>5}")
    for k in (int(p) for p in args.processors.split(",")):
        for n in range(args.min, args.max + 1):
            for fusion in (f == "on" for f in args.fusion.split(",")):
                seen = []
                for t in range(args.tries):
                    took = latency(k, n, args.gates, fusion, args.delay + 0.37 * t)
                    if took is not None:
                        seen.append(took)
                shown = k or available
                if not seen:
                    print(f"{shown:>5} {n:>6} {'on' if fusion else 'off':>6} completed before the signal", flush=True)
                    continue
                print(
                    f"{shown:>5} {n:>6} {'on' if fusion else 'off':>6} {max(seen):>8.3f} "
                    f"{statistics.median(seen):>9.3f} {os.getloadavg()[0]:>5.1f}",
                    flush=True,
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
