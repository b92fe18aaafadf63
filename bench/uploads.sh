#!/usr/bin/env bash
# Uploads beside two references on loopback, servers pinned to the same two
# cores, rounds alternating between them: 2,000 files of 4 KiB from 8
# keep-alive clients (files/s) with the store holding 0, 5,000 and 20,000
# files, and one 1 GiB PUT (bytes/s). The references are nginx's dav PUT and
# `rclone serve webdav`; ours is "PUT /api/v1/uploads/simple". A third,
# "durable", writes the same files with our store's syncs and no server.
# nginx and rclone force no file to disk before answering; ours syncs the
# file and the database commit, so the 1 GiB PUT is also set beside nginx's
# PUT plus one fsync of the file it wrote.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/uploads.sh build/release/src/cmd/tallowmere
#
# STORED="0 5000 20000" sets the store sizes, ROUNDS the rounds per size,
# FILES the files of each small round (2,000).
# BEFORE=PATH/TO/other/tallowmere runs a second build of ours in the same
# rounds, with its own data folder, as "before".
# WRITER=1 runs the small rounds beside another program that writes a large
# file on the same file system all the while (lib.sh's start_writer).
# TMPDIR=DIR puts every server's files, and the durable writer's, on DIR's
# file system; the last line names it.
set -euo pipefail
server_bin=${1:?usage: uploads.sh PATH/TO/tallowmere}
rounds=${ROUNDS:-3}
files=${FILES:-2000}
stored_sizes=${STORED:-"0 5000 20000"}
bench_dir=$(cd "$(dirname "$0")" && pwd)
source "$bench_dir/lib.sh"
require_tools nginx rclone curl python3 taskset
pin=(taskset -c "${SERVER_CPUS:-2,3}")
client=(taskset -c "${CLIENT_CPUS:-4,5}")

# nginx with a dav location; its own start, since lib.sh's serves files only.
mkdir -p "$work/dav" "$work/tmp"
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
    client_body_temp_path $work/dav-tmp;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    client_max_body_size 0;
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /tiny { return 200 "ok\n"; }
        location /dav/ {
            alias $work/dav/;
            dav_methods PUT;
            create_full_put_path on;
        }
    }
}
CONF
mkdir -p "$work/dav-tmp"
# Started as root, the workers run as nobody.
chmod a+rx "$work"
chmod a+rwx "$work/dav" "$work/dav-tmp"
"${pin[@]}" nginx -p "$work" -c "$work/nginx.conf" -e stderr 2>"$work/nginx.log" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/tiny"

mkdir -p "$work/rclone"
rclone_port=$(free_port)
"${pin[@]}" rclone serve webdav --addr "127.0.0.1:$rclone_port" "$work/rclone" 2>"$work/rclone.log" &
pids+=($!)
for _ in $(seq 400); do
  curl -fsS -o /dev/null -X PROPFIND -H 'Depth: 0' "http://127.0.0.1:$rclone_port/" 2>/dev/null && break
  sleep 0.05
done

