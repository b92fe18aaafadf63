# Sourced: sets clang_cc and clang_cxx to clang 19, or stops with the packages
# to install. g++ has no libFuzzer, and g++'s <expected> needs a clang that
# announces C++20 concepts in full (19; Debian's default clang 14 does not).
clang_cxx="$(command -v clang++-19 || true)"
clang_cc="$(command -v clang-19 || true)"
if [[ -z "$clang_cxx" || -z "$clang_cc" ]]; then
  echo "clang-19 is required (apt-get install clang-19 lld-19 llvm-19 libclang-rt-19-dev)" >&2
  exit 1
fi
# Its sanitizers name files and lines through the symbolizer of the same release.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
