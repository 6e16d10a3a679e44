"""QPU workers from a batch system through dask-jobqueue: one job per node.

Each job starts a worker process of its own per QPU of its node and, when its
script ends, leaves a note of how in the family's directory, a private directory
inside jobqueue's shared-temp-directory that also holds the workers' TLS files
and, unless jobqueue's configuration names a log-directory, the jobs' logs. A
refused submission or a job that ended fails the family at once with the batch
system's own text. A small watcher process cancels the jobs and removes the
directory if the caller ends before it releases them.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import threading
import time

import dask

from ._allocation import (JOBQUEUE_VARIABLE, PROFILER_VARIABLE, Allocation, QpuWorkerError, Reaper, TlsFiles,
                          answer_timeout, close_cluster, connect_client, exit_text, place, profiler_asked_for,
                          scheduler_workers, temporary_security, watched_directory)
from ._reaper import remove_directory

LOG_TAIL_LINES = 20
STATE_INTERVAL = 1.0  # seconds between two questions to the batch system while its jobs wait
STATE_TIMEOUT = 20.0  # seconds for one answer
_POLL = 0.1
# A job in one of these states has left the queue for good.
_SLURM_ENDED = {"BOOT_FAIL", "CANCELLED", "COMPLETED", "DEADLINE", "FAILED", "NODE_FAIL", "OUT_OF_MEMORY",
                "PREEMPTED", "REVOKED", "TIMEOUT"}
_HTTP_ROUTES = "DASK_DISTRIBUTED__WORKER__HTTP__ROUTES"


def _import_jobqueue():
    # Importing dask-jobqueue makes Ctrl+C exit the interpreter; the caller's handler stays.
    previous = signal.getsignal(signal.SIGINT)
    try:
        import dask_jobqueue
    finally:
        if previous is not None and signal.getsignal(signal.SIGINT) is not previous:
            signal.signal(signal.SIGINT, previous)
    return dask_jobqueue


def jobqueue_classes():
    dask_jobqueue = _import_jobqueue()
    found = {}
    pending = [dask_jobqueue.JobQueueCluster]
    while pending:
        cls = pending.pop()
        pending.extend(cls.__subclasses__())
        name = getattr(getattr(cls, "job_cls", None), "config_name", None)
        if name:
            found.setdefault(name, cls)
    return found


def jobqueue_name(kind, classes):
    """The configuration name (slurm) of the class that `kind` names, as that name or as the class's (SLURMCluster)."""
    if kind in classes:
        return kind
    for name, cls in classes.items():
        if kind == cls.__name__:
            return name
    raise ValueError(f"{JOBQUEUE_VARIABLE}={kind!r} names no dask-jobqueue cluster class; expected one of "
                     f"{', '.join(sorted(classes))}, or a class's own name such as "
                     f"{', '.join(sorted(cls.__name__ for cls in classes.values()))}")


def _tls_configured():
    return bool(dask.config.get("distributed.comm.require-encryption", False)
                or dask.config.get("distributed.comm.tls.ca-file", None))


def _exit_status_text(status):
    # A shell reports a process ended by signal N as 128 + N.
    return exit_text(128 - status if 128 < status < 128 + 65 else status)


def _run_query(argv):
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=STATE_TIMEOUT,
                              check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout if done.returncode == 0 else None


def _slurm_states(job_ids):
    """SLURM's own state for each job it still knows, and which command said so.

    squeue knows a job until a while after it ended; sacct, where there is accounting, for good.
    """
    states = {}
    listed = _run_query(["squeue", "--noheader", "--states=all", "--format=%i %T", "--jobs=" + ",".join(job_ids)])
    for line in (listed or "").splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in job_ids:
            states[parts[0]] = ("squeue", parts[1])
    missing = [job_id for job_id in job_ids if job_id not in states]
    if missing and shutil.which("sacct") is not None:
        listed = _run_query(["sacct", "--noheader", "--parsable2", "--allocations", "--format=JobID,State",
                             "--jobs=" + ",".join(missing)])
        for line in (listed or "").splitlines():
            parts = line.split("|")
            if len(parts) == 2 and parts[0] in missing:
                states[parts[0]] = ("sacct", parts[1])
    return states


def _slurm_left_queue(job_ids):
    """The jobs that left SLURM's queue for good, each with SLURM's own account of its state."""
    states = _slurm_states(job_ids)
    left = {}
    for job_id in job_ids:
        if job_id not in states:
            left[job_id] = "neither squeue nor sacct knows it any more"
            continue
        command, state = states[job_id]
        # sacct adds who cancelled: "CANCELLED by 1000".
        if state.split()[0].rstrip("+") in _SLURM_ENDED:
            left[job_id] = f"{command} gives its state as {state}"
    return left


