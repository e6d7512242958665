#!/usr/bin/env bash
# Makes a self-signed certificate for localhost and its RSA key in the given
# directory as localhost.cert and localhost.key, unless both already exist.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
if [ -s "$dir/localhost.cert" ] && [ -s "$dir/localhost.key" ]; then
  exit 0
fi
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -keyout "$dir/localhost.key" -out "$dir/localhost.cert" 2>/dev/null
