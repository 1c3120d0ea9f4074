#!/usr/bin/env bash
# Runs the front end's unit tests (Vitest, jsdom). The build directory
# argument is accepted for the common runner and not needed here. Installs
# the npm packages from the lock file first if they are missing or stale.
set -euo pipefail
cd "$(dirname "$0")/../../frontend"
stamp=node_modules/.qb-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
npx tsc --noEmit -p tsconfig.json
npx vitest run
