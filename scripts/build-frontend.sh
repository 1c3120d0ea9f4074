#!/usr/bin/env bash
# Installs the front end's npm packages from the lock file (only when they
# changed) and builds frontend/dist with Vite.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
stamp=node_modules/.qb-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
npx vite build --logLevel warn
