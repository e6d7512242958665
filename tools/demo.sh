#!/usr/bin/env bash
# Builds pageserver and starts it in the demo working directory on
# https://localhost:8443/ (runs until interrupted).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target pageserver greeter
./tools/make_certs.sh demo/certs
cat <<'TEXT'

pageserver serves the demo page on https://localhost:8443/
  It listens on port 8443 of every interface (IPv4 and IPv6), TLS only: http:// cannot work.
  Its certificate is self-signed and made for localhost; trust it with
    curl --cacert demo/certs/localhost.cert https://localhost:8443/
  or see the README for browsers.
Errors appear below, on standard error, one dated line each; there is no access log.
Press Ctrl-C to stop.

TEXT
cd demo
exec ../build/bin/pageserver
