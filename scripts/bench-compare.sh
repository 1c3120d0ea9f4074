#!/usr/bin/env bash
# Our figures next to their anchors, measured side by side in one run, as one
# table: row, our median, the anchor's median, the ratio, the target, met or
# missed. Usage: scripts/bench-compare.sh BUILD_DIR (a RelWithDebInfo build
# with the benchmarks and the window). Never part of the tests: time targets
# are read from this table, not asserted.
#
# Rows: cold and warm scan and warm search (compare_bench, on the scan
# benchmark's fixture),
# start-up reconcile vs sha256sum, a saved change to "file-synced" on a
# second node (1 KB against 5 ms, 5 MiB against the time the TCP stream
# measured below takes for 5 MiB) and the first sync of a large set against
# an rsync daemon on loopback, with both nodes' peak memory (compare_bench;
# QB_BENCH_SYNC_FILES and QB_BENCH_SYNC_LARGE set its 10 KB and 1 MB file
# counts, default 10,000 and 100, QB_BENCH_SYNC_RUNS its runs, default 1),
# one libp2p stream's throughput over TCP and
# over QUIC vs js-libp2p (p2p_bench, bench/p2p_bench.mjs) and vs the
# cipher's single-core speed (`openssl speed`), the HTTP bridge round trip (bridge_bench),
# and the window under Xvfb against a bare WebKitGTK window loading an empty
# page (bench/bare_webview.c, built here): start to the first rendered skill
# list, memory of all its processes (PSS) with the editor loaded, the
# bound-method round trip; and for a home of 2,000 skills the first rendered
# list and the frame times while the sidebar scrolls through.
# QB_BENCH_RUNS sets the repetitions of the in-process rows (default 11),
# QB_WINDOW_RUNS those of the window rows (default 5). QB_BENCH_ONLY picks
# sections, comma-separated: inprocess, p2p, bridge, window, team (default
# all); the window's per-run figures go to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench-compare.sh BUILD_DIR}" && pwd)
export QUILLBAY_SANDBOX=1
window_runs=${QB_WINDOW_RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rows="$work/rows"
: > "$rows"
want() { [ -z "${QB_BENCH_ONLY:-}" ] || [[ ",$QB_BENCH_ONLY," == *",$1,"* ]]; }

for b in compare_bench p2p_bench bridge_bench; do
  [ -x "$build/$b" ] || { echo "missing $build/$b (build with -DQB_BUILD_BENCH=ON)" >&2; exit 1; }
done

median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
row() { echo "row|$1|$2|$3|$4|$5|$6|${7:-}" >> "$rows"; }

echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores, kernel $(uname -r)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# --- in-process rows ---------------------------------------------------------
if want inprocess; then
echo "running compare_bench (scan, search, reconcile, synced, first sync vs rsync) ..." >&2
"$build/compare_bench" | grep '^row|' >> "$rows"
fi

# --- libp2p stream throughput ------------------------------------------------
# Against js-libp2p over the same transport, and against the physical limit:
# the single-core ChaCha20-Poly1305 speed that `openssl speed` measures for
# 64 KiB blocks, interleaved with our runs so both see the same load.
if want p2p; then
have_js=0
if [ -f "$root/tests/interop/package-lock.json" ] && command -v node >/dev/null; then
  (cd "$root/tests/interop" && { [ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error; }) && have_js=1
else
  echo "skipping the js-libp2p anchors: no node or no tests/interop packages" >&2
fi
echo "running p2p_bench (TCP, QUIC), openssl speed$([ $have_js = 1 ] && echo ' and the js-libp2p anchors') ..." >&2
for f in ours quic js js_quic ossl; do : > "$work/p2p_$f"; done
throughput() { sed -n 's/^\(ours\|js\) throughput: \([0-9.]*\) MiB\/s.*/\2/p'; }
for _ in 1 2 3; do
  timeout 300 "$build/p2p_bench" 2>/dev/null | throughput >> "$work/p2p_ours" || true
  timeout 300 "$build/p2p_bench" quic 2>/dev/null | throughput >> "$work/p2p_quic" || true
  # openssl reports thousands of bytes per second ("3984136.83k").
  openssl speed -evp chacha20-poly1305 -bytes 65536 -seconds 2 2>/dev/null |
    awk 'tolower($1) == "chacha20-poly1305" {v = $NF; sub(/k$/, "", v); printf "%.1f\n", v * 1000 / 1048576}' \
    >> "$work/p2p_ossl"
  if [ $have_js = 1 ]; then
    (cd "$root" && timeout 300 node bench/p2p_bench.mjs 2>/dev/null) | throughput >> "$work/p2p_js" || true
    (cd "$root" && timeout 300 node bench/p2p_bench.mjs quic 2>/dev/null) | throughput >> "$work/p2p_js_quic" || true
  fi
done
# The median of a run's figures; -1 (FAILED) when every run failed.
med() { local v; v=$(median < "$work/p2p_$1"); [ "$v" = "-" ] && v=-1; echo "$v"; }
ossl=$(med ossl)
if [ $have_js = 1 ]; then
  row "one libp2p stream's throughput, TCP, ours vs js-libp2p" "$(med ours)" "$(med js)" "MiB/s" ">=" "2.0" \
    "256 MiB over loopback"
  row "one libp2p stream's throughput, QUIC, ours vs js-libp2p QUIC" "$(med quic)" "$(med js_quic)" "MiB/s" ">=" \
    "2.0" "256 MiB over loopback"
fi
# A saved 5 MiB file against the stream's own time for 5 MiB, as measured
# just now over TCP.
ours_tcp=$(med ours)
awk -F'|' -v OFS='|' -v tcp="$ours_tcp" '
  $2 ~ /^saved change to file-synced on a second node, 5 MiB/ && $3 >= 0 {
    if (tcp > 0) { $4 = sprintf("%.3f", 5 * 1000 / tcp); $6 = "<="; $7 = "1.5"
                   $8 = sprintf("anchor: 5 MiB at the TCP stream'"'"'s %.0f MiB/s; loopback, from the write", tcp) }
  } { print }' "$rows" > "$rows.new" && mv "$rows.new" "$rows"
# The floor of the format for that change: its message is the file in base64
# (4/3 the bytes) carried at the stream's speed, then one durable write.
synced5=$(awk -F'|' '$2 ~ /^saved change to file-synced on a second node, 5 MiB/ && $3 >= 0 {print $3}' "$rows")
durable5=$(awk -F'|' '$2 ~ /^durable write of 5 MiB alone/ {print $3}' "$rows")
if [ -n "$synced5" ] && [ -n "$durable5" ] && awk -v t="$ours_tcp" 'BEGIN {exit !(t > 0)}'; then
  floor5=$(awk -v t="$ours_tcp" -v d="$durable5" 'BEGIN {printf "%.3f", 5 * 4 / 3 * 1000 / t + d}')
  row "saved 5 MiB vs floor (base64 at the stream's speed + durable write)" \
    "$synced5" "$floor5" "ms" "-" "-" "report only"
fi
row "one libp2p stream, TCP, vs openssl chacha20-poly1305 64 KiB, one core" "$(med ours)" "$ossl" "MiB/s" ">=" \
  "0.5" "the cipher's own speed"
row "one libp2p stream, QUIC, vs openssl chacha20-poly1305 64 KiB, one core" "$(med quic)" "$ossl" "MiB/s" ">=" \
  "0.5" "QUIC's cipher is the TLS suite agreed"
fi

# --- HTTP bridge ---------------------------------------------------------------
if want bridge; then
echo "running bridge_bench ..." >&2
bridge=$("$build/bridge_bench")
http=$(echo "$bridge" | sed -n 's/.*HTTP bridge *: median *\([0-9.]*\) us *p99 *\([0-9.]*\) us.*/\1 \2/p')
row "HTTP bridge round trip (GetVersion), median" "${http% *}" "-" "us" "-" "-" "report only"
row "HTTP bridge round trip (GetVersion), p99" "${http#* }" "-" "us" "-" "-" "report only"
fi

# --- the window ----------------------------------------------------------------
if ! want window; then
  :
elif [ -x "$build/quillbay" ] && command -v xvfb-run >/dev/null && pkg-config --exists gtk+-3.0 webkit2gtk-4.1; then
  cc -O2 -Wall -Wextra -Werror -o "$build/bare_webview" "$root/bench/bare_webview.c" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
  # A small home, 40 skills of the kinds a user has, and a large one of 2,000.
  make_home() {
    local home=$1 i f
    for i in $(seq 1 "$2"); do
      case $((i % 4)) in
        0) f="$home/.claude/agents/agent-$i.md" ;;
        1) f="$home/.claude/commands/command-$i.md" ;;
        2) f="$home/.cursor/rules/rule-$i.mdc" ;;
        3) f="$home/.claude/skills/skill-$i/SKILL.md" ;;
      esac
      mkdir -p "$(dirname "$f")"
      printf -- '---\nname: item-%s\ndescription: Use when reviewing code\n---\n\n# Item %s\n\nAlways prefer small, clear functions.\n' "$i" "$i" > "$f"
    done
  }
  home="$work/home"
  big_home="$work/home-2000"
  make_home "$home" 40
  make_home "$big_home" 2000
  cat > "$work/window.sh" <<'INNER'
