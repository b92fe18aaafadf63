#!/usr/bin/env bash
# File bytes through the real server beside their references, in alternating
# rounds on loopback: a 1 GiB download through "GET /api/v1/content/{id}"
# stored plain and stored encrypted against nginx serving the same bytes
# from disk; a 1 GiB simple upload against `sha256sum` of the same file; and
# paging through a 10,000-child folder (p50 and p99 per page of 200).
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/content.sh build/release/src/cmd/tallowmere
set -euo pipefail
server_bin=${1:?usage: content.sh PATH/TO/tallowmere}
rounds=${ROUNDS:-3}
source "$(dirname "$0")/lib.sh"
require_tools nginx curl python3 sha256sum

mkdir -p "$work/html" "$work/volume"
head -c 1G /dev/urandom > "$work/html/file.bin"
start_nginx
export TALLOWMERE_CONFIG="$work/config.toml"
start_tallowmere "$server_bin" </dev/null
"$server_bin" storage add -path "$work/volume" >/dev/null
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
ours="http://127.0.0.1:$port"

restart() {  # storage.encrypt value
  python3 - "$work/data/metadata.db" "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('storage.encrypt', ?, '2026-01-01T00:00:00Z') "
           "ON CONFLICT (key) DO UPDATE SET value = excluded.value", (sys.argv[2],))
db.commit()
PY
  "$server_bin" serve 2>>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for "$ours/healthz"
  token=$(sign_in_token)
  auth="Authorization: Bearer $token"
  root=$(curl -fsS -H "$auth" "$ours/api/v1/nodes/root" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
}

upload() {  # name -> "seconds id"
  curl -fsS -o "$work/upload.json" -w '%{time_total}\n' -H "$auth" -T "$work/html/file.bin" \
    "$ours/api/v1/uploads/simple?parent=$root&name=$1" >"$work/upload.time"
  echo "$(cat "$work/upload.time") $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$work/upload.json")"
}

speed() { curl -fsS -o /dev/null -w '%{speed_download}' "$@"; }

restart off
read -r _ plain_id < <(upload plain.bin)
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
restart on
# Different bytes, so that the store keeps a second, sealed blob.
head -c 1G /dev/urandom > "$work/sealed.bin"
curl -fsS -o "$work/upload.json" -H "$auth" -T "$work/sealed.bin" "$ours/api/v1/uploads/simple?parent=$root&name=sealed.bin"
sealed_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$work/upload.json")
rm "$work/sealed.bin"
cat "$work/html/file.bin" > /dev/null

for i in $(seq "$rounds"); do
  record nginx-download "$(speed "http://127.0.0.1:$nginx_port/file")"
  record plain-download "$(speed -H "$auth" "$ours/api/v1/content/$plain_id")"
  record sealed-download "$(speed -H "$auth" "$ours/api/v1/content/$sealed_id")"
  start=$(date +%s.%N); sha256sum "$work/html/file.bin" >/dev/null; end=$(date +%s.%N)
  record sha256sum "$(python3 -c "print((1 << 30) / ($end - $start))")"
  read -r seconds _ < <(upload "upload-$i.bin")
  record simple-upload "$(python3 -c "print((1 << 30) / $seconds)")"
done

# 10,000 children of one folder, then every page of 200 timed.
folder=$(curl -fsS -H "$auth" -H 'Content-Type: application/json' -d '{"name":"many","kind":"folder"}' \
  "$ours/api/v1/nodes/$root/children" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
python3 - "$ours" "$auth" "$folder" "$work/figures" <<'PY'
import http.client, json, statistics, sys, time, urllib.parse
base, auth, folder, figures = sys.argv[1:]
host = urllib.parse.urlparse(base).netloc
conn = http.client.HTTPConnection(host)
headers = {"Authorization": auth.split(": ", 1)[1], "Content-Type": "application/json"}
for i in range(10000):
    conn.request("POST", f"/api/v1/nodes/{folder}/children", json.dumps({"name": f"f{i:05d}", "kind": "folder"}), headers)
    r = conn.getresponse(); r.read()
    assert r.status == 201, r.status
times = []
for _ in range(3):
    cursor = ""
    while True:
        t = time.perf_counter()
        conn.request("GET", f"/api/v1/nodes/{folder}/children?limit=200&cursor={urllib.parse.quote(cursor)}", headers=headers)
        r = conn.getresponse(); body = json.loads(r.read())
        times.append((time.perf_counter() - t) * 1000)
        cursor = body.get("next_cursor", "")
        if not cursor:
            break
times.sort()
p50 = times[len(times) // 2]
p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
with open(figures, "a") as f:
    f.write(f"listing-page-ms {p50} {p99}\n")
PY

report nginx-download::B/s plain-download:nginx-download:B/s sealed-download:nginx-download:B/s \
  sha256sum::B/s simple-upload:sha256sum:B/s listing-page-ms::ms
