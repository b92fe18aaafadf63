#!/usr/bin/env bash
# Compares the streaming zip writer with Info-ZIP's zip on the same content:
# 1,000 small files stored (zip -0) and deflated (zip -6), and one 2 GiB
# file stored. Prints MB/s of input for both and our ratio to zip. Given the
# folder download program too, it archives the same content copied into a
# file tree with WriteZip, which picks the method by media type: the small
# files (text and unknown bytes) are deflated, the video file is stored.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere_zip_archive tallowmere_folder_zip
#   bench/zip_archive.sh build/release/bench/tallowmere_zip_archive [build/release/bench/tallowmere_folder_zip]
set -euo pipefail

ours_bin=${1:?usage: zip_archive.sh PATH/TO/tallowmere_zip_archive [PATH/TO/tallowmere_folder_zip]}
tree_bin=${2:-}
runs=${RUNS:-3}
source "$(dirname "$0")/lib.sh"
require_tools zip python3

# 1,000 files of 1 to 64 KiB, half text (compressible), half random.
python3 - "$work/small" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
words = b"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu ".split()
for i in range(1000):
    folder = os.path.join(root, f"d{i % 20:02d}")
    os.makedirs(folder, exist_ok=True)
    size = rng.randint(1024, 65536)
    data = os.urandom(size) if i % 2 else b" ".join(rng.choice(words) for _ in range(size // 5))[:size]
    with open(os.path.join(folder, f"f{i:04d}.bin"), "wb") as f:
        f.write(data)
PY
mkdir -p "$work/large"
head -c 2G /dev/urandom > "$work/large/big.mp4"

best_seconds() {  # command... -> the best wall time of $runs runs
  local best=""
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    best=$(python3 -c "b='$best'; t=$end-$start; print(t if not b else min(float(b), t))")
  done
  echo "$best"
}

zip_seconds() {  # folder zip-level
  (cd "$1" && best_seconds sh -c "rm -f '$work/ref.zip' && zip -q -r -$2 '$work/ref.zip' .")
}

print_rate() {  # label bytes ours-seconds reference-label reference-seconds
  python3 - "$@" <<'PY'
import sys
label, size, ours, ref_label, ref = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], float(sys.argv[5])
mb = 1e6
print(f"{label:28s} ours {size / ours / mb:8.1f} MB/s   {ref_label} {size / ref / mb:8.1f} MB/s   ratio {ref / ours:.2f}")
PY
}

report() {  # label folder ours-method zip-level
  local label=$1 folder=$2 method=$3 level=$4 bytes ours
  bytes=$(du -sb "$folder" | cut -f1)
  cat "$folder"/*/* "$folder"/* >/dev/null 2>&1 || true  # both read from the page cache
  ours=$(best_seconds "$ours_bin" "$method" "$work/ours.zip" "$folder")
  print_rate "$label" "$bytes" "$ours" "zip -$level" "$(zip_seconds "$folder" "$level")"
}

report_tree() {  # label folder zip-level...
  local label=$1 folder=$2 bytes ours level
  shift 2
  bytes=$(du -sb "$folder" | cut -f1)
  rm -rf "$work/tree"
  ours=$("$tree_bin" "$work/tree" "$folder" "$work/tree.zip" "$runs")
  for level in "$@"; do
    print_rate "$label" "$bytes" "$ours" "zip -$level" "$(zip_seconds "$folder" "$level")"
  done
  rm -rf "$work/tree" "$work/tree.zip"
}

report "1,000 small files, stored" "$work/small" store 0
report "1,000 small files, deflated" "$work/small" deflate 6
report "2 GiB file, stored" "$work/large" store 0
if [[ -n "$tree_bin" ]]; then
  report_tree "WriteZip, 1,000 small files" "$work/small" 0 6
  report_tree "WriteZip, 2 GiB video file" "$work/large" 0
fi