#!/usr/bin/env bash
# One run: $1 = label, rest = command. Prints "label start_ms pss_kb rss_kb
# rt_median_us rt_p99_us rt_mean_us scroll_median_ms scroll_p95_ms
# scroll_max_ms scroll_rows editor", "-" where the run has no such figure.
set -uo pipefail
label=$1; shift
err=$(mktemp)
tree() { local p=$1; echo "$p"; for c in $(pgrep -P "$p"); do tree "$c"; done; }
t0=$(date +%s%3N)
"$@" 2>"$err" &
pid=$!
for _ in $(seq 1 1200); do grep -q 'bench: \(first-skill-list\|first-paint\)-at-ms\|bench: no skill list' "$err" && break; sleep 0.05; done
at=$(sed -n 's/.*bench: first-[a-z-]*-at-ms \([0-9.]*\).*/\1/p' "$err" | head -1)
# Memory once the run has settled (after the round trips, the scroll and the
# editor, if any).
for _ in $(seq 1 1200); do grep -q 'bench: settled\|first-paint' "$err" && break; sleep 0.05; done
sleep 1
pss=0; rss=0
for p in $(tree "$pid"); do
  read -r a b < <(awk '/^Pss:/{p=$2} /^Rss:/{r=$2} END {print p+0, r+0}' "/proc/$p/smaps_rollup" 2>/dev/null || echo "0 0")
  pss=$((pss + a)); rss=$((rss + b))
