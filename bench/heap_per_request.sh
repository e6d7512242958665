#!/usr/bin/env bash
# Heap calls and bytes allocated per request for one or more pageserver
# binaries, taken with heaptrack: each binary serves two runs of different
# length (SHORT and LONG requests over CONNECTIONS keep-alive connections) and
# the difference between the two is divided by the extra requests, so that
# start-up and handshakes cancel out. Binaries alternate within each round;
# each run is in a private network namespace, server and client pinned.
#
#   bench/heap_per_request.sh [page|small|h2page|h2small] BINARY...
#
# ROUNDS (2), SHORT (2000), LONG (12000), CONNECTIONS (4).
set -euo pipefail
cd "$(dirname "$0")/.."
workload=${1:?usage: heap_per_request.sh WORKLOAD BINARY...}
shift
rounds=${ROUNDS:-2}
short=${SHORT:-2000}
long=${LONG:-12000}
connections=${CONNECTIONS:-4}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}

work=$(mktemp -d /tmp/heap.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
site=$work/site
mkdir -p "$site/templates" "$site/resource"
cp demo/templates/main.html "$site/templates/"
cp -r demo/resource/. "$site/resource/"
./tools/make_certs.sh "$site/certs" >/dev/null 2>&1
head -c 2048 /dev/urandom | base64 -w 64 | head -c 2048 > "$site/resource/small.txt"

case $workload in
  page) args="--h1 https://127.0.0.1:8443/" ;;
  small) args="--h1 https://127.0.0.1:8443/resource/small.txt" ;;
  h2page) args="-m 10 https://127.0.0.1:8443/" ;;
  h2small) args="-m 10 https://127.0.0.1:8443/resource/small.txt" ;;
  *) echo "unknown workload $workload" >&2; exit 2 ;;
esac

# One heaptrack run of `binary` serving `requests`; prints "calls bytes".
one_run() {
  local binary=$1 requests=$2 out=$work/run
  rm -f "$out".*
  unshare -n bash -c "
    set -e
    ip link set lo up
    cd '$site'
    taskset -c $server_cpus heaptrack -o '$out' '$binary' >/dev/null 2>&1 &
    tracker=\$!
    for _ in \$(seq 200); do curl -sk -o /dev/null https://127.0.0.1:8443/ && break; sleep 0.1; done
    taskset -c $client_cpus h2load -n $requests -c $connections -t 1 $args > '$work/load.txt' 2>&1
    kill -TERM \$(pgrep -P \$tracker -f '$binary')
    wait
  "
  grep -q "$requests succeeded" "$work/load.txt" || { echo "requests failed:" >&2; cat "$work/load.txt" >&2; return 1; }
  # The size histogram gives the bytes: "size count" per line.
  heaptrack_print -f "$out".* -H "$out.sizes" >/dev/null 2>&1
  awk '{calls += $2; bytes += $1 * $2} END {print calls, bytes}' "$out.sizes"
}

printf '%-40s %8s %12s\n' "binary ($workload, round)" "allocs" "bytes"
for r in $(seq "$rounds"); do
  for binary in "$@"; do
    binary=$(realpath "$binary")
    read -r c1 b1 <<<"$(one_run "$binary" "$short")"
    read -r c2 b2 <<<"$(one_run "$binary" "$long")"
    awk -v n=$((long - short)) -v c1="$c1" -v c2="$c2" -v b1="$b1" -v b2="$b2" -v name="$binary" -v r="$r" \
      'BEGIN {printf "%-40s %8.2f %12.0f\n", substr(name, length(name) - 31) " " r, (c2 - c1) / n, (b2 - b1) / n}'
  done
done
