#!/usr/bin/env bash
# Thumbnails while the server is busy, in one run: the latency of fresh
# thumbnails beside the same with two films streaming to players that read
# at playback speed; then a burst of distinct thumbnails (an album opened on
# a few devices) with how many came, how many were refused, and the server's
# resident memory before, at its peak and once the burst's threads idled out.
#
#   cmake --build build/release --target tallowmere
#   bench/media-busy.sh build/release/src/cmd/tallowmere [PHOTOS]
# The burst asks for each of PHOTOS (150) at the four thumbnail sizes.
set -euo pipefail

server_bin=${1:?usage: media-busy.sh PATH/TO/tallowmere [PHOTOS]}
album_size=${2:-150}
burst=$((album_size * 4))
source "$(dirname "$0")/lib.sh"
require_tools ffmpeg curl python3

ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=duration=120:size=640x360:rate=30 -f lavfi -i sine=duration=120 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3 "$work/film.mkv"
mkdir -p "$work/photos" "$work/album"
ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=2000x1500:rate=1 -frames:v 20 "$work/photos/p%02d.jpg"
ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=200x150:rate=25 -frames:v "$album_size" "$work/album/a%05d.jpg"

start_media_server "$server_bin"
photos=()
for f in "$work"/photos/*.jpg; do photos+=("$(upload "$f")"); done
film=$(upload "$work/film.mkv")
curl -fsS "${auth[@]}" "$api/media/$film/playback" > /dev/null  # probed once

# Median and worst seconds of fresh thumbnails, one after another; a
# thumbnail that does not come within 10 s counts as 10 s.
thumbs() {
  for id in "$@"; do
    curl -sS "${auth[@]}" -o /dev/null -m 10 -w '%{time_total} %{http_code}\n' "$api/media/$id/thumbnail?size=320" || true
  done | python3 -c '
import statistics, sys
rows = [line.split() for line in sys.stdin if line.strip()]
times = [float(t) if code == "200" else 10.0 for t, code in rows]
failed = sum(code != "200" for _, code in rows)
print(f"{statistics.median(times):.3f} {max(times):.3f} {failed}")'
}
read -r idle_median idle_worst idle_failed < <(thumbs "${photos[@]:0:10}")
for _ in 1 2; do
  # A player reads about as fast as the film plays.
  curl -sS "${auth[@]}" -o /dev/null --limit-rate "$(( $(stat -c %s "$work/film.mkv") / 120 ))" \
    "$api/media/$film/stream" &
  pids+=($!)
done
sleep 2
read -r busy_median busy_worst busy_failed < <(thumbs "${photos[@]:10:10}")
python3 -c "
print(f'fresh thumbnail  median {$idle_median * 1000:7.0f} ms  worst {$idle_worst * 1000:7.0f} ms  failed $idle_failed')
print(f'  two films on   median {$busy_median * 1000:7.0f} ms  worst {$busy_worst * 1000:7.0f} ms  failed $busy_failed  ratio {$busy_median / $idle_median:.2f}')"
for pid in "${pids[@]: -2}"; do kill "$pid" 2>/dev/null || true; done

rss() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$server_pid/status"; }
: > "$work/urls"
for f in "$work"/album/*.jpg; do
  id=$(upload "$f")
  for size in 160 320 640 1280; do
    printf 'url = "%s/media/%s/thumbnail?size=%s"\noutput = "/dev/null"\n' "$api" "$id" "$size" >> "$work/urls"
  done
done
before=$(rss)
peak=$before
( while sleep 0.1; do rss; done ) > "$work/rss" &
sampler=$!
pids+=($sampler)
start=$(date +%s.%N)
curl -sS "${auth[@]}" --parallel --parallel-max 250 -K "$work/urls" -w '%{http_code}\n' > "$work/codes" || true
end=$(date +%s.%N)
kill "$sampler" 2>/dev/null || true
peak=$(sort -n "$work/rss" | tail -1)
sleep 40  # past the idle limit of the burst's handler threads
after=$(rss)
ok=$(grep -c '^200$' "$work/codes" || true)
busy=$(grep -c '^503$' "$work/codes" || true)
python3 -c "
print(f'burst of $burst    {$end - $start:6.1f} s  200: $ok  503: $busy  other: {$burst - $ok - $busy}')
print(f'  resident       before $before MB  peak $peak MB  40 s later $after MB')"
