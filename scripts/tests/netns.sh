#!/usr/bin/env bash
# Multi-node sync tests in network namespaces: two nodes (discovery, pairing,
# sync, conflicts, deletion, catch-up after restart), three nodes under
# faults (kills, link cuts, delay and loss), delivery of an edit made during
# an outage, two devices paired through their pages in headless
# Chromium, dialling past dead addresses and filtered TCP, and sync through
# a js-libp2p circuit relay between namespaces with no direct path. Runs quillbay-web from the build
# directory given; all traffic stays inside namespaces this script makes and
# removes. Skips only where the kernel refuses network namespaces.
set -euo pipefail
build=${1:?usage: netns.sh BUILD_DIR}
cd "$(dirname "$0")/../.."
build=$(cd "$build" && pwd)
export QUILLBAY_SANDBOX=1
export QB_BUILD_DIR=$build

if [ "$(id -u)" != 0 ] || ! ip netns add "qbprobe$$" 2>/dev/null; then
  echo "SKIP netns: network namespaces are refused here (needs root and kernel netns support)"
  exit 0
fi
ip netns del "qbprobe$$"
for tool in tc node nft; do
  command -v "$tool" >/dev/null || { echo "netns: $tool is missing" >&2; exit 1; }
done

# Every namespace the tests make starts with this prefix; whatever they leave
# behind (a hard kill of node itself) is removed here, with its processes.
prefix="qb$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
cleanup() {
  for ns in $(ip netns list | awk '{print $1}' | grep "^$prefix" || true); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
}
trap cleanup EXIT INT TERM

status=0
QB_NETNS_PREFIX="${prefix}a" timeout -k 10 300 node tests/netns/two_nodes.mjs || status=1
QB_NETNS_PREFIX="${prefix}b" timeout -k 10 200 node tests/netns/faults.mjs --seed "${QB_FAULT_SEED:-1}" || status=1
# The page test drives Chromium through the browser tests' playwright-core.
(
  cd tests/e2e
  stamp=node_modules/.qb-lock
  if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json "$stamp"
  fi
)
QB_NETNS_PREFIX="${prefix}c" timeout -k 10 180 node tests/netns/pair_page.mjs || status=1
QB_NETNS_PREFIX="${prefix}d" timeout -k 10 200 node tests/netns/outage.mjs || status=1
QB_NETNS_PREFIX="${prefix}e" timeout -k 10 160 node tests/netns/dial.mjs || status=1
# The relay is the interop tests' js-libp2p relay server.
(cd tests/interop && [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error)
QB_NETNS_PREFIX="${prefix}f" timeout -k 10 160 node tests/netns/relay.mjs || status=1
exit $status
