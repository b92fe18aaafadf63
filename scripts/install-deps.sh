#!/usr/bin/env bash
# Installs every Debian package the build, the server and the tests need.
# Idempotent: a second run installs nothing new.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libnghttp2-dev libssl-dev libargon2-dev libtomlplusplus-dev libsqlite3-dev
  libcurl4-openssl-dev libfmt-dev libicu-dev zlib1g-dev libcbor-dev libutf8proc-dev
  libvips-dev libexif-dev libmimalloc-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang-19 lld-19 llvm-19 libclang-rt-19-dev
  sqlite3 openssl curl python3 python3-aiosmtpd python3-cryptography nghttp2-client nginx-light wrk oathtool pebble rclone rsync
  hyperfine argon2 systemd
  clamav-daemon libarchive-dev libarchive-tools unzip zip chromium
  ffmpeg exiv2 libvips-tools eatmydata
  libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui poppler-utils
  # web client build: npm fetches over TLS
  ca-certificates
)

# Debian 12's own nodejs (18) and npm (9) build the client; a machine with
# another Node keeps its own. Debian's nodejs comes without npm.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
