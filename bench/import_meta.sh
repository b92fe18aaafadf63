#!/usr/bin/env bash
# Reads a 200 MiB Photo Details CSV of 2,000,000 rows with parsePhotoDetails
# beside `wc -l` of the same file (both from the page cache), then runs the
# matchSidecar benchmarks.
#
#   bench/import_meta.sh build/release/bench/tallowmere_import_meta
set -euo pipefail

bin=${1:?usage: import_meta.sh PATH/TO/tallowmere_import_meta}
source "$(dirname "$0")/lib.sh"
require_tools python3 wc

python3 - "$work/Photo Details.csv" <<'PY'
import sys
days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
months = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
          "November", "December"]
target = 200 * 1024 * 1024
with open(sys.argv[1], "w", newline="") as out:
    out.write("imgName,fileChecksum,favorite,hidden,deleted,originalCreationDate,viewCount,importDate\r\n")
    written, i = 0, 0
    while written < target:
        date = f"{days[i % 7]} {months[i % 12]} {i % 28 + 1},{2000 + i % 24} {i % 12 + 1}:{i % 60:02d} PM GMT"
        row = f"IMG_{i:08d}.HEIC,{i * 2654435761 % 2**32:08x}{i:040x}aa,no,no,no,\"{date}\",{i % 9},\"{date}\"\r\n"
        out.write(row)
        written += len(row)
        i += 1
PY
csv="$work/Photo Details.csv"
bytes=$(stat -c %s "$csv")
cat "$csv" >/dev/null

read -r ours_s ours_mbs entries rss_kib < <("$bin" --photo-details "$csv")
start=$(date +%s.%N)
wc -l "$csv" >/dev/null
end=$(date +%s.%N)
python3 - "$bytes" "$ours_s" "$ours_mbs" "$entries" "$rss_kib" "$start" "$end" <<'PY'
import sys
size, ours, ours_mbs, entries, rss = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
wc = float(sys.argv[7]) - float(sys.argv[6])
print(f"parsePhotoDetails {size / 2**20:.0f} MiB: {ours_mbs:8.1f} MB/s, {entries} entries, peak {rss / 1024:.0f} MiB")
print(f"wc -l             {size / 2**20:.0f} MiB: {size / wc / 1e6:8.1f} MB/s   ratio {wc / ours:.3f}")
PY
"$bin" --benchmark_counters_tabular=true
