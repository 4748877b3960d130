#!/usr/bin/env bash
# A single-node Slurm cluster on this host, for trying powderfit-batch's Slurm
# mode for real: munged with a generated key, slurmctld and slurmd with a
# generated slurm.conf (one node with 2 CPUs, no cgroups), everything under a
# state folder.  Run as root.
#   tools/slurm-local.sh start   starts it and prints the line to export SLURM_CONF
#   tools/slurm-local.sh stop    stops the daemons it started and removes the folder
# The state folder is $POWDERFIT_SLURM_DIR (default /tmp/powderfit-slurm).
set -euo pipefail

STATE=${POWDERFIT_SLURM_DIR:-/tmp/powderfit-slurm}
PLUGINS=$(dirname "$(ls /usr/lib/*/slurm-wlm/auth_munge.so /usr/lib/slurm/auth_munge.so 2>/dev/null | head -1)" 2>/dev/null || true)

die() { echo "slurm-local: $*" >&2; exit 1; }

stop() {
  [ -d "$STATE" ] || return 0
  for d in slurmd slurmctld munged; do
    if [ -f "$STATE/$d.pid" ]; then
      pid=$(cat "$STATE/$d.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$STATE"
}

start() {
  [ "$(id -u)" = 0 ] || die "must run as root (slurmd starts the jobs as their users)"
  for p in munged mungekey slurmctld slurmd sbatch sinfo; do
    command -v "$p" >/dev/null || die "$p not found: install the Debian packages slurm-wlm and munge"
  done
  [ -n "$PLUGINS" ] || die "the Slurm plugins (auth_munge.so) were not found"
  stop
  mkdir -p "$STATE"/{munge,spool/ctld,spool/d,log}
  chmod 711 "$STATE/munge"  # clients reach the socket; the key itself is readable by root only
  local node
  node=$(hostname -s)
  # munge: a fresh key and a socket of our own, so nothing of the host's is used.
  dd if=/dev/urandom of="$STATE/munge/munge.key" bs=1024 count=1 status=none
  chmod 400 "$STATE/munge/munge.key"
  munged --force --key-file="$STATE/munge/munge.key" --socket="$STATE/munge/munge.socket" \
    --pid-file="$STATE/munged.pid" --log-file="$STATE/log/munged.log" --seed-file="$STATE/munge/seed"
  cat > "$STATE/slurm.conf" <<CONF
ClusterName=powderfit
SlurmctldHost=$node
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$STATE/munge/munge.socket
PluginDir=$PLUGINS
StateSaveLocation=$STATE/spool/ctld
SlurmdSpoolDir=$STATE/spool/d
SlurmctldPidFile=$STATE/slurmctld.pid
SlurmdPidFile=$STATE/slurmd.pid
SlurmctldLogFile=$STATE/log/slurmctld.log
SlurmdLogFile=$STATE/log/slurmd.log
SlurmctldPort=${POWDERFIT_SLURM_PORT:-16817}
SlurmdPort=$(( ${POWDERFIT_SLURM_PORT:-16817} + 1 ))
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
KillWait=5
MinJobAge=30
MaxArraySize=10001
NodeName=$node CPUs=2 State=UNKNOWN
PartitionName=batch Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF="$STATE/slurm.conf"
  # No cgroup.conf: the cgroup plugin is only loaded, as process tracking and
  # task binding above use no cgroups.
  slurmctld -i 2>"$STATE/log/slurmctld.err" || die "slurmctld did not start: $(tail -n 5 "$STATE/log/slurmctld.log" 2>/dev/null)"
  slurmd 2>"$STATE/log/slurmd.err" || die "slurmd did not start: $(tail -n 5 "$STATE/log/slurmd.log" 2>/dev/null)"
  for _ in $(seq 60); do
    if sinfo -h -N -o '%T' 2>/dev/null | grep -qx idle; then
      echo "export SLURM_CONF=$SLURM_CONF"
      return 0
    fi
    sleep 1
  done
  die "the node did not become idle within a minute: $(sinfo -N 2>&1 | tail -2); see $STATE/log"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
