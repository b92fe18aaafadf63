#!/usr/bin/env bash
# Compares the HTTP server with nginx on loopback: a 1 GiB download through
# ServeContent (sendfile on plain HTTP/1.1) and requests per second for a
# tiny answer under wrk. Prints both figures and our ratio to nginx.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere_http_serve
#   bench/http_serve.sh build/release/bench/tallowmere_http_serve
set -euo pipefail

server_bin=${1:?usage: http_serve.sh PATH/TO/tallowmere_http_serve}
runs=${RUNS:-3}
wrk_seconds=${WRK_SECONDS:-5}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk curl python3

mkdir -p "$work/html"
head -c 1G /dev/urandom > "$work/html/file.bin"
start_nginx

"$server_bin" "$work/html/file.bin" 127.0.0.1:0 >"$work/ours.out" 2>"$work/ours.log" &
pids+=($!)
for _ in $(seq 200); do grep -q listening "$work/ours.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/ours.out")

ours="http://127.0.0.1:$ours_port"
ref="http://127.0.0.1:$nginx_port"
wait_for "$ours/tiny"
cat "$work/html/file.bin" > /dev/null  # both read from the page cache

best_speed() {  # URL -> best bytes per second of $runs downloads
  local best=0 speed
  for _ in $(seq "$runs"); do
    speed=$(curl -fsS -o /dev/null -w '%{speed_download}' "$1")
    best=$(python3 -c "print(max($best, $speed))")
  done
  echo "$best"
}

rps() {  # URL -> requests per second under wrk
  wrk -t2 -c32 -d"${wrk_seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}

ours_speed=$(best_speed "$ours/file")
ref_speed=$(best_speed "$ref/file")
ours_rps=$(rps "$ours/tiny")
ref_rps=$(rps "$ref/tiny")

python3 - "$ours_speed" "$ref_speed" "$ours_rps" "$ref_rps" <<'PY'
import sys
ours_speed, ref_speed, ours_rps, ref_rps = map(float, sys.argv[1:])
gib = 1024 ** 3
print(f"1 GiB download  ours {ours_speed / gib:6.2f} GiB/s   nginx {ref_speed / gib:6.2f} GiB/s   ratio {ours_speed / ref_speed:.2f}")
print(f"tiny answer     ours {ours_rps:9.0f} req/s   nginx {ref_rps:9.0f} req/s   ratio {ours_rps / ref_rps:.2f}")
PY
