#!/usr/bin/env bash
# Counts per request for one pageserver binary and one workload, taken with
# perf stat on the running server (kernel tracepoints, so the server runs at
# full speed, unlike under strace): CPU time, system calls by name and page
# faults; with HEAP=1 instead the heap calls (libc probes). In a private
# network namespace, server and client pinned like bench/peers.sh.
#
#   bench/counts.sh [binary] [page|page-wrk|small|handshake] [requests]
#
# page-wrk runs wrk for 5 seconds instead of a count (the peer runs' client).
#
# CONNECTIONS (64) sets the number of client connections.
#
# The heap probes are made once with
#   perf probe -x /lib/x86_64-linux-gnu/libc.so.6 -a malloc -a free -a calloc -a realloc
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/bin/pageserver}")
workload=${2:-page}
requests=${3:-50000}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-11}

work=$(mktemp -d /tmp/counts.XXXXXX)
trap 'rm -rf "$work"' EXIT
site=$work/site
. bench/bench_site.sh
. bench/openssl_configs.sh
make_bench_site "$site"
# pageserver keeps a small file in memory only once its status has stood for
# 3 seconds; measure the steady state of a site whose files do not change.
sleep 3.5
write_client_openssl_conf "$work/client-openssl.cnf"

calls="recvfrom sendto epoll_wait epoll_ctl accept4 setsockopt getsockname getpeername ioctl shutdown close madvise futex openat newfstatat newfstat read pread64 lseek"
events="task-clock,raw_syscalls:sys_enter,page-faults"
for c in $calls; do events+=",syscalls:sys_enter_$c"; done
# Heap probes slow every call down (and so change the timing of the rest):
# they are counted in a run of their own, with HEAP=1.
if [ "${HEAP:-0}" = 1 ] && perf probe -l 2>/dev/null | grep -q 'probe_libc:malloc'; then
  events="probe_libc:malloc,probe_libc:calloc,probe_libc:realloc,probe_libc:free"
fi
case $workload in
  page) load="h2load --h1 -n $requests -c ${CONNECTIONS:-64} -t 8 https://127.0.0.1:8443/" ;;
  page-wrk) load="wrk -t 8 -c 64 -d 5s https://127.0.0.1:8443/" ;;
  small) load="h2load --h1 -n $requests -c ${CONNECTIONS:-64} -t 8 https://127.0.0.1:8443/resource/small.txt" ;;
  handshake) load="h2load --h1 -n $requests -c ${CONNECTIONS:-64} -t 8 -H 'Connection: close' https://127.0.0.1:8443/" ;;
esac

unshare -n bash -c "
  set -e
  ip link set lo up
  cd '$site'
  taskset -c $server_cpus '$binary' 2>/dev/null &
  server=\$!
  for _ in \$(seq 100); do curl -sk -o /dev/null https://127.0.0.1:8443/ && break; sleep 0.1; done
  perf stat -x, -e '$events' -p \$server -o '$work/perf.txt' &
  perf=\$!
  sleep 0.5
  OPENSSL_CONF='$work/client-openssl.cnf' taskset -c $client_cpus $load > '$work/load.txt'
  kill -INT \$perf; wait \$perf || true
  kill \$server
"
if grep -q "requests in" "$work/load.txt"; then
  requests=$(awk '/requests in/ {print $1}' "$work/load.txt")  # wrk: as many as it made
else
  grep -q "succeeded, 0 errored" "$work/load.txt" || grep "requests:" "$work/load.txt" || true
fi
echo "$workload: $requests requests; per request:"
awk -F, -v n="$requests" '$3 == "task-clock" {printf "  %-14s %10.3f\n", "CPU us", $1 * 1000 / n}
  $1 ~ /^[0-9]+$/ {name=$3; sub("syscalls:sys_enter_", "", name); sub("raw_syscalls:sys_enter", "system calls", name); sub("probe_libc:", "", name); printf "  %-14s %10.3f\n", name, $1 / n}' "$work/perf.txt"
