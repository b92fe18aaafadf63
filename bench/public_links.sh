#!/usr/bin/env bash
# A share link's visitor beside the signed-in user and nginx, in alternating
# rounds on loopback: requests per second of the landing and of the children
# of a 500-item folder under wrk beside nginx's fixed 200; a 1 GiB download
# through the public content route beside the signed-in content route and
# nginx on the same bytes; a 1 GiB public upload beside the signed-in simple
# upload. The visitor's requests name a different client address each
# (through a trusted proxy), so that the public rate limit stays out of the
# figures.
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
start_tallowmere_with_volume "$server_bin"
auth="Authorization: Bearer $(sign_in_token)"
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
root=$(curl -fsS -H "$auth" "$ours/api/v1/nodes/root" | json '["id"]')
folder=$(curl -fsS -H "$auth" -H 'Content-Type: application/json' -d '{"name":"many","kind":"folder"}' \
  "$ours/api/v1/nodes/$root/children" | json '["id"]')
for i in $(seq -w 500); do echo "item $i" > "$work/small.txt"; curl -fsS -o /dev/null -H "$auth" -T "$work/small.txt" \
  "$ours/api/v1/uploads/simple?parent=$folder&name=f$i.txt"; done
file_id=$(curl -fsS -H "$auth" -T "$work/html/file.bin" "$ours/api/v1/uploads/simple?parent=$root&name=file.bin" | json '["id"]')
token=$(curl -fsS -H "$auth" -H 'Content-Type: application/json' -d '{"capabilities":"view,download,upload"}' \
  "$ours/api/v1/nodes/$root/links" | json '["token"]')
public="$ours/api/v1/public/links/$token"
cookie=$(curl -fsS -o /dev/null -D - "$public" | sed -n 's/^[Ss]et-[Cc]ookie: \(tml_[^;]*\).*/\1/p')


speed() { curl -fsS -o /dev/null -w '%{speed_download}' "$@"; }
upload_speed() {  # URL, headers...
  local url=$1
  shift
  curl -fsS -o /dev/null -w '%{speed_upload}' -T "$work/html/file.bin" "$@" "$url"
}
cat "$work/html/file.bin" > /dev/null

for i in $(seq "$rounds"); do
  record nginx-200 $(wrk_measure "http://127.0.0.1:$nginx_port/tiny")
  record landing $(wrk_measure -s "$(dirname "$0")/spread.lua" -H "Cookie: $cookie" "$public")
  record children-500 $(wrk_measure -s "$(dirname "$0")/spread.lua" -H "Cookie: $cookie" "$public/nodes/$folder/children?limit=500")
  record nginx-download "$(speed "http://127.0.0.1:$nginx_port/file")"
  record signed-in-download "$(speed -H "$auth" "$ours/api/v1/content/$file_id")"
  record public-download "$(speed -H "Cookie: $cookie" "$public/content/$file_id")"
  record simple-upload "$(upload_speed "$ours/api/v1/uploads/simple?parent=$root&name=up-$i.bin" -H "$auth")"
  record public-upload "$(upload_speed "$public/upload?name=pub-$i.bin" -H "Cookie: $cookie" -H "Origin: $ours")"
done

report nginx-200::req/s landing:nginx-200:req/s children-500:nginx-200:req/s \
  nginx-download::B/s signed-in-download:nginx-download:B/s public-download:signed-in-download:B/s \
  simple-upload::B/s public-upload:simple-upload:B/s
