#!/usr/bin/env bash
# The media service beside the tools themselves, in one run: a 24 MP JPEG
# to 320 and 1280 against vipsthumbnail, a 1080p MP4 poster (plain and
# sealed) against the same ffmpeg line run by hand, probe cost per file
# over 200 files against ffprobe run by hand, and 1 GiB of a sealed blob
# through the loopback feed with curl against the decrypting reader alone.
# Ours and the reference alternate, ROUNDS times (3); medians are printed.
#
# Ours is timed twice: the operation alone (as the program prints it) and
# the whole process, which also makes a store and uploads the input. Peak
# resident memory comes from /usr/bin/time for ours and the references
# alike; for a poster it is the larger of ours and its ffmpeg child.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere_media_bench
#   bench/media.sh build/release/bench/tallowmere_media_bench
set -euo pipefail

bench_bin=${1:?usage: media.sh PATH/TO/tallowmere_media_bench}
rounds=${ROUNDS:-3}
source "$(dirname "$0")/lib.sh"
require_tools vips vipsthumbnail ffmpeg ffprobe curl /usr/bin/time python3

# Runs a command and records "NAME seconds peak-KiB"; with OWN set, the
# command's own first line of output is recorded as "NAME-op seconds".
measure() {  # NAME COMMAND...
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > "$work/out.txt"
  record "$name" "$(cat "$work/time.txt")"
  if [[ -n "${OWN:-}" ]]; then record "$name-op" "$(head -n1 "$work/out.txt")"; fi
}

vips gaussnoise "$work/noise.v" 6000 4000 && vips colourspace "$work/noise.v" "$work/photo.jpg[Q=90]" srgb
ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=duration=30:size=1920x1080:rate=30 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p "$work/movie.mp4"
# 200 distinct files (a number appended to each), one folder per round.
probe_files=${PROBE_FILES:-200}
for i in $(seq "$probe_files"); do
  folder="$work/probe/$((i % rounds))"
  mkdir -p "$folder"
  cp "$work/movie.mp4" "$folder/$i.mp4"
  printf '%d' "$i" >> "$folder/$i.mp4"
done
head -c "${FEED_SIZE:-1G}" /dev/urandom > "$work/big.bin"

for i in $(seq "$rounds"); do
  for size in 320 1280; do
    rm -rf "$work/run"
    OWN=1 measure "ours-thumb-$size" "$bench_bin" thumb "$work/run" "$work/photo.jpg" "$size"
    measure "vipsthumbnail-$size" vipsthumbnail "$work/photo.jpg" -s "$size" -o "$work/ref-%s.jpg[Q=82]"
  done
  for mode in plain sealed; do
    rm -rf "$work/run"
    OWN=1 measure "ours-poster-$mode" "$bench_bin" poster "$work/run" "$work/movie.mp4" "$mode"
    measure "ffmpeg-poster-$mode" ffmpeg -v error -nostdin -ss 3.00 -i "$work/movie.mp4" -frames:v 1 \
      -vf "scale='min(320,iw)':-2" -q:v 4 -f image2 -y "$work/ref.jpg"
  done
done

# Probes: each round's folder by ours, then by ffprobe, as seconds per file.
for i in $(seq 0 $((rounds - 1))); do
  folder="$work/probe/$i"
  count=$(find "$folder" -name '*.mp4' | wc -l)
  rm -rf "$work/run"
  record ours-probe "$("$bench_bin" probe "$work/run" "$folder")"
  start=$(date +%s.%N)
  for f in "$folder"/*.mp4; do
    ffprobe -v quiet -print_format json -show_format -show_streams -show_chapters "$f" > /dev/null
  done
  record ffprobe-probe "$(python3 -c "print(($(date +%s.%N) - $start) / $count)")"
done

# The feed: each run seals the file, reads it through the feed, then alone.
for i in $(seq "$rounds"); do
  rm -rf "$work/run"
  read -r fed direct < <("$bench_bin" feed "$work/run" "$work/big.bin")
  record feed-curl "$fed"
  record feed-reader "$direct"
done

python3 - "$work/figures" "$(stat -c %s "$work/big.bin")" <<'PY'
import statistics, sys
figures = {}
for line in open(sys.argv[1]):
    name, *values = line.split()
    figures.setdefault(name, []).append([float(v) for v in values])
def med(name, i=0):
    return statistics.median(v[i] for v in figures[name])
n = len(figures["ours-probe"])
print(f"medians of {n} alternating rounds (seconds; peak resident KiB)")
for size in (320, 1280):
    ours, ref = f"ours-thumb-{size}", f"vipsthumbnail-{size}"
    print(f"jpeg 24 MP -> {size:4d}: ours {med(ours + '-op'):.3f} s alone, {med(ours):.2f} s process, "
          f"{med(ours, 1):.0f} KiB; vipsthumbnail {med(ref):.2f} s, {med(ref, 1):.0f} KiB; "
          f"time ratio {med(ours + '-op') / med(ref):.2f}, memory ratio {med(ours, 1) / med(ref, 1):.2f}")
for mode in ("plain", "sealed"):
    ours, ref = f"ours-poster-{mode}", f"ffmpeg-poster-{mode}"
    print(f"1080p poster ({mode}): ours {med(ours + '-op'):.3f} s alone, {med(ours):.2f} s process, "
          f"{med(ours, 1):.0f} KiB; ffmpeg by hand {med(ref):.2f} s, {med(ref, 1):.0f} KiB; "
          f"time ratio {med(ours + '-op') / med(ref):.2f}")
print(f"probe per file: ours {med('ours-probe') * 1000:.1f} ms; ffprobe by hand {med('ffprobe-probe') * 1000:.1f} ms; "
      f"ratio {med('ours-probe') / med('ffprobe-probe'):.2f}")
size = int(sys.argv[2]) / 2**20
print(f"{size:.0f} MiB sealed: through the feed with curl {med('feed-curl'):.3f} s ({size / med('feed-curl'):.0f} MiB/s); "
      f"decrypting reader alone {med('feed-reader'):.3f} s ({size / med('feed-reader'):.0f} MiB/s); "
      f"ratio {med('feed-reader') / med('feed-curl'):.2f}")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
