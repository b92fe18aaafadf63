#!/usr/bin/env bash
# The operations routes beside their references, in one run: p50 and p99 of
# 200 calls each of "GET /api/v1/admin/health" (fast and full) beside
# "GET /healthz" and `doctor -json -fast` on the same data folder; then
# "POST /api/v1/admin/backup/run" over 1 GiB of new blobs beside `rsync -a`
# of the same blob files.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/ops.sh build/release/src/cmd/tallowmere
set -euo pipefail
server_bin=$(realpath "${1:?usage: ops.sh PATH/TO/tallowmere}")
calls=${CALLS:-200}
files=${FILES:-128}
file_mib=${FILE_MIB:-8}  # 128 of them: 1 GiB
source "$(dirname "$0")/lib.sh"
require_tools curl rsync python3 du

mkdir -p "$work/volume"
start_tallowmere "$server_bin" <<CONF
[security]
login_rate_per_minute = 1000000
[storage]
backup_target = "$work/backup"
CONF
token=$(sign_in_token)
api="http://127.0.0.1:$port/api/v1"
# The volume joins through the storage page's route; /tmp may be the system drive.
curl -fsS -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d "{\"path\":\"$work/volume\",\"allow_system_drive\":true}" "$api/admin/storage/volumes"

# Sequential calls on one connection: "p50 p99" in milliseconds.
python3 - "$port" "$token" "$calls" "$server_bin" <<'PY'
import http.client, statistics, subprocess, sys, time
port, token, calls, binary = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

def timed(call):
    took = []
    for _ in range(calls):
        start = time.perf_counter()
        call()
        took.append((time.perf_counter() - start) * 1000)
    took.sort()
    return statistics.median(took), took[int(len(took) * 0.99) - 1]

def get(path, auth):
    def call():
        conn.request("GET", path, headers={"Authorization": f"Bearer {token}"} if auth else {})
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            sys.exit(f"{path}: {r.status}")
    return call

def doctor():
    subprocess.run([binary, "doctor", "-json", "-fast"], check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

rows = [("GET /healthz", get("/healthz", False)),
        ("GET /api/v1/admin/health?fast=1", get("/api/v1/admin/health?fast=1", True)),
        ("GET /api/v1/admin/health", get("/api/v1/admin/health", True)),
        ("doctor -json -fast", doctor)]
figures = {name: timed(call) for name, call in rows}
base = figures["GET /healthz"][0]
for name, (p50, p99) in figures.items():
    print(f"{name:34s} p50 {p50:8.2f} ms  p99 {p99:8.2f} ms  p50 ratio {p50 / base:8.1f} to /healthz")
PY

root=$(curl -fsS -H "Authorization: Bearer $token" "$api/nodes/root" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
for i in $(seq "$files"); do
  head -c "$((file_mib << 20))" /dev/urandom > "$work/upload.bin"
  curl -fsS -o /dev/null -H "Authorization: Bearer $token" -T "$work/upload.bin" \
    "$api/uploads/simple?parent=$root&name=file-$i.bin"
done
rm "$work/upload.bin"
bytes=$(du -sb "$work/volume/blobs" | cut -f1)
sync

seconds() { python3 -c 'import subprocess, sys, time; s = time.monotonic(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL); print(f"{time.monotonic() - s:.3f}")' "$@"; }
ours=$(seconds curl -fsS -X POST -H "Authorization: Bearer $token" "$api/admin/backup/run")
curl -fsS -H "Authorization: Bearer $token" "$api/admin/backups" |
  python3 -c 'import json,sys; r = json.load(sys.stdin)["runs"][0]; print("backup run:", r["result"], r.get("detail", ""))'
rsync_s=$(seconds rsync -a "$work/volume/blobs/" "$work/rsync-copy/")
python3 -c "
bytes, ours, ref = $bytes, $ours, $rsync_s
gib = bytes / 2**30
print(f'POST /api/v1/admin/backup/run {gib:.2f} GiB: {ours:7.2f} s ({gib / ours:.2f} GiB/s)  '
      f'rsync -a {ref:7.2f} s ({gib / ref:.2f} GiB/s)  ratio {ours / ref:.2f}')"
