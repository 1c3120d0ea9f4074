#!/usr/bin/env bash
# The window comes up whatever the network does. In a network namespace made
# here, quillbay starts under Xvfb three times with the same fixture home:
#   sandboxed   no bootstrap peer, no team connection: the reference start
#   bootstrap   the only bootstrap peer sits at an address whose packets are
#               all dropped (nftables, in a second namespace behind a veth)
#   team        a stored team connection whose server address drops packets
# Each start must map the window and render the first skill list within
# $ratio times the sandboxed start of this run (a correctness bound: a start
# that waits for the network takes 15 s or more, the connect time limit).
# The bootstrap start must render the list before the log reports the
# bootstrap peer unreachable, and report it afterwards; the team start must
# resume the connection and send to the server while the list is shown.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
ratio=2

if [ "$(id -u)" != 0 ] || ! ip netns add "qbwprobe$$" 2>/dev/null; then
  echo "SKIP window-network: network namespaces are refused here (needs root and kernel netns support)"
  exit 0
fi
ip netns del "qbwprobe$$"
for tool in nft xvfb-run xwininfo; do
  command -v "$tool" >/dev/null || { echo "window-network: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
tag="qbw$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')"
app_ns="${tag}a" sink_ns="${tag}s"
cleanup() {
  for ns in "$app_ns" "$sink_ns"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# app namespace 10.77.0.1 <-veth-> sink namespace 10.77.0.2, which drops
# everything the app sends it and counts it per port.
ip netns add "$app_ns" && ip netns add "$sink_ns" || exit 1
ip link add "${tag}0" netns "$app_ns" type veth peer name "${tag}1" netns "$sink_ns" || exit 1
ip -n "$app_ns" link set lo up
ip -n "$app_ns" addr add 10.77.0.1/24 dev "${tag}0"
ip -n "$app_ns" link set "${tag}0" up
ip -n "$sink_ns" link set lo up
ip -n "$sink_ns" addr add 10.77.0.2/24 dev "${tag}1"
ip -n "$sink_ns" link set "${tag}1" up
ip netns exec "$sink_ns" nft -f - <<'NFT' || exit 1
table inet qbsink {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr 10.77.0.1 tcp dport 4001 counter name boot drop
    ip saddr 10.77.0.1 tcp dport 8080 counter name team drop
    ip saddr 10.77.0.1 drop
  }
  counter boot {}
  counter team {}
}
NFT
sent() {  # packets dropped at the sink for counter $1
  ip netns exec "$sink_ns" nft list counter inet qbsink "$1" | grep -o "packets [0-9]*" | cut -d" " -f2
}

boot_id=12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq
boot_addr="/ip4/10.77.0.2/tcp/4001/p2p/$boot_id"
team_url="http://10.77.0.2:8080"

fixture() {  # $1 = home; $2 = "team" to store a team connection
  mkdir -p "$1/.claude/agents" "$1/.quillbay"
  printf -- '---\nname: Window Fixture\ndescription: d\n---\nbody\n' > "$1/.claude/agents/window.md"
  if [ "${2:-}" = team ]; then
    printf '{\n  "server_url": "%s",\n  "token": "fixture-token",\n  "org_name": "Fixture Org",\n  "org_id": "org-1",\n  "connected": true,\n  "last_sync": "0001-01-01T00:00:00Z",\n  "managed_files": {}\n}' \
      "$team_url" > "$1/.quillbay/team-state.json"
  fi
}

# One start: $1 = label, $2 = home, $3 = a condition to wait for once the
# list is shown ($log names the log), rest = extra environment. Prints
# "label ms mapped".
cat > "$work/start.sh" <<'INNER'
#!/usr/bin/env bash
label=$1 home=$2 after=$3; shift 3
log="$WORK/$label.log"
t0=$(date +%s%3N)
env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" QUILLBAY_SANDBOX=1 ASAN_OPTIONS=detect_leaks=0 \
  QUILLBAY_BENCH_ROUNDTRIPS=0 QUILLBAY_BENCH_HOLD_MS=120000 "$@" "$BUILD/quillbay" 2>"$log" &
pid=$!
for _ in $(seq 1 1200); do grep -q 'bench: first-skill-list-at-ms\|bench: no skill list' "$log" && break; sleep 0.05; done
mapped=0  # GTK makes more than one window of that name: one must be viewable
for id in $(xwininfo -root -tree 2>/dev/null | grep '"Quill Bay"' | awk '{print $1}'); do
  xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && mapped=1
done
for _ in $(seq 1 400); do eval "$after" && break; sleep 0.1; done
[ "$label" = bootstrap ] && import -window root "$WORK/bootstrap.png" 2>/dev/null
kill -TERM $pid 2>/dev/null
wait $pid 2>/dev/null
at=$(sed -n 's/.*bench: first-skill-list-at-ms \([0-9.]*\).*/\1/p' "$log" | head -1)
echo "$label $(awk -v a="${at:-0}" -v b="$t0" 'BEGIN {printf "%d", (a > 0 ? a - b : -1)}') $mapped"
INNER
chmod +x "$work/start.sh"
fixture "$work/home-sandboxed"
fixture "$work/home-bootstrap"
fixture "$work/home-team" team
cat > "$work/inner.sh" <<INNER
#!/usr/bin/env bash
export WORK="$work" BUILD="$build"
"$work/start.sh" sandboxed "$work/home-sandboxed" true
"$work/start.sh" bootstrap "$work/home-bootstrap" 'grep -q "bootstrap peer $boot_id unreachable" "\$log"' \
  QUILLBAY_BOOTSTRAP="$boot_addr"
"$work/start.sh" team "$work/home-team" \
  '[ "\$(ip netns exec $sink_ns nft list counter inet qbsink team | grep -o "packets [0-9]*" | cut -d" " -f2)" -gt 0 ]'
INNER
chmod +x "$work/inner.sh"
out=$(ip netns exec "$app_ns" timeout 240 xvfb-run -a -s "-screen 0 1280x860x24" "$work/inner.sh")
echo "$out" | sed 's/^/# start (label ms-to-first-skill-list window-mapped): /'

passed=0 failed=0
check() {
  if eval "$2"; then echo "ok - $1"; passed=$((passed+1)); else echo "not ok - $1"; failed=$((failed+1)); fi
}
field() { echo "$out" | awk -v l="$1" -v c="$2" '$1 == l {print $c}'; }
base=$(field sandboxed 2)
within() {  # $1 = label: rendered, mapped, and within the bound
  local ms; ms=$(field "$1" 2)
  [ -n "$ms" ] && [ "$ms" -gt 0 ] && [ "$(field "$1" 3)" = 1 ] &&
    awk -v m="$ms" -v b="$base" -v r="$ratio" 'BEGIN {exit !(m <= r * b)}'
}
line_of() { grep -n -m1 -- "$2" "$work/$1.log" | cut -d: -f1; }

check "sandboxed start maps the window and renders the skill list" '[ -n "$base" ] && [ "$base" -gt 0 ] && [ "$(field sandboxed 3)" = 1 ]'
for label in bootstrap team; do
  check "$label: window mapped and skill list rendered within ${ratio}x the sandboxed start" "within $label"
done
check "bootstrap: the dial went out and was dropped" '[ "$(sent boot)" -gt 0 ]'
check "bootstrap: the skill list came before the bootstrap failure, which the log then shows" \
  'l=$(line_of bootstrap "bench: first-skill-list-at-ms"); f=$(line_of bootstrap "bootstrap peer $boot_id unreachable"); [ -n "$l" ] && [ -n "$f" ] && [ "$l" -lt "$f" ]'
check "team: the stored connection was resumed and its first pass reached out to the server" \
  'grep -q "team-sync: resumed connection to $team_url (Fixture Org)" "$work/team.log" && [ "$(sent team)" -gt 0 ]'
if [ $failed -ne 0 ]; then
  for l in sandboxed bootstrap team; do echo "--- $l log"; tail -n 25 "$work/$l.log"; done
fi
[ -s "$work/bootstrap.png" ] && cp "$work/bootstrap.png" "$build/window-network.png"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
