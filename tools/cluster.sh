#!/usr/bin/env bash
# Runs three pageserver instances behind HAProxy, all in private network
# namespaces, and a command beside the balancer; tears everything down when
# the command ends.
#
#   tools/cluster.sh [COMMAND [ARG...]]     (default COMMAND: an interactive shell)
#
# Layout. The script moves itself into a new network namespace, the front,
# which holds a bridge with the balancer's address 10.77.0.1 and the clients'
# addresses 10.77.0.100 to 10.77.0.131. Each instance runs in a network
# namespace of its own, joined to the bridge by a veth pair, on 10.77.0.11,
# .12 and .13, port 8443. HAProxy listens on 10.77.0.1:8443 in TCP mode and
# passes TLS through: source-address affinity (consistent hashing, so that
# only the clients of an instance that goes down move), and health checks
# that complete a TLS handshake and ask for "/" every 500 ms, so that they
# leave no line in the instances' logs.
#
# Nothing is named on the host: the namespaces live as long as the processes
# in them, so even a killed script leaves nothing behind.
#
# The command runs in the front namespace with:
#   CLUSTER_FRONT             the balancer's address and port
#   CLUSTER_CLIENT_ADDRESSES  source addresses a client may bind to
#   CLUSTER_INSTANCES         the instances' addresses, in order
#   CLUSTER_PIDS              the instances' process IDs, in that order
#   CLUSTER_LOGS              the instances' standard error files
#   CLUSTER_CERT              the certificate every instance serves
#   CLUSTER_HAPROXY_SOCKET    HAProxy's admin socket ("show stat" and the like)
# Each instance also serves /resource/instance.txt, which holds its name
# (s1, s2 or s3), so a client can tell which one answered.
#
# Settings from the environment: BIN_DIR (default build/bin), SITE (the site
# to serve, default demo/). Needs root, ip, haproxy and openssl.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "${CLUSTER_FRONT_NAMESPACE:-}" ]; then
  exec unshare -n env CLUSTER_FRONT_NAMESPACE=1 "$0" "$@"
fi

bin_dir=${BIN_DIR:-$root/build/bin}
site=${SITE:-$root/demo}
front=10.77.0.1
instances=(10.77.0.11 10.77.0.12 10.77.0.13)
client_addresses=()
for i in $(seq 100 131); do client_addresses+=("10.77.0.$i"); done

state=$(mktemp -d "${TMPDIR:-/tmp}/pageserver-cluster.XXXXXX")
pids=()
haproxy_pid=""
cleanup() {
  trap - EXIT INT TERM
  [ -n "$haproxy_pid" ] && kill "$haproxy_pid" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $haproxy_pid; do
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  done
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip link set lo up
ip link add br0 type bridge
ip addr add "$front/24" dev br0
for address in "${client_addresses[@]}"; do ip addr add "$address/24" dev br0; done
ip link set br0 up

"$root/tools/make_certs.sh" "$state/certs"

logs=()
for n in 1 2 3; do
  dir=$state/s$n
  mkdir -p "$dir"
  cp -R "$site/templates" "$site/resource" "$dir/"
  cp -R "$state/certs" "$dir/certs"
  echo "s$n" >"$dir/resource/instance.txt"
  # pageserver listens on every address of its namespace, so it may start
  # before its interface exists; unshare gives it a namespace of its own.
  (cd "$dir" && exec unshare -n "$bin_dir/pageserver" 2>"$dir/stderr.log") &
  pid=$!
  # Not a job of this shell: a client may kill an instance, and the shell
  # would report that.
  disown "$pid"
  pids+=("$pid")
  logs+=("$dir/stderr.log")
  # Its namespace exists once unshare has run in the new process.
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
  ip link add "veth$n" type veth peer name eth0 netns "$pid"
  ip link set "veth$n" master br0 up
  nsenter -t "$pid" -n ip link set lo up
  nsenter -t "$pid" -n ip addr add "${instances[n - 1]}/24" dev eth0
  nsenter -t "$pid" -n ip link set eth0 up
done

cat >"$state/haproxy.cfg" <<EOF
global
  log stdout format raw local0
  stats socket $state/haproxy.sock mode 600 level admin

defaults
  mode tcp
  log global
  timeout connect 2s
  timeout client 30s
  timeout server 30s
  # A connection refused by an instance that died is tried on another one,
  # even before the health checks notice.
  retries 2
  option redispatch

frontend https
  bind $front:8443
  default_backend pageservers

backend pageservers
  balance source
  hash-type consistent
  option httpchk
  http-check send meth GET uri / ver HTTP/1.1 hdr Host localhost
  http-check expect status 200
  default-server check check-ssl verify required ca-file $state/certs/localhost.cert check-sni localhost verifyhost localhost inter 500ms fall 2 rise 2
  server s1 ${instances[0]}:8443
  server s2 ${instances[1]}:8443
  server s3 ${instances[2]}:8443
EOF
haproxy -db -f "$state/haproxy.cfg" >"$state/haproxy.log" 2>&1 &
haproxy_pid=$!

# One command to HAProxy's admin socket; prints the answer.
haproxy_command() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
sys.stdout.write(b"".join(iter(lambda: s.recv(65536), b"")).decode())' "$state/haproxy.sock" "$1"
}

# Ready once HAProxy answers on its socket and counts every instance up.
for _ in $(seq 200); do
  up=$(haproxy_command "show stat" 2>/dev/null |
       awk -F, '$1 == "pageservers" && $2 ~ /^s[0-9]$/ && $18 == "UP"' | wc -l) || up=0
  [ "$up" = 3 ] && break
  kill -0 "$haproxy_pid" 2>/dev/null || { cat "$state/haproxy.log" >&2; exit 1; }
  sleep 0.1
done
if [ "$up" != 3 ]; then
  echo "cluster.sh: HAProxy does not see three instances up:" >&2
  cat "$state/haproxy.log" "${logs[@]}" >&2
  exit 1
fi

export CLUSTER_FRONT=$front:8443
export CLUSTER_CLIENT_ADDRESSES="${client_addresses[*]}"
export CLUSTER_INSTANCES="${instances[*]}"
export CLUSTER_PIDS="${pids[*]}"
export CLUSTER_LOGS="${logs[*]}"
export CLUSTER_CERT=$state/certs/localhost.cert
export CLUSTER_HAPROXY_SOCKET=$state/haproxy.sock
unset CLUSTER_FRONT_NAMESPACE
if [ $# -eq 0 ]; then
  echo "cluster up: HAProxy on $CLUSTER_FRONT, instances ${instances[*]}; leave the shell to tear it down" >&2
  set -- "${SHELL:-/bin/bash}"
fi
status=0
"$@" || status=$?
exit "$status"
