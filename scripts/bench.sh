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
# The bound-method round trip in the real window, under Xvfb, with a
# home of one skill: once the list shows, the window's bench hook times 1000
# GetVersion calls from the page.
if [ -x "$build/quillbay" ] && command -v xvfb-run >/dev/null; then
  echo "== window bridge round trip"
  home=$(mktemp -d)
  mkdir -p "$home/.claude/skills/demo"
  printf -- '---\nname: demo\ndescription: Use when benchmarking\n---\n\n# Demo\n' > "$home/.claude/skills/demo/SKILL.md"
  HOME="$home" QUILLBAY_BENCH_ROUNDTRIPS=1000 QUILLBAY_BENCH_HOLD_MS=0 \
    timeout 120 xvfb-run -a "$build/quillbay" 2>&1 | grep -E '^bench: roundtrips' || echo "window round trip: no figures"
  rm -rf "$home"
fi
