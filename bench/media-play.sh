#!/usr/bin/env bash
# Playback and previews through the real server beside the tools alone, in
# one run: time to first byte and throughput of a 1080p MKV remux (plain,
# encrypted, and started half-way in) against ffmpeg writing the same remux
# to a pipe itself; a cached
# thumbnail, of plain and of encrypted content, under wrk against nginx
# serving the same JPEG (medians of ROUNDS, 3, alternating rounds); a first and a
# cached document preview against one `soffice --convert-to pdf` of the file.
#
#   cmake --build build/release --target tallowmere
#   bench/media-play.sh build/release/src/cmd/tallowmere
set -euo pipefail

server_bin=${1:?usage: media-play.sh PATH/TO/tallowmere}
source "$(dirname "$0")/lib.sh"
require_tools ffmpeg soffice nginx wrk curl python3 taskset

ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=duration=60:size=1920x1080:rate=30 -f lavfi -i sine=duration=60 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a ac3 "$work/movie.mkv"
printf 'A letter of some length.\n%.0s' $(seq 200) > "$work/letter.txt"
(cd "$work" && HOME="$work" soffice -env:UserInstallation="file://$work/lo" --headless --convert-to docx letter.txt >/dev/null 2>&1)

start_nginx
nginx_pid=${pids[-1]}
start_media_server "$server_bin"

# "seconds-to-first-byte bytes-per-second" of one GET.
fetch() { curl -fsS "${auth[@]}" -o /dev/null -w '%{time_starttransfer} %{speed_download}\n' "$1"; }

# "seconds-to-first-byte bytes-per-second" of ffmpeg remuxing the film from
# SECONDS in, as the server asks it to, into a pipe.
ffmpeg_alone() {  # SECONDS
  python3 - "$work/movie.mkv" "$1" <<'PY'
import subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-ss", sys.argv[2], "-i", sys.argv[1], "-map", "0:v:0",
                      "-map", "0:a:0?", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags",
                      "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"], stdout=subprocess.PIPE)
first = p.stdout.read(1)
ttfb = time.monotonic() - start
total = len(first) + sum(len(chunk) for chunk in iter(lambda: p.stdout.read(1 << 16), b""))
p.wait()
print(ttfb, total / (time.monotonic() - start))
PY
}

row() {  # NAME TTFB RATE REF_TTFB REF_RATE
  python3 -c "
name, ttfb, rate, ref_ttfb, ref = '$1', $2, $3, $4, $5
print(f'{name:16} first byte {ttfb * 1000:7.1f} ms  {rate / 1e6:7.1f} MB/s  '
      f'ffmpeg alone {ref_ttfb * 1000:7.1f} ms  {ref / 1e6:7.1f} MB/s  ratio {rate / ref:.2f}')"
}

ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 "$work/photo.jpg"
photo=$(upload "$work/photo.jpg")
curl -fsS "${auth[@]}" -o "$work/html/thumb.jpg" "$api/media/$photo/thumbnail?size=320"
cp "$work/html/thumb.jpg" "$work/html/file.bin"

movie=$(upload "$work/movie.mkv")
curl -fsS "${auth[@]}" "$api/media/$movie/playback" > /dev/null  # probed once
read -r ttfb rate < <(fetch "$api/media/$movie/stream")
read -r ref_ttfb ref_rate < <(ffmpeg_alone 0)
row "remux plain" "$ttfb" "$rate" "$ref_ttfb" "$ref_rate"
read -r ttfb rate < <(fetch "$api/media/$movie/stream?start_ms=30000")
read -r half_ttfb half_rate < <(ffmpeg_alone 30)
row "remux from 30 s" "$ttfb" "$rate" "$half_ttfb" "$half_rate"

curl -fsS "${auth[@]}" -X PUT -H 'Content-Type: application/json' -d '{"enabled":true}' \
  "$api/admin/security/encryption" > /dev/null
sealed=$(upload "$work/movie.mkv" sealed.mkv)
curl -fsS "${auth[@]}" "$api/media/$sealed/playback" > /dev/null
read -r ttfb rate < <(fetch "$api/media/$sealed/stream")
row "remux encrypted" "$ttfb" "$rate" "$ref_ttfb" "$ref_rate"

# Uploaded with encryption on: its thumbnail is sealed and opened per view.
# Other bytes than the first photo's, which the store would share, plain.
ffmpeg -v error -nostdin -y -i "$work/photo.jpg" -q:v 3 "$work/sealed.jpg"
sealed_photo=$(upload "$work/sealed.jpg")
curl -fsS "${auth[@]}" -o /dev/null "$api/media/$sealed_photo/thumbnail?size=320"
# Both servers on SERVER_CPUS and this script, wrk with it, on CLIENT_CPUS;
# rounds alternate between the two, so that other load falls on both alike.
for pid in "$server_pid" "$nginx_pid" $(pgrep -P "$nginx_pid" || true); do
  taskset -a -cp "${SERVER_CPUS:-2,3}" "$pid" >/dev/null
done
taskset -cp "${CLIENT_CPUS:-4,5}" $$ >/dev/null
for _ in $(seq "${ROUNDS:-3}"); do
  record cached-thumbnail $(wrk_measure -H "Authorization: Bearer $token" "$api/media/$photo/thumbnail?size=320")
  record nginx $(wrk_measure "http://127.0.0.1:$nginx_port/file")
  record sealed-thumbnail $(wrk_measure -H "Authorization: Bearer $token" "$api/media/$sealed_photo/thumbnail?size=320")
done
report cached-thumbnail:nginx:req/s sealed-thumbnail:nginx:req/s nginx::req/s

doc=$(upload "$work/letter.docx")
first=$(curl -fsS "${auth[@]}" -o /dev/null -w '%{time_total}' "$api/media/$doc/document")
cached=$(curl -fsS "${auth[@]}" -o /dev/null -w '%{time_total}' "$api/media/$doc/document")
start=$(date +%s.%N)
(cd "$work" && HOME="$work" soffice -env:UserInstallation="file://$work/lo2" --headless --convert-to pdf letter.docx >/dev/null 2>&1)
end=$(date +%s.%N)
python3 -c "
first, cached, ref = $first, $cached, $end - $start
print(f'document preview first {first:6.2f} s  cached {cached * 1000:6.1f} ms  soffice alone {ref:6.2f} s  ratio {first / ref:.2f}')"
