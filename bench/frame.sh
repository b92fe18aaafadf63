#!/usr/bin/env bash
# Requests per second and p99 latency of "GET /healthz" and of a problem 404
# through the server's whole middleware chain, beside nginx answering a fixed
# 200 in the same run.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/frame.sh build/release/src/cmd/tallowmere
set -euo pipefail
server_bin=${1:?usage: frame.sh PATH/TO/tallowmere}
wrk_seconds=${WRK_SECONDS:-5}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk curl python3

start_nginx
ours_port=$(free_port)
TALLOWMERE_DATA_DIR="$work/data" TALLOWMERE_LISTEN="127.0.0.1:$ours_port" TALLOWMERE_LOG_LEVEL=warn \
  "$server_bin" serve -migrate 2>"$work/server.log" &
pids+=($!)
wait_for "http://127.0.0.1:$ours_port/healthz"

measure() {  # URL -> "requests/s p99-ms"
  wrk -t2 -c32 -d"${wrk_seconds}s" --latency "$1" | awk '
    /Requests\/sec/ {rps=$2}
    $1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p99=v}
    END {print rps, p99}'
}

read -r ref_rps ref_p99 < <(measure "http://127.0.0.1:$nginx_port/tiny")
read -r health_rps health_p99 < <(measure "http://127.0.0.1:$ours_port/healthz")
read -r missing_rps missing_p99 < <(measure "http://127.0.0.1:$ours_port/api/v1/no-such-endpoint")

python3 - "$ref_rps" "$ref_p99" "$health_rps" "$health_p99" "$missing_rps" "$missing_p99" <<'PY'
import sys
ref_rps, ref_p99, h_rps, h_p99, m_rps, m_p99 = map(float, sys.argv[1:])
print(f"nginx fixed 200   {ref_rps:9.0f} req/s  p99 {ref_p99:7.2f} ms")
print(f"GET /healthz      {h_rps:9.0f} req/s  p99 {h_p99:7.2f} ms  ratio {h_rps / ref_rps:.2f}")
print(f"problem 404       {m_rps:9.0f} req/s  p99 {m_p99:7.2f} ms  ratio {m_rps / ref_rps:.2f}")
PY
