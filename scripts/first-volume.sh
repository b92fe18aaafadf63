#!/usr/bin/env bash
# Gives a server that has no storage volume yet one in FOLDER, so that the
# first upload has somewhere to go; a server with a volume is left alone.
#   scripts/first-volume.sh BINARY FOLDER   (data folder and config from the environment)
set -euo pipefail
bin=$1 folder=$2
"$bin" migrate up >/dev/null
if "$bin" storage list | grep -q '^no volumes'; then
  mkdir -p "$folder"
  "$bin" storage add -path "$folder" -label "first volume" >/dev/null
  echo "storage volume added: uploaded files are kept in $folder"
fi
