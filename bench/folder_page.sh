#!/usr/bin/env bash
# A 500-item folder page beside nginx serving the same JSON bytes, both
# servers pinned to the same two cores and the clients to others, rounds
# alternating: pages per second for one client and for 32 connections,
# signed in and through a share link, each with the server's CPU per
# request and the cores it got; the server's resident memory idle,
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

cpu_ticks() {  # PID... -> their CPU time, ended threads' included, in clock ticks
  local pid
  for pid in "$@"; do cat /proc/"$pid"/stat; done | sed 's/.*) //' | awk '{s += $12 + $13} END {print s + 0}'
}
ticks_per_second=$(getconf CLK_TCK)
# Records NAME (requests/s), NAME-cpu (the server's CPU ms per request) and
# NAME-cores (the cores it got): a 32 ÷ 1 ratio moves with the cores the
# rest of the machine leaves, the CPU per request only with our own work.
measure() {  # NAME "PID..." CONNECTIONS wrk arguments...
  local name=$1 server_pids=$2 connections=$3
  shift 3
  local ticks_before start rps ticks_used
  ticks_before=$(cpu_ticks $server_pids)
  start=$(date +%s%N)
  rps=$("${client[@]}" wrk -t"$((connections > 1 ? 2 : 1))" -c"$connections" -d"${WRK_SECONDS:-5}s" "$@" |
    awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "wrk: " $0 > "/dev/stderr"}')
  ticks_used=$(( $(cpu_ticks $server_pids) - ticks_before ))
  record "$name" "$rps"
  record "$name-cpu" "$(python3 -c "print($ticks_used / $ticks_per_second * 1000 / max($rps * ${WRK_SECONDS:-5}, 1))")"
  record "$name-cores" "$(python3 -c "print($ticks_used / $ticks_per_second / (($(date +%s%N) - $start) / 1e9))")"
}

sleep 1
idle=$(rss_kib "$server_pid")
peak=$idle
nginx_pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
for _ in $(seq "$rounds"); do
  measure nginx-1 "$nginx_pids" 1 "$reference"
  measure page-1 "$server_pid" 1 -H "$auth" "$page"
  measure link-1 "$server_pid" 1 -s "$bench_dir/spread.lua" "$link_page"
  measure nginx-32 "$nginx_pids" 32 "$reference"
  measure page-32 "$server_pid" 32 -H "$auth" "$page"
  peak=$(( $(rss_kib "$server_pid") > peak ? $(rss_kib "$server_pid") : peak ))
  measure link-32 "$server_pid" 32 -s "$bench_dir/spread.lua" "$link_page"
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

report nginx-1::req/s page-1:nginx-1:req/s link-1:nginx-1:req/s nginx-32:nginx-1:req/s page-32:page-1:req/s \
  link-32:link-1:req/s
echo "the server's CPU per request, and the cores it got:"
report nginx-1-cpu::ms nginx-32-cpu:nginx-1-cpu:ms page-1-cpu::ms page-32-cpu:page-1-cpu:ms link-1-cpu::ms \
  link-32-cpu:link-1-cpu:ms nginx-1-cores::cores nginx-32-cores::cores page-1-cores::cores page-32-cores::cores \
  link-1-cores::cores link-32-cores::cores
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
