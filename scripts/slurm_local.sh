#!/usr/bin/env bash
# A one-machine SLURM for the tests of the batch path: `start` or `stop`.
# Everything it makes lives in one state directory (ZELVARA_SLURM_DIR, by default
# build/slurm): its own munge key and socket, the configuration, the daemons' spool,
# logs and pid files. Clients find it through SLURM_CONF=<dir>/slurm.conf.
# Its ports are picked free at start, so it never meets another SLURM on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ZELVARA_SLURM_DIR:-$PWD/build/slurm}
conf=$dir/slurm.conf

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

stop_pid_file() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

stop() {
  [ -d "$dir" ] || return 0
  # Jobs first, while the controller can still end them: the cluster is this script's alone.
  if [ -f "$dir/slurmctld.pid" ] && kill -0 "$(cat "$dir/slurmctld.pid")" 2>/dev/null; then
    SLURM_CONF=$conf scancel --full --quiet "--partition=batch,short" 2>/dev/null || true
    for _ in $(seq 100); do
      [ -z "$(SLURM_CONF=$conf squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  stop_pid_file "$dir/slurmd.pid"
  stop_pid_file "$dir/slurmctld.pid"
  stop_pid_file "$dir/munged.pid"
}

wait_for() {
  local what=$1 check=$2
  for _ in $(seq 300); do
    if eval "$check" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "slurm_local.sh: $what did not come up; its log:" >&2
  return 1
}

start() {
  stop
  rm -rf "$dir"
  mkdir -p "$dir/state" "$dir/spool"
  # munged refuses a socket directory that others cannot traverse, and a key that others can read.
  chmod 755 "$dir"
  mungekey --create --keyfile="$dir/munge.key"
  munged --socket="$dir/munge.socket" --key-file="$dir/munge.key" --log-file="$dir/munged.log" \
    --pid-file="$dir/munged.pid" --seed-file="$dir/munged.seed"
  wait_for munged "munge -S '$dir/munge.socket' -n | unmunge -S '$dir/munge.socket'" || {
    cat "$dir/munged.log" >&2
    exit 1
  }

  local host memory
  host=$(hostname -s)
  memory=$(slurmd -C | head -n 1 | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p')
  cat >"$conf" <<EOF
ClusterName=zelvara-tests
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
# No cgroups here: a job's processes are its process group.
ProctrackType=proctrack/pgid
TaskPlugin=task/none
MailProg=/bin/true
# A job that can never run is refused when it is submitted.
EnforcePartLimits=ALL
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
ReturnToService=2
# The node offers the same processors whatever the machine has, so jobs fit on a small one too.
SlurmdParameters=config_overrides
KillWait=5
InactiveLimit=0
NodeName=$host NodeAddr=127.0.0.1 CPUs=16 RealMemory=${memory:-1024} State=UNKNOWN
PartitionName=batch Nodes=$host Default=YES MaxTime=INFINITE State=UP
PartitionName=short Nodes=$host MaxTime=01:00:00 State=UP
EOF
  slurmctld -c -f "$conf"
  slurmd -f "$conf"
  wait_for "the SLURM node" "SLURM_CONF='$conf' sinfo -h -N -o %t | grep -qx idle" || {
    cat "$dir/slurmctld.log" "$dir/slurmd.log" >&2
    exit 1
  }
  echo "SLURM is up: SLURM_CONF=$conf"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
