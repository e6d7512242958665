#!/usr/bin/env bash
# Soak test: the sanitizer (or optimised) build of pageserver under a mix of real clients
# (wrk, h2load, curl) and hostile ones (tools/soak_clients.py: garbage,
# clients that vanish mid-handshake, mid-request, mid-response and mid-listing,
# HTTP/2 listing streams that reset, hoarders of unfinished heads, some
# resetting while they hold head budget, HTTP/2 connections hoarding
# unfinished frames that announce 1 MiB, HTTP/2 streams whose header blocks
# HPACK amplifies to 1 MB each),
# in a private network namespace, for ROUNDS rounds of
# SECONDS each.
#
#   tools/soak.sh [SECONDS] [ROUNDS]      (defaults: 30 seconds, 2 rounds)
#
#   SOAK_BUILD=sanitize (default) soaks the sanitizer build; SOAK_BUILD=release
#   soaks the optimised build (build/), the one whose memory figures count.
#
# After each round, once the clients are gone, the server's open descriptors
# and resident memory are measured. It passes when the descriptors are back
# at their count before the load, the memory is within SOAK_RSS_LIMIT_MB
# (default 512) of the start, the sanitizers reported nothing, and a normal
# request still gets the page. The optimised build must also show no growth
# from round to round: the memory after the last round within
# SOAK_RSS_SLACK_MB (default 32) of the memory after the first. The sanitizer
# build is not held to that: its shadow memory and its allocator's size-class
# regions stay mapped after use, so its resident figure after a round follows
# the round's peak rather than what the server still holds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-30}
rounds=${2:-2}

soak_build=${SOAK_BUILD:-sanitize}
case "$soak_build" in
  sanitize) build_dir=build-sanitize; build_flags=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCH=OFF) ;;
  release) build_dir=build; build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "soak: SOAK_BUILD is sanitize or release, not $soak_build" >&2; exit 2 ;;
esac

if [ "${SOAK_INSIDE_NETNS:-0}" != 1 ]; then
  cmake -S . -B "$build_dir" -G Ninja "${build_flags[@]}" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" --target pageserver >"$build_dir/soak-build.log" 2>&1 ||
    { cat "$build_dir/soak-build.log"; exit 1; }
  SOAK_INSIDE_NETNS=1 exec unshare -n tests/e2e/run_in_netns.sh "$0" "$seconds" "$rounds"
fi

work=$(mktemp -d /tmp/soak.XXXXXX)
server_pid=""
cleanup() {
  local status=$?
  if [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; then
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -n "${SOAK_KEEP_LOG:-}" ] && cp "$work/stderr.log" "$SOAK_KEEP_LOG"
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# The working directory: page template, certificate, and resources (a small
# file, a large one, a directory to list, a directory of 20,000 entries).
mkdir -p "$work/templates" "$work/resource/dir"
printf '<!DOCTYPE html>\n<title>{{.}}</title>\n<p>Hello {{.}}</p>\n<script>var n = {{.}};</script>\n' \
  >"$work/templates/main.html"
tools/make_certs.sh "$work/certs" >/dev/null
head -c 2048 /dev/urandom | base64 >"$work/resource/small.txt"
head -c $((8 << 20)) /dev/zero >"$work/resource/big.bin"
for i in $(seq 1 300); do : >"$work/resource/dir/entry-$i.txt"; done
mkdir -p "$work/resource/many"
(cd "$work/resource/many" && seq -f 'entry-%.0f' 1 20000 | xargs touch)

export ASAN_OPTIONS="detect_leaks=0:allocator_release_to_os_interval_ms=500:quarantine_size_mb=16"
export UBSAN_OPTIONS="print_stacktrace=1"
(cd "$work" && exec "$root/$build_dir/bin/pageserver" 2>"$work/stderr.log") &
server_pid=$!

url=https://127.0.0.1:8443
for _ in $(seq 1 100); do
  curl -ks -o /dev/null "$url/" && break
  sleep 0.1
done

# Both read 0 once the server is gone, so that a death is reported below
# with the server's last words rather than ending the script here.
fds() { { ls "/proc/$server_pid/fd" 2>/dev/null || true; } | wc -l; }
rss_mb() { awk '/^VmRSS/ { printf "%d", $2 / 1024 }' "/proc/$server_pid/status" 2>/dev/null || echo 0; }
alive() { kill -0 "$server_pid" 2>/dev/null; }

# Warm up every route once, so that tables and pools built on first use are
# part of the starting figures.
for path in / /resource/small.txt /resource/dir/ /resource/big.bin; do curl -ks -o /dev/null "$url$path"; done
sleep 1
start_fds=$(fds)
start_rss=$(rss_mb)
echo "soak: start: $start_fds descriptors, $start_rss MiB resident"

# h2load speaks HTTP/2 only where the server offers "h2" by ALPN.
if echo | openssl s_client -connect 127.0.0.1:8443 -alpn h2 2>/dev/null | grep -q '^ALPN protocol: h2'; then
  h2load_mode=()
  echo "soak: the server offers h2; h2load uses HTTP/2"
else
  h2load_mode=(--h1)
  echo "soak: the server does not offer h2; h2load uses HTTP/1.1"
fi

curl_code() { curl -ks -o /dev/null -w '%{http_code}' "$@" || echo 000; }

curl_mix() {
  local deadline=$((SECONDS + $1)) n=0 bad=0 code
  local file=$url/resource/small.txt
  while [ $SECONDS -lt "$deadline" ]; do
    for code in \
      "$(curl_code -r 0-9,20-29,100- "$file")" "$(curl_code -r 5- "$file")" \
      "$(curl_code -H 'If-Modified-Since: Sun, 06 Nov 2094 08:49:37 GMT' "$file")" \
      "$(curl_code -H 'If-None-Match: *' "$file")" "$(curl_code -I "$file")" \
      "$(curl_code "$url/")" "$(curl_code "$url/resource/dir/")" "$(curl_code "$url/resource/dir")" \
      "$(curl_code "$url/resource/missing")" "$(curl_code "$url/resource/index.html")" \
      "$(curl_code -X OPTIONS --request-target '*' "$url/")"; do
      case "$code" in 200 | 206 | 301 | 304 | 404) ;; *) bad=$((bad + 1)) ;; esac
      n=$((n + 1))
    done
  done
  echo "  curl requests          $n$([ $bad -gt 0 ] && echo "   $bad unexpected")"
  [ $bad -eq 0 ]
}