# One server of ours with its own data folder and volume: start_ours NAME
# BINARY sets port_of[NAME], auth_of[NAME] and root_of[NAME].
declare -A port_of auth_of root_of
start_ours() {
  local name=$1 bin=$2 dir=$work/$1 password="bench-password-$1-long"
  mkdir -p "$dir/volume"
  port_of[$name]=$(free_port)
  printf 'data_dir = "%s"\nlisten = "127.0.0.1:%s"\n[log]\nlevel = "warn"\n' "$dir/data" "${port_of[$name]}" \
    > "$dir/config.toml"
  export TALLOWMERE_CONFIG="$dir/config.toml"
  "$bin" migrate up >/dev/null
  "$bin" admin init-keys >/dev/null
  printf '%s\n' "$password" | "$bin" admin create-owner -username speedy -password-stdin >/dev/null
  "$bin" storage add -path "$dir/volume" >/dev/null
  "${pin[@]}" "$bin" serve 2>>"$dir/server.log" &
  pids+=($!)
  local base="http://127.0.0.1:${port_of[$name]}"
  wait_for "$base/healthz"
  local token
  token=$(curl -fsS -H 'Content-Type: application/json' \
    -d "{\"login\":\"speedy\",\"password\":\"$password\",\"client_profile\":\"cli\"}" "$base/api/v1/auth/login" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  auth_of[$name]="Bearer $token"
  root_of[$name]=$(curl -fsS -H "Authorization: ${auth_of[$name]}" "$base/api/v1/nodes/root" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
}
ours_names=(ours)
start_ours ours "$server_bin"
if [[ -n "${BEFORE:-}" ]]; then
  ours_names+=(before)
  start_ours before "$BEFORE"
fi

# PUTs COUNT files of 4 KiB from 8 keep-alive clients and prints files/s.
# Each target is "host:port path-prefix name-query?" as the server wants it.
small_files() {  # PORT PREFIX AUTH COUNT TAG
  PYTHONPATH="$bench_dir" "${client[@]}" python3 - "$@" <<'PY'
import http.client, os, sys
from together import WORKERS, rate
port, prefix, auth, count, tag = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
# Each file its own content, as in a photo library: the store keeps every
# one, and no upload is a duplicate of another.
base = os.urandom(4096 - 8)
def client(k):
    conn = http.client.HTTPConnection("127.0.0.1", int(port))
    headers = {"Content-Length": "4096"}
    if auth:
        headers["Authorization"] = auth
    for i in range(k, count, WORKERS):
        body = base + i.to_bytes(8, "little")
        conn.request("PUT", prefix.replace("NAME", f"{tag}-{i}.bin"), body=body, headers=headers)
        r = conn.getresponse(); r.read()
        if r.status not in (200, 201, 204):
            raise SystemExit(f"PUT answered {r.status}")
rate(client, count)
PY
}

prefix_of() { echo "/api/v1/uploads/simple?parent=${root_of[$1]}&name=NAME"; }

# The ceiling for any server that syncs each file: the same 2,000 files
# written durably by a bare program on the servers' cores, 8 processes,
# without HTTP or a database. Each is written to tmp and synced, linked at
# blobs/aa/bb/<sha256> (a folder made is synced into its parent) and its
# folder synced, as our store does. Prints files/s.
durable_files() {  # COUNT
  PYTHONPATH="$bench_dir" "${pin[@]}" python3 - "$work/durable" "$@" <<'PY'
import hashlib, os, sys
from together import WORKERS, rate
root, count = sys.argv[1], int(sys.argv[2])
os.makedirs(f"{root}/tmp", exist_ok=True)
base = os.urandom(4096 - 8)
def sync_path(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
def folder(path):
    if os.path.isdir(path): return
    folder(os.path.dirname(path))
    try:
        os.mkdir(path, 0o700)
        sync_path(os.path.dirname(path))
    except FileExistsError:
        pass
def writer(k):
    for i in range(k, count, WORKERS):
        body = base + i.to_bytes(8, "little")
        name = hashlib.sha256(body).hexdigest()
        tmp = f"{root}/tmp/{name}"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, body)
        os.fsync(fd)
        os.close(fd)
        leaf = f"{root}/blobs/{name[:2]}/{name[2:4]}"
        folder(leaf)
        os.link(tmp, f"{leaf}/{name}")
        sync_path(leaf)
        os.unlink(tmp)
rate(writer, count)
PY
}
stored=0
fill_to() {  # N: each server of ours, and the durable writer, holds N files before the next rounds
  local missing=$(($1 - stored)) name
  if ((missing > 0)); then
    for name in "${ours_names[@]}"; do
      small_files "${port_of[$name]}" "$(prefix_of "$name")" "${auth_of[$name]}" "$missing" "fill-$1" >/dev/null
    done
    durable_files "$missing" >/dev/null
    stored=$1
  fi
}

# Each measure starts with nothing of the one before left to write back:
# the references sync nothing, and their dirty pages would otherwise slow
# whoever comes next. Beside the writer that would wait for its data too.
settle() { [[ -n "${WRITER:-}" ]] || sync; }

# The writer runs during the measured rounds only, not while the stores fill.
for size in $stored_sizes; do
  fill_to "$size"
  start_writer
  for i in $(seq "$rounds"); do
    settle
    record "nginx-small@$size" "$(small_files "$nginx_port" "/dav/s$size-$i/NAME" "" "$files" n)"
    settle
    record "rclone-small@$size" "$(small_files "$rclone_port" "/s$size-$i-NAME" "" "$files" r)"
    settle
    record "durable-small@$size" "$(durable_files "$files")"
    for name in "${ours_names[@]}"; do
      settle
      record "$name-small@$size" \
        "$(small_files "${port_of[$name]}" "$(prefix_of "$name")" "${auth_of[$name]}" "$files" "s$size-$i")"
    done
    stored=$((stored + files))
  done
  stop_writer
done

head -c 1G /dev/urandom > "$work/big.bin"
put_speed() { "${client[@]}" curl -fsS -o /dev/null -w '%{speed_upload}' -T "$work/big.bin" "$@"; }
# nginx's PUT and then one fsync of the file it wrote, as bytes/s.
nginx_put_fsync() {  # URL FILE
  local seconds
  seconds=$(curl -fsS -o /dev/null -w '%{time_total}' -T "$work/big.bin" "$1")
  python3 - "$2" "$seconds" "$(stat -c %s "$work/big.bin")" <<'PY'
import os, sys, time
start = time.monotonic()
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.close(fd)
print(int(sys.argv[3]) / (float(sys.argv[2]) + time.monotonic() - start))
PY
}
big_put() {  # NAME ROUND
  case $1 in
    nginx) record nginx-1g "$(put_speed "http://127.0.0.1:$nginx_port/dav/plain-$2.bin")"
      rm -f "$work/dav/plain-$2.bin" ;;
    nginx+fsync) record nginx-1g+fsync "$(nginx_put_fsync "http://127.0.0.1:$nginx_port/dav/big-$2.bin" "$work/dav/big-$2.bin")" ;;
    rclone) record rclone-1g "$(put_speed "http://127.0.0.1:$rclone_port/big-$2.bin")" ;;
    *) record "$1-1g" "$(put_speed -H "Authorization: ${auth_of[$1]}" \
      "http://127.0.0.1:${port_of[$1]}/api/v1/uploads/simple?parent=${root_of[$1]}&name=big-$2.bin")" ;;
  esac
}
# Here a PUT right after rclone's ran at about half the speed of the next,
# whichever build of ours made it: rclone goes last in each round, and the
# others' order turns, so that each takes that place in a different round.
others=(nginx nginx+fsync "${ours_names[@]}")
for i in $(seq "$rounds"); do
  for k in "${!others[@]}"; do
    settle
    big_put "${others[$(((k + i - 1) % ${#others[@]}))]}" "$i"
  done
  settle
  big_put rclone "$i"
  rm -f "$work/dav/big-$i.bin" "$work/rclone/big-$i.bin"
done

specs=()
for size in $stored_sizes; do
  specs+=("nginx-small@$size::files/s" "rclone-small@$size::files/s" "durable-small@$size:rclone-small@$size:files/s"
    "ours-small@$size:rclone-small@$size:files/s" "ours-small@$size:durable-small@$size:files/s")
  [[ -n "${BEFORE:-}" ]] && specs+=("before-small@$size:rclone-small@$size:files/s" "ours-small@$size:before-small@$size:files/s")
done
specs+=("nginx-1g::B/s" "nginx-1g+fsync::B/s" "rclone-1g::B/s" "ours-1g:nginx-1g+fsync:B/s" "ours-1g:nginx-1g:B/s")
[[ -n "${BEFORE:-}" ]] && specs+=("before-1g:nginx-1g+fsync:B/s" "ours-1g:before-1g:B/s")
report "${specs[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
disk_line
