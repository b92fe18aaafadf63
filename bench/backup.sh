#!/usr/bin/env bash
# Backups beside their plain-copy references, in one run: a first backup of
# 2 GiB in 2,000 blobs plus 20,000 small ones against `cp -a` and `rsync -a`
# followed by `sync` (a backup forces its files to disk); a second run with
# nothing new (which re-hashes its slice of the copies) against an rsync
# no-op; `backup verify -sample -1` against `sha256sum` of the same files; a
# restore into a new data folder against `rsync -a` + `sync` of the backup;
# and the median of 20 full health runs on a 1 GiB database against
# `PRAGMA quick_check` alone (through our connection: the sqlite3 shell lacks
# the FOLD collation the schema's indexes use and refuses the check).
#
# With a third argument, an earlier build runs every step too, right after
# ours on the same data, so that before and after share their references.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere tallowmere_backup_bench
#   bench/backup.sh build/release/src/cmd/tallowmere build/release/bench/tallowmere_backup_bench [OLD/tallowmere]
set -euo pipefail

server=${1:?usage: backup.sh PATH/TO/tallowmere PATH/TO/tallowmere_backup_bench}
bench_bin=${2:?usage: backup.sh PATH/TO/tallowmere PATH/TO/tallowmere_backup_bench}
big=${BIG:-2000}
big_bytes=${BIG_BYTES:-1073742}  # 2,000 of them: 2 GiB
small=${SMALL:-20000}
small_bytes=${SMALL_BYTES:-4096}
source "$(dirname "$0")/lib.sh"
require_tools cp rsync sha256sum sqlite3 python3 find xargs du

data=$work/data
volume=$work/volume
export TALLOWMERE_DATA_DIR=$data
"$bench_bin" populate "$data" "$volume" "$big" "$big_bytes" "$small" "$small_bytes"
bytes=$(du -sb "$volume/blobs" | cut -f1)
sync

seconds() {  # command...; prints the wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.3f}')"
}
rate() { python3 -c "print(f'{$bytes / $1 / 1e6:.1f}')"; }

# One build's four steps into its own backup folder and restored data.
steps() {  # NAME BINARY
  local name=$1 binary=$2
  eval "${name}_first=\$(seconds \"$binary\" backup run -target \"$work/backup-$name\")"
  eval "${name}_again=\$(seconds \"$binary\" backup run -target \"$work/backup-$name\")"
  eval "${name}_verify=\$(seconds \"$binary\" backup verify -target \"$work/backup-$name\" -sample -1)"
  eval "${name}_restore=\$(seconds env TALLOWMERE_DATA_DIR=\"$work/restored-$name\" \"$binary\" backup restore \
    -target \"$work/backup-$name\" -volume \"$work/restored-volume-$name\")"
}
copy_and_sync() { cp -a "$@" && sync; }
rsync_and_sync() { rsync -a "$@" && sync; }

steps ours "$server"
if [ -n "${3:-}" ]; then steps old "$3"; fi
cp_first=$(seconds copy_and_sync "$volume/blobs" "$work/cp-copy")
rsync_first=$(seconds rsync_and_sync "$volume/blobs/" "$work/rsync-copy/")
rsync_again=$(seconds rsync_and_sync "$volume/blobs/" "$work/rsync-copy/")
sha_verify=$(seconds sh -c "find '$work/backup-ours/blobs' -type f -print0 | xargs -0 sha256sum")
rsync_restore=$(seconds rsync_and_sync "$work/backup-ours/" "$work/rsync-restore/")

# The database grown to 1 GiB with a filler table the checks never read.
sqlite3 "$data/metadata.db" "CREATE TABLE bench_filler (x BLOB);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16384)
  INSERT INTO bench_filler SELECT randomblob(65536) FROM n;"
read -r ours_health quick_ms < <("$bench_bin" health "$data" 20)

total=$((big + small))
report() {  # NAME
  local name=$1 first again verify restore
  eval "first=\$${name}_first again=\$${name}_again verify=\$${name}_verify restore=\$${name}_restore"
  echo "$name: first backup of $total blobs ($bytes bytes) $(rate "$first") MB/s," \
    "$(python3 -c "print(f'{$rsync_first / $first:.2f}')")x rsync -a + sync, $(python3 -c "print(f'{$cp_first / $first:.2f}')")x cp -a + sync"
  echo "  nothing new: ${again}s, $(python3 -c "print(f'{$again / $rsync_again:.2f}')")x the rsync no-op's ${rsync_again}s"
  echo "  verify -sample -1: $(rate "$verify") MB/s, $(python3 -c "print(f'{$sha_verify / $verify:.2f}')")x sha256sum"
  echo "  restore: $(rate "$restore") MB/s, $(python3 -c "print(f'{$rsync_restore / $restore:.2f}')")x rsync -a + sync"
}
report ours
if [ -n "${3:-}" ]; then
  report old
  python3 -c "print(f'nothing new, ours against the earlier build: {$ours_again / $old_again:.2f}x its time')"
fi
echo "full health run on a 1 GiB database (median of 20): ours ${ours_health} ms, PRAGMA quick_check alone ${quick_ms} ms"
