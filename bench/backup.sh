#!/usr/bin/env bash
# Backups beside their plain-copy references, in one run: a first backup of
# 2 GiB in 2,000 blobs plus 20,000 small ones against `cp -a` and `rsync -a`
# of the same blob files; a second run with nothing new against an rsync
# no-op; `backup verify -sample -1` against `sha256sum` of the same files;
# and the median of 20 full health runs on a 1 GiB database against
# `PRAGMA quick_check` alone (through our connection: the sqlite3 shell lacks
# the FOLD collation the schema's indexes use and refuses the check).
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere tallowmere_backup_bench
#   bench/backup.sh build/release/src/cmd/tallowmere build/release/bench/tallowmere_backup_bench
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

ours_first=$(seconds "$server" backup run -target "$work/backup")
cp_first=$(seconds cp -a "$volume/blobs" "$work/cp-copy")
rsync_first=$(seconds rsync -a "$volume/blobs/" "$work/rsync-copy/")
ours_again=$(seconds "$server" backup run -target "$work/backup")
rsync_again=$(seconds rsync -a "$volume/blobs/" "$work/rsync-copy/")
ours_verify=$(seconds "$server" backup verify -target "$work/backup" -sample -1)
sha_verify=$(seconds sh -c "find '$work/backup/blobs' -type f -print0 | xargs -0 sha256sum")

# The database grown to 1 GiB with a filler table the checks never read.
sqlite3 "$data/metadata.db" "CREATE TABLE bench_filler (x BLOB);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16384)
  INSERT INTO bench_filler SELECT randomblob(65536) FROM n;"
read -r ours_health quick_ms < <("$bench_bin" health "$data" 20)

total=$((big + small))
echo "first backup of $total blobs ($bytes bytes): ours $(rate "$ours_first") MB/s, cp -a $(rate "$cp_first") MB/s, rsync -a $(rate "$rsync_first") MB/s"
python3 -c "print(f'  ratio: {$cp_first / $ours_first:.2f}x cp -a, {$rsync_first / $ours_first:.2f}x rsync -a')"
echo "second backup, nothing new: ours ${ours_again}s, rsync -a no-op ${rsync_again}s"
echo "verify -sample -1: ours $(rate "$ours_verify") MB/s, sha256sum $(rate "$sha_verify") MB/s"
echo "full health run on a 1 GiB database (median of 20): ours ${ours_health} ms, PRAGMA quick_check alone ${quick_ms} ms"
