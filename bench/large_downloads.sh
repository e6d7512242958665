#!/usr/bin/env bash
# Large-file throughput of two pageserver builds side by side: in each round
# both serve PARALLEL downloads (default 8) of a 64 MiB file, each download
# repeated REPEAT times (default 4) on its own connection, alternating which
# build goes first; every server runs pinned to SERVER_CPUS in a private
# network namespace of its own. Prints MiB/s per round and the median ratio.
#
#   bench/large_downloads.sh OLD_BINARY NEW_BINARY [rounds] [http1|h2]
set -euo pipefail
cd "$(dirname "$0")/.."
old=$1 new=$2 rounds=${3:-5} protocol=${4:-http1}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-11}
parallel=${PARALLEL:-8}
repeat=${REPEAT:-4}

work=$(mktemp -d /tmp/large_downloads.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/site/templates" "$work/site/resource"
echo 'Hello {{.}}' > "$work/site/templates/main.html"
./tools/make_certs.sh "$work/site/certs" >/dev/null 2>&1
head -c $((64 << 20)) /dev/urandom > "$work/site/resource/large.bin"
cp "$old" "$work/old"
cp "$new" "$work/new"

# One measurement: MiB/s of all downloads together, inside a fresh namespace.
cat > "$work/one.sh" <<'ONE'
set -eu
ip link set lo up
cd "$1/site"
taskset -c "$2" "$1/$3" 2>/dev/null &
server=$!
for _ in $(seq 100); do curl -sk -o /dev/null https://127.0.0.1:8443/ && break; sleep 0.05; done
version=--http1.1
[ "$4" = h2 ] && version=--http2
urls=$(for _ in $(seq "$7"); do printf 'https://127.0.0.1:8443/resource/large.bin '; done)
outputs=$(for u in $urls; do printf -- '-o /dev/null %s ' "$u"; done)
clients=""
start=$(date +%s.%N)
for _ in $(seq "$6"); do
  # One connection per client, the file fetched REPEAT times over it.
  taskset -c "$5" curl -sk $version $outputs &
  clients="$clients $!"
done
wait $clients
end=$(date +%s.%N)
kill $server
echo "scale=1; $6 * $7 * 64 / ($end - $start)" | bc
ONE

declare -a olds news ratios
for round in $(seq "$rounds"); do
  order="old new"
  [ $((round % 2)) = 0 ] && order="new old"
  for which in $order; do
    rate=$(unshare -n bash "$work/one.sh" "$work" "$server_cpus" "$which" "$protocol" "$client_cpus" "$parallel" "$repeat")
    echo "  $protocol $which round $round: $rate MiB/s"
    if [ "$which" = old ]; then olds+=("$rate"); else news+=("$rate"); fi
  done
  ratios+=("$(echo "scale=3; ${news[-1]} / ${olds[-1]}" | bc)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
echo "$protocol: old $(median "${olds[@]}") MiB/s, new $(median "${news[@]}") MiB/s, median ratio new/old $(median "${ratios[@]}")"
