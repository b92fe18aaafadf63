#!/usr/bin/env bash
# The doctor command beside its references, in one run under hyperfine, on a
# populated data folder with a 1 GiB database: `doctor -fast` and `doctor`
# beside `tallowmere version` (the cost of starting the process) and
# `PRAGMA quick_check` of metadata.db in a process of its own; then the setup wizard's
# `IssueRecoveryKit` beside the `argon2` command at the same cost (64 MiB,
# 3 passes, 2 threads), which is most of what issuing a kit does.
#
# The sqlite3 shell refuses this schema (its indexes use the FOLD collation
# our connections define), so the check runs in Python's sqlite3 module
# over the same library with a FOLD of its own.
#
# The data folder has no owner, so the owner checks fail and doctor exits 1;
# hyperfine is told to time it all the same.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere tallowmere_backup_bench tallowmere_doctor_bench
#   bench/doctor.sh build/release/src/cmd/tallowmere build/release/bench
set -euo pipefail

server=${1:?usage: doctor.sh PATH/TO/tallowmere PATH/TO/BENCH_FOLDER}
bench_dir=${2:?usage: doctor.sh PATH/TO/tallowmere PATH/TO/BENCH_FOLDER}
runs=${RUNS:-10}
source "$(dirname "$0")/lib.sh"
require_tools hyperfine argon2 sqlite3 python3

cat > "$work/quick_check.py" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.create_collation("FOLD", lambda a, b: (a.casefold() > b.casefold()) - (a.casefold() < b.casefold()))
result = db.execute("PRAGMA quick_check").fetchone()[0]
sys.exit(0 if result == "ok" else f"quick_check: {result}")
PY

data=$work/data
"$bench_dir/tallowmere_backup_bench" populate "$data" "$work/volume" 200 1048576 2000 4096
# The database grown to 1 GiB with a filler table the checks never read.
sqlite3 "$data/metadata.db" "CREATE TABLE bench_filler (x BLOB);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16384)
  INSERT INTO bench_filler SELECT randomblob(65536) FROM n;"
cat > "$work/config.toml" <<CONF
data_dir = "$data"
listen = "127.0.0.1:$(free_port)"
CONF
kit_ms=$("$bench_dir/tallowmere_doctor_bench" kit "$data" "$runs")
sync

hyperfine --style basic --runs "$runs" --warmup 1 --ignore-failure --export-json "$work/times.json" \
  -n "tallowmere version" "'$server' version" \
  -n "sqlite3 quick_check" "python3 '$work/quick_check.py' '$data/metadata.db'" \
  -n "doctor -fast" "'$server' doctor -fast -config '$work/config.toml'" \
  -n "doctor" "'$server' doctor -config '$work/config.toml'" \
  -n "argon2 64 MiB t=3 p=2" "printf secret | argon2 somesaltsomesalt -id -m 16 -t 3 -p 2 -r" > "$work/hyperfine.txt"

python3 - "$work/times.json" "$kit_ms" <<'PY'
import json, sys
times = {r["command"]: r["median"] * 1000 for r in json.load(open(sys.argv[1]))["results"]}
kit = float(sys.argv[2])
start, quick = times["tallowmere version"], times["sqlite3 quick_check"]
print("medians on a 1 GiB database:")
for name in ("tallowmere version", "sqlite3 quick_check", "doctor -fast", "doctor"):
    print(f"  {name:20} {times[name]:8.1f} ms")
for name in ("doctor -fast", "doctor"):
    print(f"  {name}: {times[name] / quick:.2f}x quick_check, {times[name] - start:.1f} ms above process start")
argon = times["argon2 64 MiB t=3 p=2"]
print(f"IssueRecoveryKit {kit:.1f} ms, argon2 command {argon:.1f} ms: {kit / argon:.2f}x")
PY
