#!/usr/bin/env bash
# 100 concurrent downloads of a 10 MiB file beside nginx serving the same
# file, both on the same two pinned cores, the client on others, rounds
# alternating: the aggregate bytes per second and the p99 of one download.
# BEFORE=PATH/TO/other/tallowmere_http_serve runs a second build in the
# same rounds.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere_http_serve
#   bench/fair_downloads.sh build/release/bench/tallowmere_http_serve
set -euo pipefail
server_bin=${1:?usage: fair_downloads.sh PATH/TO/tallowmere_http_serve}
rounds=${ROUNDS:-3}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk curl taskset
server_cpus=${SERVER_CPUS:-2,3}
client=(taskset -c "${CLIENT_CPUS:-4,5}")

mkdir -p "$work/html"
head -c 10M /dev/urandom > "$work/html/file.bin"
start_nginx
for pid in "${pids[-1]}" $(pgrep -P "${pids[-1]}"); do taskset -a -cp "$server_cpus" "$pid" >/dev/null; done

declare -A url_of
start_ours() {  # NAME BINARY
  IO_THREADS=2 taskset -c "$server_cpus" "$2" "$work/html/file.bin" 127.0.0.1:0 >"$work/$1.out" 2>"$work/$1.log" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^listening ' "$work/$1.out" 2>/dev/null && break; sleep 0.05; done
  url_of[$1]="http://127.0.0.1:$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/$1.out")/file"
  wait_for "${url_of[$1]}"
}
start_ours ours "$server_bin"
names=(nginx ours)
url_of[nginx]="http://127.0.0.1:$nginx_port/file"
if [[ -n "${BEFORE:-}" ]]; then start_ours before "$BEFORE"; names+=(before); fi

# wrk at 100 connections: "bytes/s p99-ms", each request one whole download.
downloads() {
  "${client[@]}" wrk -t2 -c100 -d"${WRK_SECONDS:-10}s" --timeout 60s --latency "$1" | awk '
    /Transfer\/sec/ {v=$2; m=1; if (v ~ /GB$/) m=2^30; else if (v ~ /MB$/) m=2^20; else if (v ~ /KB$/) m=2^10; sub(/[KMG]?B$/,"",v); bps=v*m}
    $1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p99=v}
    END {print bps, p99}'
}
for _ in $(seq "$rounds"); do
  for name in "${names[@]}"; do record "$name" $(downloads "${url_of[$name]}"); done
done
specs=(nginx::B/s ours:nginx:B/s)
[[ -n "${BEFORE:-}" ]] && specs+=(before:nginx:B/s)
report "${specs[@]}"
python3 - "$work/figures" <<'PY'
import statistics, sys
p99 = {}
for line in open(sys.argv[1]):
    name, _, ms = line.split()
    p99.setdefault(name, []).append(float(ms))
ref = statistics.median(p99["nginx"])
for name, values in p99.items():
    print(f"{name:8s} p99 per download {statistics.median(values):8.1f} ms  ratio {statistics.median(values) / ref:.2f} to nginx")
PY