done
for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
rt=$(sed -n 's/.*bench: roundtrips [0-9]* median-us \([0-9.]*\) p99-us \([0-9.]*\) mean-us \([0-9.]*\).*/\1 \2 \3/p' "$err")
scroll=$(sed -n 's/.*bench: scroll frames [0-9]* median-ms \([0-9.]*\) p95-ms \([0-9.]*\) max-ms \([0-9.]*\) rows \([0-9]*\).*/\1 \2 \3 \4/p' "$err")
editor=$(grep -q 'bench: editor-open-at-ms' "$err" && echo 1 || echo 0)
grep 'bench: \(extras\|scroll\) failed' "$err" >&2
if [ -n "$at" ]; then echo "$label $(awk -v a="$at" -v b="$t0" 'BEGIN {printf "%.1f", a-b}') $pss $rss ${rt:-- - -} ${scroll:-- - - -} $editor"
else echo "$label failed"; tail -n 5 "$err" >&2; fi
rm -f "$err"
INNER
  chmod +x "$work/window.sh"
  cat > "$work/windows.sh" <<INNER
#!/usr/bin/env bash
# Warm-up run of each, then alternating runs.
for i in \$(seq 0 $window_runs); do
  HOME="$home" QUILLBAY_BENCH_ROUNDTRIPS=1000 QUILLBAY_BENCH_OPEN_EDITOR=1 QUILLBAY_BENCH_HOLD_MS=2500 \
    "$work/window.sh" "ours\$i" "$build/quillbay"
  HOME="$big_home" QUILLBAY_BENCH_ROUNDTRIPS=0 QUILLBAY_BENCH_SCROLL=1 QUILLBAY_BENCH_HOLD_MS=500 \
    "$work/window.sh" "big\$i" "$build/quillbay"
  QB_BARE_HOLD_MS=2500 "$work/window.sh" "bare\$i" "$build/bare_webview"
