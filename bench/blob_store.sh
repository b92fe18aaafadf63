#!/usr/bin/env bash
# The blob store beside its limits, in one run: receive + commit of 1 GiB
# (encryption off and on) against `sha256sum` of the same file, and reads
# through the decrypting reader against `openssl speed -evp aes-256-gcm` on
# 64 KiB blocks. Prints each figure, our ratio, and how far resident memory
# rose during each phase.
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

start=$(date +%s.%N)
sha256sum "$work/content.bin" > /dev/null
end=$(date +%s.%N)
sha_mbs=$(python3 -c "print(f'{$bytes / ($end - $start) / 1e6:.1f}')")

# "aes-256-gcm  ...  <k bytes per second for 65536-byte blocks>k"
aes_mbs=$(openssl speed -evp aes-256-gcm -bytes 65536 -seconds 3 2>/dev/null |
  awk '/^AES-256-GCM|^aes-256-gcm/ { v = $NF; sub(/k$/, "", v); printf "%.1f", v * 1000 / 1e6 }')

"$bench_bin" "$work/run" "$work/content.bin" > "$work/ours.txt"

echo "reference sha256sum: $sha_mbs MB/s; openssl aes-256-gcm 64 KiB: $aes_mbs MB/s"
while read -r name mbs rss; do
  case $name in
    receive_commit_*) ref=$sha_mbs ;;
    *) ref=$aes_mbs ;;
  esac
  python3 -c "print(f'$name: $mbs MB/s, {$mbs / $ref:.2f}x the reference, resident memory +$rss MiB')"
done < "$work/ours.txt"
