#!/usr/bin/env bash
# The blob store beside its limits, in one run: receive + commit of 1 GiB
# (encryption off and on) against `sha256sum` of the same file, and reads
# through the decrypting reader against `openssl speed -evp aes-256-gcm` on
# 64 KiB blocks. Prints each figure, our ratio, and how far resident memory
# rose during each phase (best of RUNS runs, default 3).
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere_blob_store
#   bench/blob_store.sh build/release/bench/tallowmere_blob_store
set -euo pipefail

bench_bin=${1:?usage: blob_store.sh PATH/TO/tallowmere_blob_store}
size=${SIZE:-1G}
source "$(dirname "$0")/lib.sh"
require_tools sha256sum openssl python3

head -c "$size" /dev/urandom > "$work/content.bin"
bytes=$(stat -c %s "$work/content.bin")
cat "$work/content.bin" > /dev/null  # everyone reads from the page cache

# Each figure is the best of $runs runs, ours and the references alike, so
# that a busy machine shows less in the ratios.
runs=${RUNS:-3}
: > "$work/ours.txt"
: > "$work/sha.txt"
: > "$work/aes.txt"
for _ in $(seq "$runs"); do
  start=$(date +%s.%N)
  sha256sum "$work/content.bin" > /dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$bytes / ($end - $start) / 1e6:.1f}')" >> "$work/sha.txt"
  # "aes-256-gcm  ...  <k bytes per second for 65536-byte blocks>k"
  openssl speed -evp aes-256-gcm -bytes 65536 -seconds 2 2>/dev/null |
    awk '/^AES-256-GCM|^aes-256-gcm/ { v = $NF; sub(/k$/, "", v); printf "%.1f\n", v * 1000 / 1e6 }' >> "$work/aes.txt"
  rm -rf "$work/run"
  "$bench_bin" "$work/run" "$work/content.bin" >> "$work/ours.txt"
done

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
best = lambda name: max(float(v) for v in open(f"{work}/{name}.txt").read().split())
sha, aes = best("sha"), best("aes")
print(f"reference sha256sum: {sha:.1f} MB/s; openssl aes-256-gcm 64 KiB: {aes:.1f} MB/s (best of each)")
phases = {}
for line in open(f"{work}/ours.txt"):
    name, mbs, rss = line.split()
    rate, grown = phases.get(name, (0.0, 0.0))
    phases[name] = (max(rate, float(mbs)), max(grown, float(rss)))
for name, (mbs, rss) in phases.items():
    ref = sha if name.startswith("receive_commit") else aes
    print(f"{name}: {mbs:.1f} MB/s, {mbs / ref:.2f}x the reference, resident memory at most +{rss:.1f} MiB")
PY
