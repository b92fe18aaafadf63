#!/usr/bin/env bash
# Installs what is needed, builds the test configuration (sanitizers on) and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=build/test
# CI keeps line tables only (-g1): sanitizer reports still name each file and
# line, and compiling takes about 15 % less. Set on every run, since the cache
# would keep the last one.
debug_info=-g
if [[ "${CI:-}" == true ]]; then debug_info=-g1; fi
# One clang build serves the tests and the fuzz targets: clang compiles this
# code in about two thirds of g++'s time, and a second build for fuzzing goes.
source scripts/clang.sh
# A folder another compiler configured is configured anew.
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$clang_cxx" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLOWMERE_SANITIZE=ON -DTALLOWMERE_FUZZ=ON \
  -DCMAKE_C_COMPILER="$clang_cc" -DCMAKE_CXX_COMPILER="$clang_cxx" \
  -DCMAKE_C_FLAGS_DEBUG="$debug_info" -DCMAKE_CXX_FLAGS_DEBUG="$debug_info" >/dev/null
# Each phase's duration is printed, so that a change that slows CI shows
# itself; ctest's closing lines give the tests' own.
start=$SECONDS
cmake --build "$build"
echo "test.sh: the build took $((SECONDS - start)) s"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# A short fuzzing run of the request, JSON, passkey and import parsers first, so
# that the test summary is the last thing printed.
start=$SECONDS
FUZZ_SECONDS="${FUZZ_SECONDS:-15}" ./fuzz/run.sh "$build"
echo "test.sh: fuzzing took $((SECONDS - start)) s"
# eatmydata turns fsync into a no-op: the tests run on throwaway folders, and
# on a busy disk the blob store's and SQLite's flushes were most of their
# wall time (the database and blob store tests, which check that syncs
# reach the disk, opt out in src/db and src/blobs). ASan must then allow a
# library loaded before its own runtime.
run_tests=(ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600)
if command -v eatmydata >/dev/null; then
  export ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0"
  run_tests=(eatmydata "${run_tests[@]}")
fi
"${run_tests[@]}"
