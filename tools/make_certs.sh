#!/usr/bin/env bash
# Makes a self-signed end-entity certificate for localhost and its RSA key in
# the given directory as localhost.cert and localhost.key, unless both exist.
#
# The certificate is a plain server certificate (not a CA), which is what
# every browser accepts once it is trusted: basicConstraints CA:FALSE, key
# usage for a TLS server, extended key usage serverAuth, and the names
# localhost, 127.0.0.1 and ::1.
#
# If only one of the two files exists, nothing is made or changed: the one
# present belongs to an operator, and a new pair would silently replace it.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
cert=$dir/localhost.cert
key=$dir/localhost.key

if [ -e "$cert" ] && [ -e "$key" ]; then
  exit 0
fi
if [ -e "$cert" ] || [ -e "$key" ]; then
  present=$cert missing=$key
  [ -e "$key" ] && present=$key missing=$cert
  echo "make_certs.sh: $present exists but $missing does not; refusing to make a new pair" \
    "(it would replace $present). Supply $missing, or remove $present to have both made." >&2
  exit 1
fi

mkdir -p "$dir"
# Both are written under temporary names and moved into place at the end, so
# that a failure leaves neither file behind.
tmp_cert=$(mktemp "$dir/.localhost.cert.XXXXXX")
tmp_key=$(mktemp "$dir/.localhost.key.XXXXXX")
trap 'rm -f "$tmp_cert" "$tmp_key"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
  -subj "/CN=localhost" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
  -addext "extendedKeyUsage=serverAuth" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
  -keyout "$tmp_key" -out "$tmp_cert" 2>/dev/null
chmod 600 "$tmp_key"
chmod 644 "$tmp_cert"
mv "$tmp_key" "$key"
mv "$tmp_cert" "$cert"
trap - EXIT
