#!/usr/bin/env bash
# Requests per second and p99 latency at 32 connections through the server's
# whole middleware chain: "GET /healthz", a problem 404 and an authenticated
# "GET /api/v1/me", beside nginx (as many workers as our I/O threads)
# answering a fixed 200, in alternating rounds; then the time from launch
# to the first "GET /healthz" 200 and the peak resident memory by then,
# beside nginx's start (bench/startup.py). Prints medians and ratios.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/frame.sh build/release/src/cmd/tallowmere
set -euo pipefail
server_bin=${1:?usage: frame.sh PATH/TO/tallowmere}
rounds=${ROUNDS:-3}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk curl python3

start_nginx
start_tallowmere "$server_bin" </dev/null
ours="http://127.0.0.1:$port"
token=$(sign_in_token)

for _ in $(seq "$rounds"); do
  record nginx-200 $(wrk_measure "http://127.0.0.1:$nginx_port/tiny")
  record healthz $(wrk_measure "$ours/healthz")
  record problem-404 $(wrk_measure "$ours/api/v1/no-such-endpoint")
  record me $(wrk_measure -H "Authorization: Bearer $token" "$ours/api/v1/me")
done

# Start-up: both servers stopped, then launched anew in alternating rounds
# on their ports.
kill "$server_pid" "$(cat "$work/nginx.pid")"
for _ in $(seq 400); do
  kill -0 "$server_pid" 2>/dev/null || [[ -f "$work/nginx.pid" ]] || break
  sleep 0.05
done
startup() {  # NAME URL COMMAND...
  local name=$1
  shift
  read -r ms kib < <(python3 "$(dirname "$0")/startup.py" "$@")
  record "$name-start" "$ms"
  record "$name-peak" "$(python3 -c "print($kib / 1024)")"
}
for _ in $(seq "$rounds"); do
  startup nginx "http://127.0.0.1:$nginx_port/tiny" nginx -p "$work" -c "$work/nginx.conf" -e stderr
  startup ours "http://127.0.0.1:$port/healthz" "$server_bin" serve
done

report nginx-200::req/s healthz:nginx-200:req/s problem-404:nginx-200:req/s me:nginx-200:req/s \
  nginx-start::ms ours-start:nginx-start:ms nginx-peak::MiB ours-peak:nginx-peak:MiB
