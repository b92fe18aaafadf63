# Shared pieces of the benchmark scripts: a work folder cleaned on exit, free
# ports, waiting for an address, and nginx on loopback as the reference.
# Source it after `set -euo pipefail`.

work=$(mktemp -d /tmp/tallowmere-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # URL
  for _ in $(seq 400); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "not ready: $1" >&2
  exit 1
}

# Starts nginx on a free port serving $work/html, with /tiny answering a
# fixed 200; sets nginx_port.
start_nginx() {
  mkdir -p "$work/html" "$work/tmp"
  chmod -R a+rX "$work"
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
  wait_for "http://127.0.0.1:$nginx_port/tiny"
}
