# shellcheck shell=bash
# The working directory the benchmarks serve, sourced by bench/peers.sh and
# bench/counts.sh: the demo template and resources, a certificate, and a
# 2 KiB text file as the small file.
make_bench_site() {  # directory
  mkdir -p "$1/templates" "$1/resource"
  cp demo/templates/main.html "$1/templates/"
  cp -r demo/resource/. "$1/resource/"
  ./tools/make_certs.sh "$1/certs" >/dev/null 2>&1
  head -c 2048 /dev/urandom | base64 -w 64 | head -c 2048 > "$1/resource/small.txt"
}
