#!/usr/bin/env bash
# Network changes through the real server, one run on loopback: from the
# PUT of a new mode to the new listener answering (median of 10 switches
# between "http" and "https-local") beside a cold `serve` to its first
# "/healthz" (median of 5); then "/ca.pem" requests/s under wrk beside nginx
# serving the same file.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/network.sh build/release/src/cmd/tallowmere
set -euo pipefail
server_bin=${1:?usage: network.sh PATH/TO/tallowmere}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk curl python3 openssl

now_ms() { date +%s%3N; }
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

start_tallowmere "$server_bin" </dev/null
token=$(sign_in_token)
base="http://127.0.0.1:$port"

# Each switch is sent to where the server serves the API now (the HTTPS
# listener in "https-local": its plain one redirects) and timed until the
# new listener answers.
plain_a=$(free_port); plain_b=$(free_port); tls=$(free_port)
switches=()
for i in $(seq 10); do
  if (( i % 2 )); then
    body="{\"mode\":\"https-local\",\"http_listen\":\"127.0.0.1:$plain_a\",\"https_listen\":\"127.0.0.1:$tls\"}"
    next_health="https://127.0.0.1:$tls/healthz"; next_base="https://127.0.0.1:$tls"
  else
    body="{\"mode\":\"http\",\"http_listen\":\"127.0.0.1:$plain_b\"}"
    next_health="http://127.0.0.1:$plain_b/healthz"; next_base="http://127.0.0.1:$plain_b"
  fi
  start=$(now_ms)
  curl -kfsS -o /dev/null -X PUT -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$body" \
    "$base/api/v1/admin/network"
  wait_for "$next_health"
  switches+=($(( $(now_ms) - start )))
  base=$next_base
done
switch_ms=$(printf '%s\n' "${switches[@]}" | median)

# Cold starts in "https-local", which then serves the download.
curl -kfsS -o /dev/null -X PUT -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"mode\":\"https-local\",\"http_listen\":\"127.0.0.1:$plain_a\",\"https_listen\":\"127.0.0.1:$tls\"}" \
  "$base/api/v1/admin/network"
base="http://127.0.0.1:$plain_a"
wait_for "https://127.0.0.1:$tls/healthz"

cold=()
for _ in $(seq 5); do
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  start=$(now_ms)
  "$server_bin" serve 2>>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for "$base/healthz"
  cold+=($(( $(now_ms) - start )))
done
cold_ms=$(printf '%s\n' "${cold[@]}" | median)

# start_nginx opens the work folder to its workers (the master key too), so
# it comes after the last start of the server.
curl -fsS -o "$work/root.pem" "$base/ca.pem"
mkdir -p "$work/html"
cp "$work/root.pem" "$work/html/file.bin"
start_nginx
read -r ours_rps ours_p99 < <(wrk_measure "$base/ca.pem")
read -r nginx_rps nginx_p99 < <(wrk_measure "http://127.0.0.1:$nginx_port/file")

python3 - "$switch_ms" "$cold_ms" "$ours_rps" "$nginx_rps" "$ours_p99" "$nginx_p99" <<'PY'
import sys
switch, cold, ours, nginx, ours_p99, nginx_p99 = map(float, sys.argv[1:])
print(f"mode switch to the new listener answering: median {switch:.0f} ms; cold serve to /healthz: median {cold:.0f} ms "
      f"(ratio {switch / cold:.2f})")
print(f"/ca.pem: {ours:.0f} requests/s (p99 {ours_p99:.2f} ms); nginx, same file: {nginx:.0f} requests/s "
      f"(p99 {nginx_p99:.2f} ms); ratio {ours / nginx:.2f}")
PY