done
INNER
  chmod +x "$work/windows.sh"
  echo "running the window against a bare WebKitGTK window under Xvfb ($window_runs runs) ..." >&2
  timeout 900 xvfb-run -a -s "-screen 0 1280x860x24" "$work/windows.sh" > "$work/window.out" 2>"$work/window.err" || true
  grep -v '^ours0 \|^big0 \|^bare0 ' "$work/window.out" > "$work/window.runs" || true
  { echo "window runs (label ms pss rss rt... scroll... editor):"; cat "$work/window.runs"; } >&2
  if grep -q failed "$work/window.runs" || ! grep -q '^ours' "$work/window.runs"; then
    echo "window runs failed:" >&2; cat "$work/window.out" "$work/window.err" >&2
  else
    col() { grep "^$1" "$work/window.runs" | awk -v c="$2" '$c != "-" {print $c}' | median; }
    # The memory row holds only when every run opened the editor.
    editor_note="editor loaded"
    grep '^ours' "$work/window.runs" | awk '$12 != 1 {bad = 1} END {exit !bad}' && editor_note="editor NOT loaded in every run"
    row "window: start to first rendered skill list vs bare window first paint" "$(col ours 2)" "$(col bare 2)" \
      "ms" "<=" "1.3" "40-skill home"
    row "window: memory of all processes (PSS), editor loaded, vs bare window" \
      "$(awk -v v="$(col ours 3)" 'BEGIN {print v/1024}')" \
      "$(awk -v v="$(col bare 3)" 'BEGIN {print v/1024}')" "MB" "<=" "1.2" \
      "$editor_note; RSS $(awk -v v="$(col ours 4)" 'BEGIN {printf "%.0f", v/1024}') vs $(awk -v v="$(col bare 4)" 'BEGIN {printf "%.0f", v/1024}') MB"
    row "window: bound-method round trip (GetVersion), median" "$(col ours 5)" "-" "us" "-" "-" "1000 calls per run"
    row "window: bound-method round trip (GetVersion), p99" "$(col ours 6)" "-" "us" "-" "-" "1000 calls per run"
    row "window: bound-method round trip (GetVersion), mean" "$(col ours 7)" "-" "us" "-" "-" \
      "median and p99 read WebKit's 1 ms timer"
    if grep -q '^big' "$work/window.runs"; then
      row "window, 2,000 skills: start to first rendered skill list vs bare window" "$(col big 2)" "$(col bare 2)" \
        "ms" "<=" "1.3" "2,000-skill home"
      scroll_rows=$(col big 11)
      row "window, 2,000 skills: sidebar scroll frame interval, median" "$(col big 8)" "-" "ms" "-" "-" \
        "report only; 200 px a frame, $scroll_rows rows in the tree"
      row "window, 2,000 skills: sidebar scroll frame interval, p95" "$(col big 9)" "-" "ms" "-" "-" "report only"
      row "window, 2,000 skills: sidebar scroll frame interval, max" "$(col big 10)" "-" "ms" "-" "-" "report only"
    fi
  fi
else
  echo "skipping the window rows: no $build/quillbay, xvfb-run or WebKitGTK" >&2
fi

# --- the team server's change feed vs nginx (bench/teamserver_bench.sh) ------------
if ! want team; then
  :
elif [ -x "$build/quillbay-team-server" ] && command -v wrk >/dev/null && command -v nginx >/dev/null; then
  echo "running teamserver_bench (change feed vs nginx) ..." >&2
  bash "$root/bench/teamserver_bench.sh" "$build" | grep '^row|' >> "$rows"
else
  echo "skipping the team server rows: no $build/quillbay-team-server, wrk or nginx" >&2
fi

# --- the table -------------------------------------------------------------------
awk -F'|' '
  function fmt(v) { if (v == "-" || v == "") return "-"; return (v >= 100 ? sprintf("%.0f", v) : sprintf("%.2f", v)) }
  BEGIN { printf "%-72s %11s %11s %-6s %7s %8s %-7s %s\n", "row", "ours", "anchor", "unit", "ratio", "target", "result", "note"
          printf "%s\n", "----------------------------------------------------------------------------------------------------------------------------------------" }
  {
    name=$2; ours=$3; anchor=$4; unit=$5; op=$6; target=$7; note=$8
    ratio="-"; result="report"; tgt="-"
    if (anchor != "-" && anchor > 0 && ours >= 0) {
      r = ours / anchor; ratio = sprintf("%.2f", r); tgt = op " " target
      if (op == "<=") result = (r <= target + 0) ? "met" : "MISSED"
      else if (op == ">=") result = (r >= target + 0) ? "met" : "MISSED"
    }
    if (ours < 0) result = "FAILED"
    printf "%-72s %11s %11s %-6s %7s %8s %-7s %s\n", name, fmt(ours), fmt(anchor), unit, ratio, tgt, result, note
  }' "$rows"
echo
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
