#!/usr/bin/env bash
# Builds pageserver and starts it in the demo working directory on
# https://localhost:8443/ (runs until interrupted).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target pageserver greeter
./tools/make_certs.sh demo/certs
cd demo
exec ../build/bin/pageserver
