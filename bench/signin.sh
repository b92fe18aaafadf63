#!/usr/bin/env bash
# Sign-ins per second at the built-in Argon2id cost with 1, 8 and 64
# concurrent clients, the server's peak resident memory, and authenticated
# "GET /api/v1/me" requests per second under wrk beside nginx's fixed 200.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF
#   cmake --build build/release --target tallowmere
#   bench/signin.sh build/release/src/cmd/tallowmere
set -euo pipefail
server_bin=${1:?usage: signin.sh PATH/TO/tallowmere}
signins=${SIGNINS:-64}
wrk_seconds=${WRK_SECONDS:-5}
source "$(dirname "$0")/lib.sh"
require_tools nginx wrk curl python3

start_nginx
start_tallowmere "$server_bin" <<CONF
[security]
login_rate_per_minute = 1000000
CONF

python3 - "$port" "$password" "$signins" "$server_pid" <<'PY'
import concurrent.futures, http.client, json, sys, time
port, password, total, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
body = json.dumps({"login": "speedy", "password": password, "client_profile": "cli"})

def sign_in(_):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("POST", "/api/v1/auth/login", body, {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    c.close()
    return r.status

for clients in (1, 8, 64):
    n = max(total, clients)
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        statuses = list(pool.map(sign_in, range(n)))
    took = time.monotonic() - start
    ok = statuses.count(200)
    print(f"sign-ins, {clients:2d} clients: {ok / took:7.1f} per second ({ok} of {n} succeeded)")
with open(f"/proc/{pid}/status") as f:
    peak = next(l for l in f if l.startswith("VmHWM")).split()[1]
print(f"peak resident memory: {int(peak) / 1024:.0f} MiB")
PY

token=$(sign_in_token)
rps() { wrk -t2 -c32 -d"${wrk_seconds}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
me=$(rps -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/v1/me")
ref=$(rps "http://127.0.0.1:$nginx_port/tiny")
python3 -c "import sys; me, ref = float('$me'), float('$ref'); print(f'GET /api/v1/me {me:9.0f} req/s   nginx {ref:9.0f} req/s   ratio {me / ref:.2f}')"
