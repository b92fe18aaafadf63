#!/usr/bin/env bash
# Compares the HTTP server with nginx (as many workers as our I/O threads)
# on loopback, in alternating rounds: a 1 GiB download through ServeContent
# on plain HTTP/1.1 (sendfile), HTTP/1.1 over TLS and HTTP/2 over TLS;
# requests per second for a tiny answer under wrk (HTTP/1.1) and h2load
# (HTTP/2). Prints medians and ratios.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere_http_serve
#   bench/http_serve.sh build/release/bench/tallowmere_http_serve
set -euo pipefail

server_bin=${1:?usage: http_serve.sh PATH/TO/tallowmere_http_serve}
rounds=${ROUNDS:-3}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk h2load curl openssl python3

mkdir -p "$work/html"
head -c 1G /dev/urandom > "$work/html/file.bin"
make_certificate
start_nginx

IO_THREADS=${NGINX_WORKERS:-2} TLS_CERT="$work/cert.pem" TLS_KEY="$work/key.pem" \
  "$server_bin" "$work/html/file.bin" 127.0.0.1:0 >"$work/ours.out" 2>"$work/ours.log" &
pids+=($!)
for _ in $(seq 200); do grep -q listening-tls "$work/ours.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/ours.out")
ours_tls_port=$(sed -n 's/^listening-tls .*:\([0-9]*\)$/\1/p' "$work/ours.out")

ours="http://127.0.0.1:$ours_port"
ours_tls="https://127.0.0.1:$ours_tls_port"
ref="http://127.0.0.1:$nginx_port"
ref_tls="https://127.0.0.1:$nginx_tls_port"
wait_for "$ours/tiny"
wait_for "$ours_tls/tiny"
cat "$work/html/file.bin" > /dev/null  # both read from the page cache

speed() {  # curl options... URL -> bytes per second of one download
  curl -kfsS -o /dev/null -w '%{speed_download}' "$@"
}

for _ in $(seq "$rounds"); do
  record nginx-plain $(speed "$ref/file")
  record ours-plain $(speed "$ours/file")
  record nginx-tls-h1 $(speed --http1.1 "$ref_tls/file")
  record ours-tls-h1 $(speed --http1.1 "$ours_tls/file")
  record nginx-tls-h2 $(speed --http2 "$ref_tls/file")
  record ours-tls-h2 $(speed --http2 "$ours_tls/file")
  record nginx-tiny $(wrk_measure "$ref/tiny")
  record ours-tiny $(wrk_measure "$ours/tiny")
  record nginx-h2-tiny $(h2load_measure "$ref_tls/tiny")
  record ours-h2-tiny $(h2load_measure "$ours_tls/tiny")
done
report nginx-plain::B/s ours-plain:nginx-plain:B/s nginx-tls-h1::B/s ours-tls-h1:nginx-tls-h1:B/s \
  nginx-tls-h2::B/s ours-tls-h2:nginx-tls-h2:B/s nginx-tiny::req/s ours-tiny:nginx-tiny:req/s \
  nginx-h2-tiny::req/s ours-h2-tiny:ours-tiny:req/s
