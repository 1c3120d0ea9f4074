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
# The js-libp2p anchor of p2p_bench, with the interop tests' packages.
if [ -f tests/interop/package-lock.json ]; then
  (cd tests/interop && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; })
  echo "== p2p_bench.mjs (js-libp2p anchor)"
  node bench/p2p_bench.mjs
fi
