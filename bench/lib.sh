# Shared pieces of the benchmark scripts: a work folder cleaned on exit, free
# ports, waiting for an address, nginx on loopback as the reference, and
# rounds that alternate between the servers so that other load on the
# machine falls on both alike. Source it after `set -euo pipefail`.

work=$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-bench-XXXXXX")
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

# The file system under the work folder (TMPDIR chooses it): what a sync
# costs depends on it, and on whether it keeps a journal, so every figure
# that syncs does too.
disk_line() {
  local source fstype journal=""
  read -r source fstype < <(findmnt -nvo SOURCE,FSTYPE -T "$work")
  if [[ $fstype == ext4 ]]; then
    if compgen -G "/proc/fs/jbd2/$(basename "$source")-*" >/dev/null; then journal=", journal"; else journal=", no journal"; fi
  fi
  echo "disk: $fstype on $source$journal"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {  # URL
  for _ in $(seq 400); do
    curl -kfsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "not ready: $1" >&2
  exit 1
}

# A self-signed certificate for 127.0.0.1 in $work/cert.pem and $work/key.pem.
make_certificate() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
}

# Starts nginx with $NGINX_WORKERS workers (2, as many as our I/O threads)
# on a free port serving $work/html, with /tiny answering a fixed 200; sets
# nginx_port. With $work/cert.pem present it also listens with TLS and
# HTTP/2 on nginx_tls_port.
start_nginx() {
  mkdir -p "$work/html" "$work/tmp"
  chmod -R a+rX "$work"
  nginx_port=$(free_port)
  nginx_tls_port=$(free_port)
  local tls_listen=""
  if [[ -f "$work/cert.pem" ]]; then
    tls_listen="listen 127.0.0.1:$nginx_tls_port ssl http2;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;"
  fi
  cat > "$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes ${NGINX_WORKERS:-2};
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
        $tls_listen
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

# Starts `tallowmere serve` (path $1) with an owner "speedy" on a free port;
# extra lines for its config.toml on standard input. Sets port, password,
# server_pid and exports TALLOWMERE_CONFIG.
start_tallowmere() {
  port=$(free_port)
  {
    printf 'data_dir = "%s"\nlisten = "127.0.0.1:%s"\n' "$work/data" "$port"
    cat
    printf '[log]\nlevel = "warn"\n'
  } > "$work/config.toml"
  export TALLOWMERE_CONFIG="$work/config.toml"
  password="bench-password-$(date +%s)-long"
  "$1" migrate up >/dev/null
  "$1" admin init-keys >/dev/null
  printf '%s\n' "$password" | "$1" admin create-owner -username speedy -password-stdin >/dev/null
  "$1" serve 2>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for "http://127.0.0.1:$port/healthz"
}

# start_tallowmere behind 127.0.0.1 as a trusted proxy, with a volume in
# $work/volume and restarted so that it serves it; also sets ours (its URL).
start_tallowmere_with_volume() {
  start_tallowmere "$1" <<'CONF'
[security]
trusted_proxies = ["127.0.0.1/32"]
CONF
  "$1" storage add -path "$work/volume" >/dev/null
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  "$1" serve 2>>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  ours="http://127.0.0.1:$port"
  wait_for "$ours/healthz"
}

# Prints one field of the JSON on standard input: json '["id"]'.
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

# start_tallowmere_with_volume, signed in, with a folder "Photos" of 500 small
# photos: sets auth (the header), root and folder (their ids).
start_tallowmere_with_folder() {
  start_tallowmere_with_volume "$1"
  auth="Authorization: Bearer $(sign_in_token)"
  root=$(curl -fsS -H "$auth" "$ours/api/v1/nodes/root" | json '["id"]')
  folder=$(curl -fsS -H "$auth" -H 'Content-Type: application/json' -d '{"name":"Photos","kind":"folder"}' \
    "$ours/api/v1/nodes/$root/children" | json '["id"]')
  python3 - "$port" "${auth#*: }" "$folder" <<'PY'
import http.client, sys
port, auth, folder = sys.argv[1:]
conn = http.client.HTTPConnection("127.0.0.1", int(port))
for i in range(500):
    conn.request("PUT", f"/api/v1/uploads/simple?parent={folder}&name=IMG_{i:04d}.jpg", body=b"\xff\xd8\xff" + bytes(61),
                 headers={"Authorization": auth})
    r = conn.getresponse(); r.read()
    assert r.status == 201, r.status
PY
}

# Prints the token of a new share link to node $1 granting $2 ("view,download").
share_link() {
  curl -fsS -H "$auth" -H 'Content-Type: application/json' -d "{\"capabilities\":\"$2\"}" \
    "$ours/api/v1/nodes/$1/links" | json '["token"]'
}

# The cookie of a new viewer session of the link at URL $1, opened from
# address $2.
link_cookie() {
  curl -fsS -o /dev/null -D - -H "X-Forwarded-For: $2" "$1" | sed -n 's/^[Ss]et-[Cc]ookie: \(tml_[^;]*\).*/\1/p'
}

# 64 viewer sessions of the link at URL $1, for bench/spread.lua: exports
# LINK_COOKIES, the file of their cookies.
open_link_sessions() {
  local i
  for i in $(seq 64); do link_cookie "$1" "10.250.1.$i"; done > "$work/cookies"
  export LINK_COOKIES="$work/cookies"
}

# Signs "speedy" in and prints the session token.
sign_in_token() {
  curl -fsS -H 'Content-Type: application/json' \
    -d "{\"login\":\"speedy\",\"password\":\"$password\",\"client_profile\":\"cli\"}" \
    "http://127.0.0.1:$port/api/v1/auth/login" | json '["token"]'
}

# start_tallowmere with a volume in $work/volume and "speedy" signed in, for
# the media benchmarks: sets token, api, auth (curl's header arguments) and
# root, and defines `upload FILE [NAME]`, which prints the new node's id.
start_media_server() {
  start_tallowmere "$1" < /dev/null
  mkdir -p "$work/volume"
  "$1" storage add -path "$work/volume" >/dev/null
  token=$(sign_in_token)
  api="http://127.0.0.1:$port/api/v1"
  auth=(-H "Authorization: Bearer $token")
  root=$(curl -fsS "${auth[@]}" "$api/nodes/root" | json '["id"]')
}
upload() {  # FILE [NAME]
  curl -fsS "${auth[@]}" -X PUT --data-binary "@$1" "$api/uploads/simple?parent=$root&name=${2:-$(basename "$1")}" | json '["id"]'
}

# wrk at 32 connections: prints "requests/s p99-ms". Extra arguments go
# before the URL (headers).
wrk_measure() {
  wrk -t2 -c32 -d"${WRK_SECONDS:-5}s" --latency "$@" | awk '
    /Requests\/sec/ {rps=$2}
    $1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; p99=v}
    /Non-2xx/ {print "wrk: " $0 > "/dev/stderr"}
    END {print rps, p99}'
}

