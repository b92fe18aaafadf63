#!/usr/bin/env bash
# The media service beside the tools themselves, in one run: a 24 MP JPEG
# to 320 and 1280 against vipsthumbnail, a 1080p MP4 poster (plain and
# sealed) against the same ffmpeg line run by hand, probe cost per file
# over 200 files, and 1 GiB of a sealed blob through the loopback feed with
# curl against the decrypting reader alone. Time and peak resident memory
# come from /usr/bin/time for ours and the references alike.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere_media_bench
#   bench/media.sh build/release/bench/tallowmere_media_bench
set -euo pipefail

bench_bin=${1:?usage: media.sh PATH/TO/tallowmere_media_bench}
source "$(dirname "$0")/lib.sh"
require_tools vips vipsthumbnail ffmpeg ffprobe curl /usr/bin/time python3

# "seconds max-resident-KiB" of one command.
measure() { /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" > /dev/null; cat "$work/time.txt"; }

vips gaussnoise "$work/noise.v" 6000 4000 && vips colourspace "$work/noise.v" "$work/photo.jpg[Q=90]" srgb
ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=duration=30:size=1920x1080:rate=30 -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p "$work/movie.mp4"
mkdir -p "$work/probe"
for i in $(seq 200); do cp "$work/movie.mp4" "$work/probe/$i.mp4"; printf '%d' "$i" >> "$work/probe/$i.mp4"; done
head -c "${FEED_SIZE:-1G}" /dev/urandom > "$work/big.bin"

for size in 320 1280; do
  rm -rf "$work/run"; ours=$(measure "$bench_bin" thumb "$work/run" "$work/photo.jpg" "$size")
  ref=$(measure vipsthumbnail "$work/photo.jpg" -s "$size" -o "$work/ref-%s.jpg[Q=82]")
  echo "jpeg 24MP -> $size: ours $ours; vipsthumbnail $ref  (seconds, peak KiB; ours includes the upload)"
done
for mode in plain sealed; do
  rm -rf "$work/run"; ours=$(measure "$bench_bin" poster "$work/run" "$work/movie.mp4" "$mode")
  ref=$(measure ffmpeg -v error -nostdin -ss 3.00 -i "$work/movie.mp4" -frames:v 1 -vf "scale='min(320,iw)':-2" \
    -q:v 4 -f image2 -y "$work/ref.jpg")
  echo "1080p poster ($mode): ours $ours; ffmpeg by hand $ref"
done
rm -rf "$work/run"; per=$("$bench_bin" probe "$work/run" "$work/probe")
start=$(date +%s.%N); for f in "$work"/probe/*.mp4; do ffprobe -v quiet -print_format json -show_format -show_streams -show_chapters "$f" > /dev/null; done; end=$(date +%s.%N)
echo "probe per file: ours ${per}s; ffprobe by hand $(python3 -c "print(f'{($end - $start) / 200:.6f}')")s"
rm -rf "$work/run"; read -r fed direct < <("$bench_bin" feed "$work/run" "$work/big.bin")
echo "1 GiB sealed: through the feed with curl ${fed}s; decrypting reader alone ${direct}s"
