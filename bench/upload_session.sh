#!/usr/bin/env bash
# The resumable upload beside the simple one, on the same bytes in the same
# run: 1 GiB (SIZE) in 8 MiB chunks from PARALLEL threads (4), then
# completion, against Store::Receive + CreateFile. Prints the median MB/s of
# RUNS rounds (5) and the ratio.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere_upload_session
#   bench/upload_session.sh build/release/bench/tallowmere_upload_session
set -euo pipefail

bench_bin=${1:?usage: upload_session.sh PATH/TO/tallowmere_upload_session}
size=${SIZE:-1G}
runs=${RUNS:-5}
source "$(dirname "$0")/lib.sh"
require_tools python3

head -c "$size" /dev/urandom > "$work/content.bin"
cat "$work/content.bin" > /dev/null  # both read from the page cache

for _ in $(seq "$runs"); do
  "$bench_bin" "$work/run" "$work/content.bin" "${PARALLEL:-4}" | while read -r name mbs; do record "$name" "$mbs"; done
done
report "simple::MB/s" "resumable:simple:MB/s" "resumable_chunks::MB/s" "resumable_complete::MB/s"
