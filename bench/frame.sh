#!/usr/bin/env bash
# Requests per second and p99 latency at 32 connections through the server's
# whole middleware chain: "GET /healthz", a problem 404 and an authenticated
# "GET /api/v1/me", beside nginx (as many workers as our I/O threads)
# answering a fixed 200, in alternating rounds; prints medians and ratios.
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
report nginx-200::req/s healthz:nginx-200:req/s problem-404:nginx-200:req/s me:nginx-200:req/s
