#!/usr/bin/env bash
# Side-by-side load runs: pageserver against two peer servers (nginx and h2o
# from Debian) serving the same bytes with the same certificate and TLS
# settings, each pinned to the same cores, each in a private network
# namespace of its own so that nothing else on the machine meets port 8443.
#
#   bench/peers.sh [rounds] [seconds]
#
# Workloads (servers alternate within each round; the median is reported):
#   page       wrk, HTTP/1.1 keep-alive GET / of the demo page with 64 connections
#   hello      the same for a page of one action ("<p>Hello {{.}}</p>")
#   handshake  h2load --h1 with "Connection: close": one full TLS handshake per
#              request (the client is told not to offer tickets, so no resumption);
#              HANDSHAKES requests in all (20000 by default)
#   small      wrk, keep-alive GET of a 2 KiB file under /resource/
#   large      8 parallel downloads of a 64 MiB file under /resource/ (curl), MiB/s
#   h2page     h2load, HTTP/2 GET / of the demo page with 64 connections of 10 streams
#              each, 8 client threads
#   h2hello    the same for the one-action page
#   h2many     h2load, HTTP/2 GET / of the one-action page with 256 connections of 10
#              streams each, 8 client threads
#   h2small    the same for the 2 KiB file
#   h2large    8 parallel downloads of the 64 MiB file over HTTP/2 (curl --http2), MiB/s
#   idle1      IDLE_CONNECTIONS (2000) idle HTTP/1.1 keep-alive connections, each after
#              one request: the server's resident memory per connection, KiB
#   idle2      the same for idle HTTP/2 connections
#
# pageserver renders "/" from its template on every request; the peers serve
# pageserver's rendering of the same template, saved once as a static file, so
# the page rows compare pageserver's rendering against a peer's file serving.
# The handshake workload fetches the demo page.
#
# For the request workloads (all but large, h2large, idle1 and idle2) the
# server's CPU time (user + system, all of its processes) per request is
# printed as well, in microseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${1:-3}
seconds=${2:-10}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-11}
workloads=${WORKLOADS:-hello page handshake small large h2hello h2page h2small h2large h2many idle1 idle2}
idle_connections=${IDLE_CONNECTIONS:-2000}
handshakes=${HANDSHAKES:-20000}
servers=${SERVERS:-pageserver nginx h2o}
# BASELINE=path/to/an/older/pageserver adds the server "baseline" (put it in
# SERVERS), run exactly like pageserver, to measure a change side by side.
baseline=${BASELINE:-}

WITH_PEERS=1 ./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target pageserver >/dev/null

work=$(mktemp -d /tmp/peers.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Copies, so that a rebuild during the run changes nothing.
cp build/bin/pageserver "$work/pageserver"
if [ -n "$baseline" ]; then cp "$baseline" "$work/baseline"; baseline=$work/baseline; fi
suites='ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:@SECLEVEL=0'

# The working directory of pageserver doubles as the document root of the peers.
site=$work/site
. bench/bench_site.sh
. bench/openssl_configs.sh
make_bench_site "$site"
head -c $((64 << 20)) /dev/urandom > "$site/resource/large.bin"
# The peers' workers drop root for an unprivileged user, who must read the files.
chmod -R a+rX "$work"
# pageserver keeps a small file in memory only once its status has stood for
# 3 seconds: every round measures the steady state of an unchanging site.
sleep 3.5

write_server_openssl_conf "$work/server-openssl.cnf"
write_client_openssl_conf "$work/client-openssl.cnf"

# The pages "/" serves, by name: pageserver's template and, once rendered, the
# file the peers serve in its place.
mkdir -p "$work/pages" "$work/www"
cp demo/templates/main.html "$work/pages/demo.template"
printf '<p>Hello {{.}}</p>\n' > "$work/pages/hello.template"
page_of() {  # workload -> the page its "/" serves
  case $1 in
    hello|h2hello|h2many) echo hello ;;
    *) echo demo ;;
  esac
}
use_page() {  # page: the next server started serves it at "/"
  # Copied only when they differ, so that the files' statuses stay as they are.
  cmp -s "$work/pages/$1.template" "$site/templates/main.html" || cp "$work/pages/$1.template" "$site/templates/main.html"
  if [ -f "$work/pages/$1.html" ] && ! cmp -s "$work/pages/$1.html" "$work/www/index.html"; then
    cp "$work/pages/$1.html" "$work/www/index.html"
  fi
}

mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections 20000; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  sendfile on;
  server {
    listen 8443 ssl http2;
    ssl_certificate $site/certs/localhost.cert;
    ssl_certificate_key $site/certs/localhost.key;
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2;
    ssl_ciphers '$suites';
    ssl_prefer_server_ciphers on;
    ssl_ecdh_curve X25519:prime256v1:secp384r1:secp521r1;
    ssl_session_cache off;
    ssl_session_tickets on;
    root $work/www;
    location = / { default_type text/html; try_files /index.html =404; }
    location /resource/ { root $site; }
  }
}
CONF

cat > "$work/h2o.conf" <<CONF
num-threads: 4
max-connections: 100000
ssl-session-resumption:
  mode: ticket
http1-request-timeout: 3600
http2-idle-timeout: 3600
listen:
  port: 8443
  ssl:
    certificate-file: $site/certs/localhost.cert
    key-file: $site/certs/localhost.key
    minimum-version: TLSv1
    cipher-suite: "$suites"
    cipher-preference: server
hosts:
  default:
    paths:
      /:
        file.dir: $work/www
      /resource:
        file.dir: $site/resource
CONF

# Start one server inside the current (private) network namespace.
start_server() {
  case $1 in
    pageserver) (cd "$site" && exec taskset -c "$server_cpus" "$work/pageserver" 2>"$work/pageserver.log") & ;;
    baseline) (cd "$site" && exec taskset -c "$server_cpus" "$baseline" 2>"$work/baseline.log") & ;;
    nginx) OPENSSL_CONF=$work/server-openssl.cnf taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" & ;;
    h2o) OPENSSL_CONF=$work/server-openssl.cnf taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >"$work/h2o.log" 2>&1 & ;;
  esac
  for _ in $(seq 100); do
    if curl -sk -o /dev/null https://127.0.0.1:8443/; then
      # Every workload's target must really be served, or the figures mean nothing.
      for target in / /resource/small.txt /resource/large.bin; do
        code=$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:8443$target")
        [ "$code" = 200 ] || { echo "$1 answers $code for $target" >&2; return 1; }
      done
      # The HTTP/2 workloads must not fall back to HTTP/1.1.
      [ "$(curl -sk --http2 -o /dev/null -w '%{http_version}' https://127.0.0.1:8443/)" = 2 ] ||
        { echo "$1 does not offer HTTP/2" >&2; return 1; }
      # Every server's "/" is the page pageserver rendered (once that is saved).
      if [ -f "$work/www/index.html" ] && ! curl -sk https://127.0.0.1:8443/ | cmp -s - "$work/www/index.html"; then
        echo "$1 serves another page at /" >&2; return 1
      fi
      return 0
    fi
    sleep 0.1
  done
  echo "$1 did not start" >&2
  return 1
}

# The server's processes: the one started and all its descendants.
server_pids() {
  local pids=$1 next=$1
  while [ -n "$next" ]; do
    next=$(for p in $next; do pgrep -P "$p"; done | tr '\n' ' ')
    pids="$pids $next"
  done
  echo $pids
}

# CPU clock ticks (user + system) used so far by the given processes.
cpu_ticks() {
  local total=0 t
  for p in "$@"; do
    t=$(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')
    total=$((total + t))
  done
  echo $total
}

# Prints the workload's figure; for the request workloads also the server's
# CPU microseconds per request.
run_load() {
  local workload=$1 server_pid=$2
  local client="taskset -c $client_cpus env OPENSSL_CONF=$work/client-openssl.cnf"
  local pids ticks_before out requests rate
  pids=$(server_pids "$server_pid")
  ticks_before=$(cpu_ticks $pids)
  case $workload in
    page|hello|small)
      local target=/
      [ "$workload" = small ] && target=/resource/small.txt
      out=$($client wrk -t 8 -c 64 -d "${seconds}s" "https://127.0.0.1:8443$target")
      rate=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
      requests=$(echo "$out" | awk '/requests in/ {print $1}') ;;
    handshake)
      # A fixed count: h2load's timed mode does not end when every request closes its connection.
      rate=$($client h2load --h1 -n "$handshakes" -c 64 -t 8 -H 'Connection: close' https://127.0.0.1:8443/ 2>/dev/null |
        awk '/^finished in/ {gsub(",", "", $4); print $4}')
      requests=$handshakes ;;
    h2page|h2hello|h2small|h2many)
      local target=/ connections=64
      [ "$workload" = h2small ] && target=/resource/small.txt
      [ "$workload" = h2many ] && connections=256
      out=$($client h2load -D "$seconds" -c $connections -m 10 -t 8 "https://127.0.0.1:8443$target" 2>/dev/null)
      rate=$(echo "$out" | awk '/^finished in/ {gsub(",", "", $4); print $4}')
      requests=$(echo "$out" | awk '/^requests:/ {print $6}') ;;
    large|h2large)
      local start end dl=() version=--http1.1
      [ "$workload" = h2large ] && version=--http2
      start=$(date +%s.%N)
      for i in $(seq 8); do
        $client curl -sk $version -o /dev/null https://127.0.0.1:8443/resource/large.bin &
        dl+=($!)
      done
      wait "${dl[@]}"
      end=$(date +%s.%N)
      echo "scale=1; 8 * 64 / ($end - $start)" | bc
      return ;;
    idle1|idle2)
      local protocol=h1
      [ "$workload" = idle2 ] && protocol=h2
      ulimit -n "$(ulimit -Hn)"
      taskset -c "$client_cpus" python3 "$root/bench/idle_connections.py" $protocol "$idle_connections" $pids
      return ;;
  esac
  local ticks=$(( $(cpu_ticks $pids) - ticks_before ))
  echo "$rate $(echo "scale=1; $ticks * 1000000 / $(getconf CLK_TCK) / $requests" | bc)"
}

