#!/usr/bin/env bash
# Runs every test suite against the build directory given (the sanitizer
# build of `make test`). Every run stays on loopback: QUILLBAY_SANDBOX=1.
set -euo pipefail
build=${1:-build-asan}
cd "$(dirname "$0")/.."
export QUILLBAY_SANDBOX=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
run() {
  echo "== $*"
  "$@" || status=1
}

run ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
for t in scripts/tests/*.sh; do
  [ -e "$t" ] || continue
  run bash "$t" "$build"
done
exit $status
