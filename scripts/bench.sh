#!/usr/bin/env bash
# Runs every benchmark binary of the build directory given.
set -euo pipefail
build=${1:-build}
export QUILLBAY_SANDBOX=1
for b in "$build"/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
