#!/usr/bin/env bash
# Archive import through the real server beside `bsdtar -xf` of the same
# archive into a folder on the same disk, alone and followed by `sync`: a zip of $FILES files (every other
# one stored, the rest deflated) and a tar.gz of the same files, $SIZE_MIB
# MiB in all (2,048 and 10,000 by default). Reports MB/s of each, the
# server's resident memory before and at its peak during the import, and
# the cost of resuming each archive 10 entries before its end (the prepass
# reads it again; a zip re-reads the local headers before the cursor).
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/import.sh build/release/src/cmd/tallowmere
#
# WRITER=1 runs the extractions and imports beside another program that
# writes a large file on the same file system all the while (lib.sh's
# start_writer). TMPDIR=DIR puts the archives, the extractions and the
# server's files on DIR's file system; the last line names it.
set -euo pipefail
server_bin=${1:?usage: import.sh PATH/TO/tallowmere}
files=${FILES:-10000}
size_mib=${SIZE_MIB:-2048}
source "$(dirname "$0")/lib.sh"
require_tools bsdtar curl python3 sqlite3

mkdir -p "$work/files" "$work/volume"
python3 - "$work/files" "$files" "$size_mib" <<'PY'
import os, sys
folder, count, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
each = mib * 1024 * 1024 // count
words = b"holiday photo album beach mountain family 2019 summer winter "
for i in range(count):
    # Half random bytes, half text: deflate has something to do.
    data = os.urandom(each // 2) + (words * (each // len(words) + 1))[: each - each // 2]
    with open(os.path.join(folder, "%05d.bin" % i), "wb") as f:
        f.write(data)
PY
python3 - "$work/files" "$work/photos.zip" <<'PY'
import os, sys, zipfile
folder, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", allowZip64=True) as z:
    for i, name in enumerate(sorted(os.listdir(folder))):
        z.write(os.path.join(folder, name), "photos/" + name, zipfile.ZIP_STORED if i % 2 == 0 else zipfile.ZIP_DEFLATED)
PY
(cd "$work" && mv files photos && bsdtar -czf photos.tar.gz photos && rm -rf photos)

start_tallowmere "$server_bin" </dev/null
"$server_bin" storage add -path "$work/volume" >/dev/null
token=$(sign_in_token)
auth="Authorization: Bearer $token"
api="http://127.0.0.1:$port/api/v1"
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
root=$(curl -fsS -H "$auth" "$api/nodes/root" | json '["id"]')

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
# The client's own work stays out of the figures: no interpreter starts
# between the clock readings, and the state is polled often and cheaply.
seconds_since() { awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { print to - from }'; }
import_state() { curl -fsS -H "$auth" "$api/imports/$1" | sed -n 's/.*"state":"\([a-z]*\)".*/\1/p'; }

# Imports one archive into a new folder, which "folder" dedupe fills anew
# though the files are already there; records seconds and peak RSS.
import_one() {  # archive-file label
  local archive_id folder_id import_id started state peak=0 rss
  archive_id=$(curl -fsS -H "$auth" -T "$1" "$api/uploads/simple?parent=$root&name=photos.$2" | json '["id"]')
  folder_id=$(curl -fsS -H "$auth" -d "{\"name\":\"into $2\",\"kind\":\"folder\"}" "$api/nodes/$root/children" | json '["id"]')
  echo "$2 rss-before-kib $(rss_kib)" >> "$work/figures.txt"
  started=$EPOCHREALTIME
  import_id=$(curl -fsS -H "$auth" -d "{\"archive_ids\":[\"$archive_id\"],\"target_id\":\"$folder_id\",\"dedupe\":\"folder\"}" "$api/imports" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')
  while :; do
    rss=$(rss_kib); ((rss > peak)) && peak=$rss
    state=$(import_state "$import_id")
    [[ $state == queued || $state == running ]] || break
    sleep 0.05
  done
  local seconds
  seconds=$(seconds_since "$started")
  [[ $state == done ]] || { echo "$2 ended $state" >&2; exit 1; }
  echo "$2 import-seconds $seconds" >> "$work/figures.txt"
  echo "$2 rss-peak-kib $peak" >> "$work/figures.txt"
  echo "$import_id" > "$work/$2.id"
}

restart() {
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  "$server_bin" serve 2>>"$work/server.log" &
  server_pid=$!
  pids+=($server_pid)
  wait_for "http://127.0.0.1:$port/healthz"
  token=$(sign_in_token)
  auth="Authorization: Bearer $token"
}

# Puts a finished import back 10 entries before its end and times a restart
# until it is done, beside a restart with nothing to import.
resume_near_end() {  # label
  local id started state
  id=$(cat "$work/$1.id")
  started=$EPOCHREALTIME
  restart
  echo "$1 restart-seconds $(seconds_since "$started")" >> "$work/figures.txt"
  sqlite3 "$work/data/metadata.db" \
    "UPDATE imports SET state = 'queued', archive_index = 0, entry_index = total_entries - 10 WHERE id = '$id'"
  started=$EPOCHREALTIME
  restart
  while :; do
    state=$(import_state "$id")
    [[ $state == queued || $state == running ]] || break
    sleep 0.05
  done
  echo "$1 resume-seconds $(seconds_since "$started")" >> "$work/figures.txt"
}

# Times `bsdtar -xf` alone and followed by `sync`: an import is durable when
# it reports done, so the second is the fair reference.
extract() {  # archive label
  mkdir -p "$work/out"
  local started
  started=$EPOCHREALTIME
  bsdtar -xf "$1" -C "$work/out"
  echo "$2 bsdtar-seconds $(seconds_since "$started")" >> "$work/figures.txt"
  sync -f "$work/out"
  echo "$2 bsdtar-sync-seconds $(seconds_since "$started")" >> "$work/figures.txt"
  rm -rf "$work/out"
}

start_writer
for kind in zip tar.gz; do
  extract "$work/photos.$kind" "$kind"
  import_one "$work/photos.$kind" "$kind"
done
stop_writer
for kind in zip tar.gz; do resume_near_end "$kind"; done

python3 - "$work/figures.txt" "$work/photos.zip" "$work/photos.tar.gz" "$files" <<'PY'
import os, sys
figures = {}
for line in open(sys.argv[1]):
    label, name, value = line.split()
    figures[(label, name)] = float(value)
sizes = {"zip": os.path.getsize(sys.argv[2]), "tar.gz": os.path.getsize(sys.argv[3])}
print(f"{sys.argv[4]} files, zip {sizes['zip'] / 2**20:.0f} MiB, tar.gz {sizes['tar.gz'] / 2**20:.0f} MiB")
for label in ("zip", "tar.gz"):
    ours = sizes[label] / figures[(label, "import-seconds")] / 1e6
    ref = sizes[label] / figures[(label, "bsdtar-seconds")] / 1e6
    synced = sizes[label] / figures[(label, "bsdtar-sync-seconds")] / 1e6
    print(f"{label:7s} import {ours:8.1f} MB/s  bsdtar -xf {ref:8.1f} MB/s  ratio {ours / ref:.2f}  "
          f"bsdtar -xf; sync {synced:8.1f} MB/s  ratio {ours / synced:.2f}  "
          f"rss {figures[(label, 'rss-before-kib')] / 1024:.0f} -> peak {figures[(label, 'rss-peak-kib')] / 1024:.0f} MiB  "
          f"restart and resume 10 before the end {figures[(label, 'resume-seconds')]:.2f} s "
          f"beside a bare restart {figures[(label, 'restart-seconds')]:.2f} s")
PY
disk_line