failed=0
round_rss=()
for round in $(seq 1 "$rounds"); do
  echo "soak: round $round of $rounds, ${seconds}s"
  wrk -t2 -c40 -d"${seconds}s" "$url/" >"$work/wrk-page.log" 2>&1 &
  wrk_page=$!
  wrk -t1 -c20 -d"${seconds}s" "$url/resource/small.txt" >"$work/wrk-file.log" 2>&1 &
  wrk_file=$!
  h2load "${h2load_mode[@]}" -D "$seconds" -c 20 -m 4 "$url/resource/small.txt" >"$work/h2load.log" 2>&1 &
  h2load_pid=$!
  curl_mix "$seconds" >"$work/curl.log" 2>&1 &
  curl_pid=$!
  python3 tools/soak_clients.py "$seconds" big.bin 300 >"$work/clients.log" 2>&1 &
  clients_pid=$!

  sleep $((seconds / 2))
  echo "  midway: $(fds) descriptors, $(rss_mb) MiB resident"
  for pid in $wrk_page $wrk_file $h2load_pid; do wait "$pid" || failed=1; done
  wait $curl_pid || failed=1
  wait $clients_pid || failed=1

  echo "  wrk page: $(awk '/Requests\/sec/ { print $2 }' "$work/wrk-page.log") requests/s, $(grep -c -E 'Socket errors|Non-2xx' "$work/wrk-page.log" || true) error lines"
  echo "  wrk file: $(awk '/Requests\/sec/ { print $2 }' "$work/wrk-file.log") requests/s"
  echo "  h2load:   $(grep -E '^requests:' "$work/h2load.log" || echo 'no result')"
  cat "$work/curl.log" "$work/clients.log"

  # Graceful closes wait half a second; give the server a moment to settle.
  for _ in $(seq 1 50); do
    [ "$(fds)" -le "$start_fds" ] && break
    sleep 0.2
  done
  # The server trims its allocator when a burst ends and again once the
  # burst's tail has closed (2 s after its last close, however late that
  # is), so resident memory falls in steps: wait until it has stopped
  # falling for three seconds (at most 15).
  sleep 2
  steady=0
  last=$(rss_mb)
  for _ in $(seq 1 15); do
    sleep 1
    now=$(rss_mb)
    if [ "$now" -ge "$last" ]; then steady=$((steady + 1)); else steady=0; fi
    last=$now
    [ "$steady" -ge 3 ] && break
  done
  round_rss+=("$(rss_mb)")
  echo "  after round $round: $(fds) descriptors, ${round_rss[-1]} MiB resident"
  if ! alive; then
    echo "soak: pageserver died; the end of its log:"
    grep -v -E 'TLS handshake error|error reading preface' "$work/stderr.log" | tail -60
    failed=1
    break
  fi
done

end_fds=$(fds || echo 0)
end_rss=$(rss_mb || echo 0)
page=$(curl -ks "$url/" || true)
echo "soak: end: $end_fds descriptors (start $start_fds), $end_rss MiB resident (start $start_rss, after round 1 ${round_rss[0]:-?})"

if [ "$end_fds" -gt "$start_fds" ]; then
  echo "soak: FAIL: descriptors not back to their start"
  failed=1
fi
if { [ "$soak_build" = release ] && [ "$end_rss" -gt $((${round_rss[0]:-0} + ${SOAK_RSS_SLACK_MB:-32})) ]; } ||
   [ "$end_rss" -gt $((start_rss + ${SOAK_RSS_LIMIT_MB:-512})) ]; then
  echo "soak: FAIL: resident memory kept growing"
  failed=1
fi
if ! grep -q 'Hello Quendo' <<<"$page"; then
  echo "soak: FAIL: a normal request no longer gets the page"
  failed=1
fi
if grep -q -E 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$work/stderr.log"; then
  echo "soak: FAIL: sanitizer report:"
  grep -A 30 -m 1 -E 'ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:' "$work/stderr.log"
  failed=1
fi
echo "soak: server log: $(wc -l <"$work/stderr.log") lines; most frequent:"
sed -E 's/^[0-9\/]+ [0-9:]+ //; s/from [^ ]+:[0-9]+/from ADDR/; s/127\.0\.0\.1:[0-9]+/ADDR/g' "$work/stderr.log" |
  sort | uniq -c | sort -rn | head -8
[ $failed -eq 0 ] && echo "soak: passed" || echo "soak: FAILED"
exit $failed
