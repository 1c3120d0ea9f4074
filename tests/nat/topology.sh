#!/usr/bin/env bash
# Two private LANs behind NAT routers and a public segment with a circuit
# relay, all in network namespaces this script creates and always removes:
#
#   qbX-a (10.1.0.2) -- qbX-ra [nat] (198.51.100.2) --\
#                                                    qbX-pub: relay on :4001
#   qbX-b (10.2.0.2) -- qbX-rb [nat] (198.51.101.2) --/  (198.51.100.1, 198.51.101.1)
#
# The routers masquerade their LAN with nftables and drop unsolicited
# packets from the public side, as home routers do. Our listener host (b)
# reserves with the js-libp2p relay, our dialer (a) reaches it through the
# relay, DCUtR hole punching must replace the relayed connection by a direct
# one, and a 4 MiB message crosses it.
#
# Usage: topology.sh P2P_TESTS_BINARY [eim|random]
#   eim     masquerade keeping source ports (endpoint-independent mapping):
#           the direct connection is expected
#   random  masquerade with random ports (a symmetric NAT): hole punching is
#           expected to fail and the message to cross the relay instead
set -euo pipefail

bin=$(readlink -f "${1:?usage: topology.sh P2P_TESTS_BINARY [eim|random]}")
kind=${2:-eim}
here=$(cd "$(dirname "$0")" && pwd)
interop=$(cd "$here/../interop" && pwd)
export QUILLBAY_SANDBOX=1

case $kind in
  eim) masq="masquerade"; expect=direct ;;
  random) masq="masquerade random"; expect=relayed ;;
  *) echo "unknown NAT kind $kind" >&2; exit 2 ;;
esac

command -v nft >/dev/null || { echo "nft not found (Debian package nftables)" >&2; exit 2; }
[ -d "$interop/node_modules" ] || { echo "tests/interop not installed (npm ci there)" >&2; exit 2; }

p="qb$(head -c3 /dev/urandom | od -An -tx1 | tr -d ' \n')"
work=$(mktemp -d)
pids=()

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in a b ra rb pub; do ip netns del "$p-$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

for ns in a b ra rb pub; do
  ip netns add "$p-$ns"
  ip -n "$p-$ns" link set lo up
done

# veth pair $1/$2 between namespaces $3 and $4
link() {
  ip link add "$1" netns "$p-$3" type veth peer name "$2" netns "$p-$4"
  ip -n "$p-$3" link set "$1" up
  ip -n "$p-$4" link set "$2" up
}

link wan pubA ra pub
link wan pubB rb pub
link lan eth0 ra a
link lan eth0 rb b

ip -n "$p-pub" addr add 198.51.100.1/24 dev pubA
ip -n "$p-pub" addr add 198.51.101.1/24 dev pubB
ip netns exec "$p-pub" sysctl -qw net.ipv4.ip_forward=1

for side in a b; do
  n=$([ $side = a ] && echo 1 || echo 2)
  wan=$([ $side = a ] && echo 198.51.100 || echo 198.51.101)
  r="$p-r$side"
  ip -n "$r" addr add "$wan.2/24" dev wan
  ip -n "$r" addr add "10.$n.0.1/24" dev lan
  ip -n "$r" route add default via "$wan.1"
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$r" nft -f - <<NFT
table ip nat {
  chain post { type nat hook postrouting priority srcnat; oifname "wan" $masq; }
}
table ip filter {
  chain input { type filter hook input priority filter; iifname "wan" ct state new drop; }
  chain forward { type filter hook forward priority filter; iifname "wan" ct state new drop; }
}
NFT
  ip -n "$p-$side" addr add "10.$n.0.2/24" dev eth0
  ip -n "$p-$side" route add default via "10.$n.0.1"
done

# The relay: js-libp2p's circuit relay v2 server in the public segment.
seed=$(printf '53%.0s' $(seq 32))
tail -f /dev/null | timeout 150 ip netns exec "$p-pub" node "$interop/relay_server.mjs" relay "$seed" /ip4/0.0.0.0/tcp/4001 \
  >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '"peer"' "$work/relay.out" 2>/dev/null && break
  sleep 0.1
done
relay_id=$(sed -n 's/.*"peer":"\([^"]*\)".*/\1/p' "$work/relay.out" | head -1)
[ -n "$relay_id" ] || { echo "relay did not start" >&2; cat "$work/relay.err" >&2; exit 1; }

mkdir -p "$work/share"
run_role() {  # role namespace relay-ip
  QB_NAT_ROLE=$1 QB_NAT_DIR="$work/share" QB_NAT_EXPECT=$expect \
    QB_NAT_RELAY="/ip4/$3/tcp/4001/p2p/$relay_id" \
    timeout 120 ip netns exec "$p-$2" "$bin" --gtest_filter='NatRole.*' --gtest_brief=1
}

run_role listener b 198.51.101.1 >"$work/listener.log" 2>&1 &
listener=$!
pids+=($listener)
status=0
run_role dialer a 198.51.100.1 >"$work/dialer.log" 2>&1 || status=$?
wait "$listener" || status=$?

echo "== NAT kind: $kind (expect $expect), result: $(cat "$work/share/done" 2>/dev/null || echo none)"
echo "== dialer";   grep -vE '^\[ *(RUN|OK) *\]|^Running main|^Note:' "$work/dialer.log" || true
echo "== listener"; grep -vE '^\[ *(RUN|OK) *\]|^Running main|^Note:' "$work/listener.log" || true
exit $status