one_run() {  # server workload -> figure; runs inside its own network namespace
  use_page "$(page_of "$2")"
  unshare -n bash -c "
    set -e
    ip link set lo up
    $(declare -f start_server server_pids cpu_ticks run_load)
    work='$work' site='$site' root='$root' baseline='$baseline' server_cpus='$server_cpus' client_cpus='$client_cpus' seconds='$seconds' handshakes='$handshakes' idle_connections='$idle_connections'
    ulimit -n "$(ulimit -Hn)"
    start_server $1 >/dev/null
    trap 'kill %1 2>/dev/null; wait 2>/dev/null' EXIT
    run_load $2 \$(jobs -p %1)
  "
}

# The page bytes the peers serve are the bytes pageserver renders.
for page in hello demo; do
  use_page $page
  rm -f "$work/www/index.html"
  unshare -n bash -c "ip link set lo up; $(declare -f start_server); work='$work' site='$site' root='$root' server_cpus='$server_cpus'; start_server pageserver >/dev/null; curl -sk https://127.0.0.1:8443/ > '$work/pages/$page.html'; kill %1"
  [ -s "$work/pages/$page.html" ] || { echo "pageserver rendered no $page page" >&2; exit 1; }
  echo "$page page: $(wc -c < "$work/pages/$page.html") bytes"
done
use_page demo
chmod -R a+rX "$work/www"
echo "server cores $server_cpus, client cores $client_cpus; $rounds rounds of ${seconds}s"

declare -A rates cpus
for workload in $workloads; do
  for r in $(seq "$rounds"); do
    for s in $servers; do
      v=$(one_run "$s" "$workload" || true)
      echo "  $workload $s round $r: ${v:-failed}" >&2
      read -r rate cpu <<<"$v" || true
      rates[$workload.$s]+="${rate:-} "
      cpus[$workload.$s]+="${cpu:-} "
    done
  done
done

median() { tr ' ' '\n' | awk NF | sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "n/a"}'; }
ratio() { if [ "$1" != n/a ] && [ "$2" != n/a ] && awk "BEGIN{exit !($2 > 0)}"; then echo "scale=3; $1 / $2" | bc; else echo n/a; fi; }
printf '%-10s' workload; for s in $servers; do printf '%12s' "$s"; done
for s in $servers; do [ "$s" = pageserver ] || printf '%10s' "/$s"; done
printf '%20s' "CPU us/request"; for s in $servers; do [ "$s" = pageserver ] || printf '%10s' "/$s"; done; echo
for workload in $workloads; do
  printf '%-10s' "$workload"
  declare -A m c
  for s in $servers; do
    m[$s]=$(echo "${rates[$workload.$s]}" | median)
    c[$s]=$(echo "${cpus[$workload.$s]}" | median)
    printf '%12s' "${m[$s]}"
  done
  for s in $servers; do [ "$s" = pageserver ] || printf '%10s' "$(ratio "${m[pageserver]}" "${m[$s]}")"; done
  cpu_list=""; for s in $servers; do cpu_list+="${c[$s]} "; done
  printf '%20s' "$(echo $cpu_list | tr ' ' '/')"
  for s in $servers; do [ "$s" = pageserver ] || printf '%10s' "$(ratio "${c[pageserver]}" "${c[$s]}")"; done
  echo
done
units="page/hello/small/h2page/h2hello/h2small/h2many: requests per second; handshake: requests (one new TLS connection each) per second; large/h2large: MiB/s; idle1/idle2: KiB per connection (lower is better); ratios are pageserver / peer"
echo "$units"
