#!/usr/bin/env bash
# Interop of our libp2p stack with js-libp2p: installs the pinned Node
# project in tests/interop, then runs the Interop tests of the p2p suite from
# the build directory given. Everything stays on 127.0.0.1.
set -euo pipefail
build=${1:?usage: interop.sh BUILD_DIR}
cd "$(dirname "$0")/../.."
export QUILLBAY_SANDBOX=1
(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
"$build/p2p_tests" --gtest_filter='Interop*'
# The sync node meeting another through a js-libp2p DHT server.
"$build/sync_tests" --gtest_filter='*.InteropDht*'
