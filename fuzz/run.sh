#!/usr/bin/env bash
# Runs each libFuzzer target for a while (FUZZ_SECONDS, 30 by default), as many
# at once as there are cores, starting from fuzz/seeds, the corpus kept in
# fuzz/corpus and that of earlier runs in the build folder; fails on a crash,
# a leak or a sanitizer report. Given a build folder configured with
# TALLOWMERE_FUZZ=ON and built (scripts/test.sh does), it runs that folder's
# targets; otherwise it builds them in build/fuzz.
#
# FUZZ_KEEP=1 then merges what each target has found into fuzz/corpus (the
# smallest set of inputs that covers as much), to be committed: a fresh
# clone's short run starts where the long ones ended.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-30}"
targets=(fuzz_request fuzz_router fuzz_frame fuzz_decode_json fuzz_cbor fuzz_authdata fuzz_h1_wire fuzz_h2_wire
  fuzz_sidecar fuzz_photo_details fuzz_apple_date fuzz_import_path fuzz_probe_output fuzz_srt_to_vtt fuzz_source_id
  fuzz_archive_walk)

if [[ $# -gt 0 ]]; then
  build="$1"
else
  build=build/fuzz
  source scripts/clang.sh
  # Line tables only when test.sh asks for them in CI; full debug information otherwise.
  debug_info="${TALLOWMERE_DEBUG_INFO:--g}"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER="$clang_cc" -DCMAKE_CXX_COMPILER="$clang_cxx" \
    -DCMAKE_C_FLAGS_DEBUG="$debug_info" -DCMAKE_CXX_FLAGS_DEBUG="$debug_info" \
    -DTALLOWMERE_FUZZ=ON -DTALLOWMERE_SANITIZE=ON -DTALLOWMERE_TESTS=OFF >/dev/null
  start=$SECONDS
  cmake --build "$build" --target "${targets[@]}" -j3
  echo "fuzz: the build took $((SECONDS - start)) s"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Each target is one process on one core: as many run at once as there are
# cores, each for its full time. A target's output is printed when it ends.
fuzz_one() {
  local target="$1" corpus="$build/corpus/$1" kept="fuzz/corpus/${1#fuzz_}" log="$build/$1.log"
  mkdir -p "$corpus" "$kept"
  if "$build/fuzz/$target" "$corpus" "$kept" "fuzz/seeds/${target#fuzz_}" -max_total_time="$seconds" -max_len=4096 \
    -timeout=10 -artifact_prefix="$build/$target-" -print_final_stats=1 >"$log" 2>&1; then
    echo "fuzz: $target ran ${seconds}s: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" || true)"
  else
    cat "$log"
    echo "fuzz: $target FAILED (its log: $log)"
    return 1
  fi
}
# The kept corpus is rebuilt from all a target has, with libFuzzer's merge.
keep_one() {
  local target="$1" kept="fuzz/corpus/${1#fuzz_}" merged="$build/corpus-merged/$1"
  rm -rf "$merged" && mkdir -p "$merged"
  "$build/fuzz/$target" -merge=1 -max_len=4096 -timeout=10 "$merged" "$kept" "$build/corpus/$target" \
    >"$build/$target.merge.log" 2>&1
  rm -rf "$kept" && mv "$merged" "$kept"
  echo "fuzz: $target keeps $(find "$kept" -type f | wc -l) inputs, $(du -sh "$kept" | cut -f1)"
}
export -f fuzz_one keep_one
export build seconds
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one {}'
if [[ "${FUZZ_KEEP:-}" == 1 ]]; then
  printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'keep_one {}'
fi
