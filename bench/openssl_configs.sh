# shellcheck shell=bash
# OpenSSL configuration files for the benchmarks, sourced by bench/peers.sh
# and bench/counts.sh so that both load their servers and clients the same way.

write_openssl_conf() {  # file setting...: the settings for every TLS context
  local file=$1
  shift
  printf '%s\n' 'openssl_conf = conf' '[conf]' 'ssl_conf = ssl' '[ssl]' 'system_default = tls' '[tls]' "$@" > "$file"
}

# The peers (pageserver sets this itself): TLS 1.0 to 1.2 and pageserver's curve order.
write_server_openssl_conf() {
  write_openssl_conf "$1" 'MinProtocol = TLSv1' 'MaxProtocol = TLSv1.2' 'Groups = X25519:P-256:P-384:P-521'
}

# The load clients: TLS 1.2 and no tickets, so that every handshake is a full one.
write_client_openssl_conf() {
  write_openssl_conf "$1" 'MaxProtocol = TLSv1.2' 'Options = -SessionTicket'
}