# How to ask each batch system which jobs have left its queue; for the others, only the jobs' notes tell.
_LEFT_QUEUE = {"slurm": _slurm_left_queue}


class _Jobs:
    """What the family's jobs did: their ids, refused submissions, and where their notes and logs go."""

    def __init__(self, source, submit, directory, log_directory, reaper, kind, family_name, n, n_nodes):
        self.source = source
        self.submit = submit
        self.directory = directory
        self.log_directory = log_directory
        self.reaper = reaper
        self.family_name = family_name
        self.n = n
        self.n_nodes = n_nodes
        self._left_queue = _LEFT_QUEUE.get(kind)
        self._asked = None  # when the batch system was last asked
        self._lock = threading.Lock()
        self.names = []  # the jobs' names, one per node
        self.ids = {}  # job name -> the batch system's job id
        self.refused = {}  # job name -> the submission command's own text

    def started(self, name):
        with self._lock:
            self.names.append(name)

    def refuse(self, name, text):
        with self._lock:
            self.refused[name] = text

    def submitted(self, name, job_id, cancel_command):
        with self._lock:
            self.ids[name] = job_id
        self.reaper.tell({"cancel": shlex.split(cancel_command) + [job_id]})

    def ended(self, name):
        """How the job's script ended, such as "exited with status 1", or None while it runs."""
        try:
            with open(os.path.join(self.directory, f"{name}.ended"), encoding="utf-8") as f:
                text = f.read().strip()
        except OSError:
            return None
        return _exit_status_text(int(text)) if text.isdigit() else "ended"

    def log_tail(self, job_id):
        try:
            own = re.compile(rf"(?<![0-9]){re.escape(job_id)}(?![0-9])")
            names = sorted(n for n in os.listdir(self.log_directory) if own.search(n))
        except OSError:
            return None
        errors = [n for n in names if n.endswith(".err") or f".e{job_id}" in n] or names
        lines = []
        for name in errors:
            try:
                with open(os.path.join(self.log_directory, name), encoding="utf-8", errors="replace") as f:
                    lines += f.read().splitlines()
            except OSError:
                pass
        return "\n".join(lines[-LOG_TAIL_LINES:]) or None

    def _qpu(self, name):
        """The first QPU of the job's node, the nodes taken in the order of jobqueue's numbers for their jobs."""
        with self._lock:
            names = sorted(self.names, key=lambda job: (len(job), job))
        node = min(names.index(name), self.n_nodes - 1) if name in names else 0
        index = next(i for i in range(self.n) if i * self.n_nodes // self.n == node)
        return f"QPU {index} of family {self.family_name!r}"

    def _ended_text(self, name, job_id, how):
        tail = self.log_tail(job_id)
        end = f"; the end of its error log:\n{tail}" if tail else "; it left no error log"
        return (f"{self._qpu(name)} could not start: its batch job {job_id} ({name}) ended before its workers "
                f"joined ({how}){end}")

    def problem(self):
        """Why a job will bring no worker: refused at submission, ended, or gone from the queue unrun."""
        with self._lock:
            refused = dict(self.refused)
            ids = dict(self.ids)
        if refused:
            name, text = min(refused.items())
            return f"{self.source}: {self.submit} refused job {name}: {text}"
        for name, job_id in sorted(ids.items()):
            how = self.ended(name)
            if how is not None:
                return self._ended_text(name, job_id, how)
        # A job that never ran wrote no note: the batch system alone knows it is gone.
        now = time.monotonic()
        if self._left_queue is None or not ids or (self._asked is not None and now - self._asked < STATE_INTERVAL):
            return None
        self._asked = now
        left = self._left_queue(sorted(ids.values()))
        for name, job_id in sorted(ids.items()):
            if job_id in left:
                how = self.ended(name)  # it may have run after all, and ended just now
                if how is not None:
                    return self._ended_text(name, job_id, how)
                return (f"{self._qpu(name)} could not start: its batch job {job_id} ({name}) left the queue "
                        f"before its workers joined ({left[job_id]})")
        return None


def _job_class(base):
    class FamilyJob(base):
        """A node's job: a worker process of its own for each of the node's QPUs, and a note when it ends."""

        def __init__(self, *args, jobs=None, **kwargs):
            super().__init__(*args, **kwargs)
            self.jobs = jobs
            command = self._command_template
            per_node = self.worker_processes or 1
            if per_node > 1:
                nworkers = f" --nworkers {per_node}"
                if nworkers not in command:
                    raise ValueError(f"the worker command {command!r} does not start dask workers")
                command = command.replace(nworkers, "", 1)
            own_name = f" --name {self.name}"
            if own_name not in command:
                raise ValueError(f"the worker command {command!r} does not name its worker")
            names = [f"{self.name}-{q}" for q in range(per_node)] if per_node > 1 else [self.name]
            # A cancelled job's workers end on the same signal; the note at the end still says how.
            lines = ["trap : TERM", "zelvara_pids="]
            for name in names:
                lines.append(command.replace(own_name, f" --name {name}", 1) + " &")
                lines.append('zelvara_pids="$zelvara_pids $!"')
            note = shlex.quote(os.path.join(jobs.directory, f"{self.name}.ended")) if jobs else "/dev/null"
            lines += [
                "zelvara_status=0",
                'for zelvara_pid in $zelvara_pids; do wait "$zelvara_pid" || zelvara_status=$?; done',
                f'echo "$zelvara_status" > {note}',
            ]
            self._command_template = "\n".join(lines)

        async def _submit_job(self, script_filename):
            try:
                return await super()._submit_job(script_filename)
            except RuntimeError as exc:
                # jobqueue's text ends with the command's own standard error.
                text = str(exc).rsplit("stderr:\n", 1)[-1].strip() or str(exc)
                if self.jobs is None:
                    raise
                # The family fails on it at once, with this text; Dask need not log it as well.
                self.jobs.refuse(self.name, text)
                return ""

        def _job_id_from_submit_output(self, out):
            return super()._job_id_from_submit_output(out) if out else None

        async def start(self):
            if self.jobs is not None:
                self.jobs.started(self.name)
            await super().start()
            if self.jobs is not None and self.job_id:
                self.jobs.submitted(self.name, self.job_id, self.cancel_command)

    FamilyJob.__name__ = FamilyJob.__qualname__ = f"Family{base.__name__}"
    return FamilyJob


def _asks_for_dashboard(scheduler_options, worker_args):
    return (bool(scheduler_options.get("dashboard")) or "dashboard_address" in scheduler_options,
            any(arg in ("--dashboard", "--dashboard-address") for arg in worker_args))


def jobqueue_cluster(kind, n, n_nodes, cores_per_qpu, t, seconds, directory=None, jobs=None):
    """The batch cluster for a family, not yet scaled: one job per node.

    Queue, account, memory and the rest come from jobqueue's own configuration;
    this sets what the family decides: cores, one worker process per QPU of a
    node, the walltime, and worker lifetimes within it.
    """
    from distributed import Security

    classes = jobqueue_classes()
    kind = jobqueue_name(kind, classes)
    section = f"jobqueue.{kind}"
    if dask.config.get(f"{section}.memory", None) is None:
        raise ValueError(f"set `memory` in jobqueue's configuration file: the memory of one node's job, "
                         f"under jobqueue: {kind}:, such as `memory: 8GB`")
    per_node = -(-n // n_nodes)
    scheduler_options = dict(dask.config.get(f"{section}.scheduler-options", None) or {})
    extra = list(dask.config.get(f"{section}.worker-extra-args", None) or [])
    scheduler_dashboard, worker_dashboard = _asks_for_dashboard(scheduler_options, extra)
    prologue = list(dask.config.get(f"{section}.job-script-prologue", None) or [])
    prologue += [f"export {variable}={cores_per_qpu}"
                 for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")]
    extra += ["--lifetime", f"{seconds}s"]
    routes = {}
    # Unless asked for, no web pages: they would show the family to anyone who reaches the hosts.
    if not scheduler_dashboard:
        scheduler_options.update(dashboard=False, dashboard_address="127.0.0.1:0")
        routes["distributed.scheduler.http.routes"] = []
    if not worker_dashboard:
        prologue.append(f"export {_HTTP_ROUTES}='[]'")
        extra += ["--no-dashboard", "--dashboard-address", "127.0.0.1:0"]
    # The sampling profiler feeds only those pages, and costs a QPU a good share of each call.
    if not profiler_asked_for():
        prologue.append(f"export {PROFILER_VARIABLE}=False")
    options = {}
    if directory is not None:
        options["shared_temp_directory"] = directory
        if dask.config.get(f"{section}.log-directory", None) is None:
            options["log_directory"] = directory
    if _tls_configured():
        security = Security()  # the caller's TLS configuration
    else:
        # Certificates made for this cluster alone. As files in the family's directory, which the nodes see
        # and the watcher removes: held as text, the key would go to a temporary directory of Dask's in the
        # caller for each connection.
        security = temporary_security()
        if directory is not None:
            security = TlsFiles(directory, shared=True).security(
                security.tls_ca_file, security.tls_worker_cert, security.tls_worker_key)
    with dask.config.set(routes):
        return classes[kind](
            job_cls=_job_class(classes[kind].job_cls),
            jobs=jobs,
            cores=cores_per_qpu * per_node,
            processes=per_node,
            walltime=t,
            nanny=False,
            job_script_prologue=prologue,
            worker_extra_args=extra,
            scheduler_options=scheduler_options,
            security=security,
            **options,
        )


def _family_directory(kind, reaper):
    shared = dask.config.get(f"jobqueue.{kind}.shared-temp-directory", None)
    try:
        base = os.path.expanduser(os.path.expandvars(shared)) if shared else os.getcwd()
    except FileNotFoundError:
        raise QpuWorkerError(f"jobqueue's configuration sets no shared-temp-directory for {kind}, and the current "
                             f"directory, used instead, was deleted") from None
    try:
        return watched_directory(reaper, base, ".zelvara-nalvo-")
    except OSError as exc:
        raise QpuWorkerError(f"cannot make the family's directory in jobqueue's shared-temp-directory "
                             f"{base!r}: {exc}") from None


def _remove_directory(cluster, directory):
    # jobqueue keeps its copies of the credentials open, to delete them when it lets them go.
    for name, value in list(vars(cluster).items() if cluster is not None else ()):
        if name.startswith("_job_") and hasattr(value, "close"):
            try:
                value.close()
            except OSError:
                pass
    remove_directory(directory)


class BatchAllocation(Allocation):
    def worker_gone(self, index, settle=0.0):
        name, job_id = self.qpu_jobs[index]
        deadline = time.monotonic() + settle
        while True:
            how = self.jobs.ended(name)
            if how is not None:
                return f"its batch job {job_id} ended ({how})"
            if time.monotonic() >= deadline:
                return None
            time.sleep(_POLL)

    def close(self):
        try:
            super().close()
        finally:
            _remove_directory(self.cluster, self.jobs.directory)
            self.jobs.reaper.done()


def allocate(family_name, kind, n, n_nodes, cores_per_qpu, t, seconds):
    source = f"the dask-jobqueue {kind!r} cluster ({JOBQUEUE_VARIABLE})"
    try:
        classes = jobqueue_classes()
    except ImportError as exc:
        raise QpuWorkerError(f"{JOBQUEUE_VARIABLE} is set but dask-jobqueue cannot be imported: {exc}") from None
    try:
        kind = jobqueue_name(kind, classes)
    except ValueError as exc:
        raise QpuWorkerError(f"cannot configure {source}: {exc}") from None
    submit = classes[kind].job_cls.submit_command.split()[0]
    if shutil.which(submit) is None:
        raise QpuWorkerError(f"cannot submit jobs to {source}: its command {submit!r} is not on PATH")
    # The watcher first: it knows of the directory before there is one, so none outlives the caller.
    reaper = Reaper()
    directory = cluster = allocation = None
    try:
        directory = _family_directory(kind, reaper)
        log_directory = dask.config.get(f"jobqueue.{kind}.log-directory", None) or directory
        jobs = _Jobs(source, submit, directory, log_directory, reaper, kind, family_name, n, n_nodes)
        try:
            cluster = jobqueue_cluster(kind, n, n_nodes, cores_per_qpu, t, seconds, directory, jobs)
        except (ValueError, TypeError, OSError) as exc:
            raise QpuWorkerError(f"cannot configure {source}: {exc}") from None
        client = connect_client(cluster, set_as_default=False, direct_to_workers=True)
        allocation = BatchAllocation(source, client, cluster)
        allocation.jobs = jobs
        allocation.answer_timeout = answer_timeout()
        cluster.scale(jobs=n_nodes)
        # A queued job may wait; the allocation's own time limit bounds the wait.
        deadline = time.monotonic() + seconds
        while True:
            workers = scheduler_workers(client)
            if len(workers) >= n:
                break
            problem = jobs.problem()
            if problem is not None:
                raise QpuWorkerError(problem)
            if time.monotonic() > deadline:
                raise QpuWorkerError(f"{source} did not start {n} worker(s) within the time limit {t}")
            time.sleep(_POLL)
        allocation.assign(workers, place(workers, n, n_nodes, source))
        per_node = -(-n // n_nodes)
        allocation.qpu_jobs = []
        for address in allocation.workers:
            name = workers[address]["name"]
            job = name.rsplit("-", 1)[0] if per_node > 1 else name
            allocation.qpu_jobs.append((job, jobs.ids.get(job, "?")))
        return allocation
    except BaseException:
        if allocation is not None:
            allocation.close()
        else:
            try:
                if cluster is not None:
                    close_cluster(cluster)
            finally:
                if directory is not None:
                    _remove_directory(cluster, directory)
                reaper.done()
        raise
