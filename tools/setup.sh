#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped, so a second run does nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl
  libboost1.81-dev libboost-context1.81-dev
  libnghttp2-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libfuzzer-14-dev
  curl nghttp2-client wrk iproute2 util-linux python3 bc
  python3-hpack python3-hyperframe python3-httpx python3-h2
  chromium firefox-esr libnss3-tools
  dpkg-dev file systemd lintian man-db
  haproxy nftables
)
if [ "${WITH_PEERS:-0}" = 1 ]; then
  packages+=(nginx-light h2o)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
