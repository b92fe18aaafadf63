#!/usr/bin/env bash
# A share link's visitor beside the signed-in user and nginx, in alternating
# rounds on loopback: requests per second of the landing beside nginx's
# fixed 200, and of the children of a 500-item folder through the link
# beside the same listing signed in; a 1 GiB download
# through the public content route beside the signed-in content route and
# nginx on the same bytes; a 1 GiB public upload beside the signed-in simple
# upload. The visitor's requests name a different client address each
# (through a trusted proxy) and take turns over 64 viewer sessions, so that
# neither the address's nor a session's request budget enters the figures.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/public_links.sh build/release/src/cmd/tallowmere
set -euo pipefail
server_bin=${1:?usage: public_links.sh PATH/TO/tallowmere}
rounds=${ROUNDS:-3}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk curl python3

mkdir -p "$work/html" "$work/volume"
head -c 1G /dev/urandom > "$work/html/file.bin"
start_nginx
start_tallowmere_with_folder "$server_bin"
file_id=$(curl -fsS -H "$auth" -T "$work/html/file.bin" "$ours/api/v1/uploads/simple?parent=$root&name=file.bin" | json '["id"]')
token=$(share_link "$root" view,download,upload)
public="$ours/api/v1/public/links/$token"
cookie=$(link_cookie "$public" 10.250.0.1)
open_link_sessions "$public"
spread="$(dirname "$0")/spread.lua"

speed() { curl -fsS -o /dev/null -w '%{speed_download}' "$@"; }
upload_speed() {  # URL, headers...
  local url=$1
  shift
  curl -fsS -o /dev/null -w '%{speed_upload}' -T "$work/html/file.bin" "$@" "$url"
}
cat "$work/html/file.bin" > /dev/null

for i in $(seq "$rounds"); do
  record nginx-200 $(wrk_measure "http://127.0.0.1:$nginx_port/tiny")
  record landing $(wrk_measure -s "$spread" "$public")
  record signed-in-children-500 $(wrk_measure -H "$auth" "$ours/api/v1/nodes/$folder/children?limit=500")
  record children-500 $(wrk_measure -s "$spread" "$public/nodes/$folder/children?limit=500")
  record nginx-download "$(speed "http://127.0.0.1:$nginx_port/file")"
  record signed-in-download "$(speed -H "$auth" "$ours/api/v1/content/$file_id")"
  record public-download "$(speed -H "Cookie: $cookie" "$public/content/$file_id")"
  record simple-upload "$(upload_speed "$ours/api/v1/uploads/simple?parent=$root&name=up-$i.bin" -H "$auth")"
  record public-upload "$(upload_speed "$public/upload?name=pub-$i.bin" -H "Cookie: $cookie" -H "Origin: $ours")"
done

report nginx-200::req/s landing:nginx-200:req/s signed-in-children-500::req/s children-500:signed-in-children-500:req/s \
  nginx-download::B/s signed-in-download:nginx-download:B/s public-download:signed-in-download:B/s \
  simple-upload::B/s public-upload:simple-upload:B/s
