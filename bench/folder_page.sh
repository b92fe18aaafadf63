#!/usr/bin/env bash
# A 500-item folder page beside nginx serving the same JSON bytes, both
# servers pinned to the same two cores and the clients to others, rounds
# alternating: pages per second for one client and for 32 connections,
# signed in and through a share link; the server's resident memory idle,
# right after the load and how long it takes to come back under twice the
# idle figure; then 1,000 idle keep-alive connections, each server's
# resident memory beside nginx's. nginx's figure sums its master's and
# workers' VmRSS, which counts the pages they share (text, libraries, what
# the workers inherited) once per process; beside it stands the memory its
# processes hold together, each page once (from /proc/PID/pagemap, which
# gives page frames only to root). Ours is one process: both figures are
# its VmRSS.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/folder_page.sh build/release/src/cmd/tallowmere
#
# ROUNDS sets the rounds, WRK_SECONDS each measurement's length.
set -euo pipefail
server_bin=${1:?usage: folder_page.sh PATH/TO/tallowmere}
rounds=${ROUNDS:-3}
bench_dir=$(cd "$(dirname "$0")" && pwd)
source "$bench_dir/lib.sh"
require_tools nginx wrk curl python3 taskset
server_cpus=${SERVER_CPUS:-2,3}
client=(taskset -c "${CLIENT_CPUS:-4,5}")

# Every thread of a process and of its children on the servers' cores.
pin_tree() {
  local pid
  for pid in "$1" $(pgrep -P "$1" || true); do taskset -a -cp "$server_cpus" "$pid" >/dev/null; done
}
rss_kib() {  # PID... -> their resident memory summed, in KiB
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$pid/status"))); done
  echo "$total"
}
together_kib() {  # PID... -> KiB of the pages resident in any of them, each counted once; 0 when unknown
  python3 - "$@" <<'PY'
import struct, sys
frames, unknown = set(), False
for pid in sys.argv[1:]:
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for line in maps:
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            if start >= 1 << 47:  # [vsyscall]
                continue
            pagemap.seek(start // 4096 * 8)
            for (entry,) in struct.iter_unpack("Q", pagemap.read((end - start) // 4096 * 8)):
                if entry >> 63:  # present
                    frame = entry & ((1 << 55) - 1)
                    unknown |= frame == 0
                    frames.add(frame)
print(0 if unknown else len(frames) * 4)
PY
}

mkdir -p "$work/html" "$work/volume"
start_nginx
nginx_pid=${pids[-1]}
pin_tree "$nginx_pid"
start_tallowmere_with_folder "$server_bin"
pin_tree "$server_pid"
token=$(share_link "$folder" view,download)
public="$ours/api/v1/public/links/$token"
open_link_sessions "$public"
page="$ours/api/v1/nodes/$folder/children?limit=500"
link_page="$public/nodes/$folder/children?limit=500"
curl -fsS -H "$auth" -o "$work/html/page.json" "$page"
reference="http://127.0.0.1:$nginx_port/page.json"
echo "page: $(stat -c %s "$work/html/page.json") bytes"

rate() {  # CONNECTIONS, wrk arguments... -> requests/s
  local connections=$1
  shift
  "${client[@]}" wrk -t"$((connections > 1 ? 2 : 1))" -c"$connections" -d"${WRK_SECONDS:-5}s" "$@" |
    awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "wrk: " $0 > "/dev/stderr"}'
}

sleep 1
idle=$(rss_kib "$server_pid")
peak=$idle
for _ in $(seq "$rounds"); do
  record nginx-1 "$(rate 1 "$reference")"
  record page-1 "$(rate 1 -H "$auth" "$page")"
  record link-1 "$(rate 1 -s "$bench_dir/spread.lua" "$link_page")"
  record nginx-32 "$(rate 32 "$reference")"
  record page-32 "$(rate 32 -H "$auth" "$page")"
  peak=$(( $(rss_kib "$server_pid") > peak ? $(rss_kib "$server_pid") : peak ))
  record link-32 "$(rate 32 -s "$bench_dir/spread.lua" "$link_page")"
  peak=$(( $(rss_kib "$server_pid") > peak ? $(rss_kib "$server_pid") : peak ))
done
after=0
while (( after < 60 )) && (( $(rss_kib "$server_pid") >= 2 * idle )); do sleep 1; after=$((after + 1)); done
rss_after=$(rss_kib "$server_pid")

# 1,000 connections, each with one request answered, then held idle.
hold_idle() {  # PORT PATH PID... -> "summed together" resident KiB of the PIDs while the connections are held
  local held_port=$1 path=$2
  shift 2
  python3 - "$held_port" "$path" "$work/held" <<'PY' &
import resource, socket, sys, time
port, path, flag = int(sys.argv[1]), sys.argv[2], sys.argv[3]
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
held = []
for i in range(1000):
    # From eight loopback addresses, so that no per-address cap is met.
    s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.0.{2 + i % 8}", 0))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
    held.append(s)
open(flag, "w").close()
time.sleep(30)
PY
  local holder=$!
  while [[ ! -e "$work/held" ]] && kill -0 "$holder" 2>/dev/null; do sleep 0.1; done
  [[ -e "$work/held" ]] || { echo "the connections could not be held" >&2; echo 0 0; return; }
  sleep 1
  echo "$(rss_kib "$@") $(together_kib "$@")"
  rm -f "$work/held"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}
nginx_held=$(hold_idle "$nginx_port" /tiny "$nginx_pid" $(pgrep -P "$nginx_pid"))
ours_held=$(hold_idle "$port" /healthz "$server_pid")

report nginx-1::req/s page-1:nginx-1:req/s link-1:nginx-1:req/s nginx-32::req/s page-32:page-1:req/s \
  link-32:link-1:req/s
python3 - "$idle" "$peak" "$rss_after" "$after" $nginx_held $ours_held <<'PY'
import sys
idle, peak, after_rss, seconds, nginx_held, nginx_once, ours_held, ours_once = map(int, sys.argv[1:])
mib = lambda kib: kib / 1024
print(f"rss idle {mib(idle):.1f} MiB, after the load {mib(peak):.1f} MiB, "
      f"{mib(after_rss):.1f} MiB ({after_rss / idle:.2f}x idle) {seconds} s later")
print(f"1000 idle connections: ours {mib(ours_held):.1f} MiB, nginx {mib(nginx_held):.1f} MiB summed, "
      f"ratio {ours_held / max(nginx_held, 1):.2f}")
if nginx_once and ours_once:
    print(f"  each page once: ours {mib(ours_once):.1f} MiB, nginx {mib(nginx_once):.1f} MiB, "
          f"ratio {ours_once / nginx_once:.2f}")
PY
