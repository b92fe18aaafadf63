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
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/http-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # URL
  for _ in $(seq 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "not ready: $1" >&2
  exit 1
}

mkdir -p "$work/html" "$work/tmp"
head -c 1G /dev/urandom > "$work/html/file.bin"
chmod -R a+rX "$work"

# nginx with its own configuration, serving the same file.
nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 2;
pid $work/nginx.pid;
error_log stderr notice;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path       $work/tmp/proxy;
    fastcgi_temp_path     $work/tmp/fastcgi;
    uwsgi_temp_path       $work/tmp/uwsgi;
    scgi_temp_path        $work/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/html;
        location = /file { try_files /file.bin =404; }
        location = /tiny { return 200 "ok\n"; }
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e stderr 2>"$work/nginx.log" &
pids+=($!)

"$server_bin" "$work/html/file.bin" 127.0.0.1:0 >"$work/ours.out" 2>"$work/ours.log" &
pids+=($!)
for _ in $(seq 200); do grep -q listening "$work/ours.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/ours.out")

ours="http://127.0.0.1:$ours_port"
ref="http://127.0.0.1:$nginx_port"
wait_for "$ours/tiny"
wait_for "$ref/tiny"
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
