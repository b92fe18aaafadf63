#!/usr/bin/env bash
# Signed self-update and the identity endpoint beside their references, in
# one run: `Download` of a 200 MiB asset from loopback (MB/s) beside
# `curl -o` then `sha256sum`; `Check` (two fetches and a signature check)
# beside `openssl pkeyutl -verify` of the same manifest; and
# "GET /api/v1/system/identity?nonce=…" under wrk beside nginx's fixed 200.
# The identity route passes the public limiter (600 a minute per address),
# so most of its answers under wrk are the limiter's 429s; both counts are
# printed.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BENCH=ON
#   cmake --build build/release --target tallowmere tallowmere_update_bench
#   bench/update.sh build/release/src/cmd/tallowmere build/release/bench/tallowmere_update_bench
set -euo pipefail
server_bin=${1:?usage: update.sh PATH/TO/tallowmere PATH/TO/tallowmere_update_bench}
bench_bin=${2:?usage: update.sh PATH/TO/tallowmere PATH/TO/tallowmere_update_bench}
size=${SIZE:-200M}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk curl python3 openssl sha256sum

# The release folder: an asset, a manifest signed with a key made here.
site="$work/site"
mkdir -p "$site"
head -c "$size" /dev/urandom > "$site/asset.bin"
openssl genpkey -algorithm ed25519 -out "$work/release.pem"
public_key=$(openssl pkey -in "$work/release.pem" -pubout -outform DER | tail -c 32 | base64)
site_port=$(free_port)
python3 - "$site" "$site_port" <<'PY'
import hashlib, json, os, sys
site, port = sys.argv[1], sys.argv[2]
asset = os.path.join(site, "asset.bin")
digest = hashlib.sha256(open(asset, "rb").read()).hexdigest()
import platform
arch = {"x86_64": "amd64", "aarch64": "arm64"}[platform.machine()]
manifest = {"version": "9.9.9", "channel": "stable", "published": "today",
            "assets": {f"linux/{arch}": {"url": f"http://127.0.0.1:{port}/asset.bin", "sha256": digest,
                                         "size": os.path.getsize(asset)}}}
open(os.path.join(site, "manifest.json"), "w").write(json.dumps(manifest))
PY
openssl pkeyutl -sign -rawin -inkey "$work/release.pem" -in "$site/manifest.json" -out "$work/manifest.sig"
base64 -w0 "$work/manifest.sig" > "$site/manifest.json.sig"
python3 -m http.server --bind 127.0.0.1 --directory "$site" "$site_port" >/dev/null 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$site_port/manifest.json"

read -r check_ms download_mbps < <("$bench_bin" "http://127.0.0.1:$site_port/manifest.json" "$public_key" "$work/stage")
start=$(date +%s.%N)
curl -fsS -o "$work/curl.bin" "http://127.0.0.1:$site_port/asset.bin"
sha256sum "$work/curl.bin" >/dev/null
end=$(date +%s.%N)
openssl pkey -in "$work/release.pem" -pubout -out "$work/release.pub"
verify_start=$(date +%s.%N)
for _ in 1 2 3 4 5; do
  openssl pkeyutl -verify -pubin -inkey "$work/release.pub" -rawin -in "$site/manifest.json" -sigfile "$work/manifest.sig" >/dev/null
done
verify_end=$(date +%s.%N)
bytes=$(stat -c %s "$site/asset.bin")
python3 - <<PY
curl = $bytes / ($end - $start) / 1e6
verify = ($verify_end - $verify_start) / 5 * 1000
print(f"Download  {$download_mbps:8.1f} MB/s   curl -o + sha256sum {curl:8.1f} MB/s   ratio {$download_mbps / curl:.2f}")
print(f"Check     {$check_ms:8.2f} ms     openssl pkeyutl -verify {verify:8.2f} ms (one process each)")
PY

start_nginx
start_tallowmere "$server_bin" </dev/null
nonce=0123456789abcdef0123456789abcdef
summary() { wrk -t2 -c32 -d"${WRK_SECONDS:-5}s" "$1" | awk '/Requests\/sec/ {rps=$2} /Non-2xx/ {bad=$NF} END {printf "%s %s\n", rps, bad+0}'; }
read -r ours refused < <(summary "http://127.0.0.1:$port/api/v1/system/identity?nonce=$nonce")
read -r ref _ < <(summary "http://127.0.0.1:$nginx_port/tiny")
python3 -c "print(f'GET /api/v1/system/identity {float(\"$ours\"):9.0f} req/s ({int(\"$refused\")} limiter answers)   nginx {float(\"$ref\"):9.0f} req/s   ratio {float(\"$ours\") / float(\"$ref\"):.2f}')"
