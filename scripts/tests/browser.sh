#!/usr/bin/env bash
# Browser tests: playwright-core drives Debian's chromium against quillbay-web.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/../../tests/e2e"
stamp=node_modules/.qb-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
QB_BUILD_DIR="$build" QUILLBAY_SANDBOX=1 node --test --test-concurrency=1 *.test.mjs