# h2load over TLS with 32 connections, 10 streams each: prints "requests/s".
h2load_measure() {
  h2load -t2 -c32 -m10 -D"${WRK_SECONDS:-5}" "$1" 2>/dev/null | awk '/^finished in/ {gsub(/,/,""); print $4}'
}

# With WRITER set, start_writer has another program write a large file in
# $work all the while (dd, 1.5 GB over and over), as when a film is copied
# to the disk while a phone backs up its photos; stop_writer ends it.
writer_pid=
start_writer() {
  [[ -n "${WRITER:-}" ]] || return 0
  (
    trap 'kill "$dd_pid" 2>/dev/null; exit 0' TERM
    while :; do
      dd if=/dev/zero of="$work/writer.bin" bs=1M count=1500 conv=notrunc status=none &
      dd_pid=$!
      wait "$dd_pid"
    done
  ) &
  writer_pid=$!
  pids+=("$writer_pid")
}
stop_writer() {
  [[ -n "$writer_pid" ]] || return 0
  kill "$writer_pid"
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=
  rm -f "$work/writer.bin"
  sync
}

# Records one figure: record NAME VALUE [P99].
record() { echo "$*" >> "$work/figures"; }

# Prints the median of every recorded figure and its ratio to the median of
# the figure it is compared with: report "NAME:REFERENCE:UNIT" ...
report() {
  python3 - "$work/figures" "$@" <<'PY'
import statistics, sys
figures = {}
for line in open(sys.argv[1]):
    name, *values = line.split()
    figures.setdefault(name, []).append([float(v) for v in values])
def median(name, i=0):
    return statistics.median(v[i] for v in figures[name])
for spec in sys.argv[2:]:
    name, ref, unit = spec.split(":")
    rounds = len(figures[name])
    scale, shown = (1024 ** 3, "GiB/s") if unit == "B/s" else (1, unit)
    text = f"{name:16s} {median(name) / scale:10.2f} {shown:6s}"
    if len(figures[name][0]) > 1:
        text += f"  p99 {median(name, 1):6.2f} ms"
    if ref:
        text += f"  ratio {median(name) / median(ref):.2f} to {ref}"
    print(text + f"  (median of {rounds})")
PY
}
