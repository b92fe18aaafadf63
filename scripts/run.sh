#!/usr/bin/env bash
# Installs what is needed, builds the optimised server and starts it on its
# built-in defaults, with the data folder inside the checkout. On the first
# run the server prints the setup address and code: the wizard there adds
# the storage and the owner.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_TESTS=OFF >/dev/null
cmake --build "$build" --target tallowmere
export TALLOWMERE_DATA_DIR="${TALLOWMERE_DATA_DIR:-$PWD/data}"
echo "data folder: $TALLOWMERE_DATA_DIR"
echo "the server answers at http://${TALLOWMERE_LISTEN:-127.0.0.1:8080}/ (Ctrl+C stops it)"
exec "$build/src/cmd/tallowmere" serve -migrate "$@"
