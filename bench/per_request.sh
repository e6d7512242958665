#!/usr/bin/env bash
# Counts per request for one or more pageserver binaries, side by side:
#   heap          heap calls and bytes allocated (heaptrack)
#   instructions  instructions executed (callgrind), where the machine has no
#                 hardware counters
# Each binary serves two runs of different length (SHORT and LONG requests
# over CONNECTIONS keep-alive connections) and the difference between the two
# is divided by the extra requests, so that start-up and handshakes cancel
# out. Binaries alternate within each round; each run is in a private network
# namespace, server and client pinned.
#
#   bench/per_request.sh heap|instructions page|small|h2page|h2small BINARY...
#
# ROUNDS (2), SHORT (2000), LONG (12000), CONNECTIONS (4).
set -euo pipefail
cd "$(dirname "$0")/.."
measure=${1:?usage: per_request.sh heap|instructions WORKLOAD BINARY...}
workload=${2:?usage: per_request.sh heap|instructions WORKLOAD BINARY...}
shift 2
rounds=${ROUNDS:-2}
short=${SHORT:-2000}
long=${LONG:-12000}
connections=${CONNECTIONS:-4}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-7}

work=$(mktemp -d /tmp/per_request.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
site=$work/site
mkdir -p "$site/templates" "$site/resource"
cp demo/templates/main.html "$site/templates/"
cp -r demo/resource/. "$site/resource/"
./tools/make_certs.sh "$site/certs" >/dev/null 2>&1
head -c 2048 /dev/urandom | base64 -w 64 | head -c 2048 > "$site/resource/small.txt"
# The server keeps a small file in its cache only once the file's change time
# is a few seconds old; wait for that, so that every run counts cache hits.
sleep 4

case $workload in
  page) args="--h1 https://127.0.0.1:8443/" ;;
  small) args="--h1 https://127.0.0.1:8443/resource/small.txt" ;;
  h2page) args="-m 10 https://127.0.0.1:8443/" ;;
  h2small) args="-m 10 https://127.0.0.1:8443/resource/small.txt" ;;
  *) echo "unknown workload $workload" >&2; exit 2 ;;
esac
case $measure in
  heap) tool="heaptrack -o $work/run" ;;
  instructions) tool="valgrind --tool=callgrind --callgrind-out-file=$work/run.out" ;;
  *) echo "unknown measure $measure" >&2; exit 2 ;;
esac

# One run of `binary` under the tool, serving `requests`; prints "a b", the
# run's totals of the two figures (instructions have one).
one_run() {
  local binary=$1 requests=$2 out=$work/run
  rm -f "$out".*
  unshare -n bash -c "
    set -e
    ip link set lo up
    cd '$site'
    taskset -c $server_cpus $tool '$binary' >/dev/null 2>&1 &
    tool=\$!
    for _ in \$(seq 600); do curl -sk -o /dev/null https://127.0.0.1:8443/ && break; sleep 0.1; done
    taskset -c $client_cpus h2load -n $requests -c $connections -t 1 $args > '$work/load.txt' 2>&1
    # The tool's process runs the server itself (valgrind) or as its child (heaptrack).
    kill -TERM \$(pgrep -P \$tool -f '$binary' || echo \$tool)
    wait
  "
  grep -q "$requests succeeded" "$work/load.txt" || { echo "requests failed:" >&2; cat "$work/load.txt" >&2; return 1; }
  if [ "$measure" = heap ]; then
    # The size histogram gives the bytes: "size count" per line.
    heaptrack_print -f "$out".* -H "$out.sizes" >/dev/null 2>&1
    awk '{calls += $2; bytes += $1 * $2} END {print calls, bytes}' "$out.sizes"
  else
    awk '/^summary:/ {print $2, 0}' "$out.out"
  fi
}

if [ "$measure" = heap ]; then names="allocs bytes"; else names="instructions -"; fi
printf '%-40s %12s %12s\n' "binary ($workload, round)" $names
for r in $(seq "$rounds"); do
  for binary in "$@"; do
    binary=$(realpath "$binary")
    read -r a1 b1 <<<"$(one_run "$binary" "$short")"
    read -r a2 b2 <<<"$(one_run "$binary" "$long")"
    awk -v n=$((long - short)) -v a1="$a1" -v a2="$a2" -v b1="$b1" -v b2="$b2" -v name="$binary" -v r="$r" \
      'BEGIN {printf "%-40s %12.2f %12.0f\n", substr(name, length(name) - 31) " " r, (a2 - a1) / n, (b2 - b1) / n}'
  done
done
