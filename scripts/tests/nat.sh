#!/usr/bin/env bash
# NAT traversal test in network namespaces (root; needs nftables and the
# Node project in tests/interop): two hosts behind NATs meet through a
# circuit relay and upgrade to a direct connection by hole punching, then the
# same behind symmetric (random-port) NATs, where the relay must carry on.
# Nothing leaves the namespaces the test creates.
set -euo pipefail
build=${1:?usage: nat.sh BUILD_DIR}
cd "$(dirname "$0")/../.."
export QUILLBAY_SANDBOX=1
(cd tests/interop && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)
tests/nat/topology.sh "$build/p2p_tests" eim
tests/nat/topology.sh "$build/p2p_tests" random
