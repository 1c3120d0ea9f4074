#!/usr/bin/env bash
# The team server's change feed under load, next to nginx serving the same
# reply as a static file, measured in one run: an organisation of 10,000
# files, 200 concurrent members (wrk connections) asking for every change
# since the epoch. Prints "row|..." lines for scripts/bench-compare.sh and a
# short table. Usage: bench/teamserver_bench.sh BUILD_DIR. QB_TS_SECONDS sets
# the length of each wrk run (default 8), QB_TS_FILES the file count,
# QB_TS_NGINX_WORKERS nginx's worker processes (default auto: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: teamserver_bench.sh BUILD_DIR}" && pwd)
srv="$build/quillbay-team-server"
secs=${QB_TS_SECONDS:-8}
files=${QB_TS_FILES:-10000}
conns=200
work=$(mktemp -d)
pids=()
pgdir=
source "$root/scripts/lib/pgcluster.sh"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$pgdir" ] && { pg_stop "$pgdir"; rm -rf "$pgdir"; }
  rm -rf "$work"
}
trap cleanup EXIT
for t in "$srv" wrk nginx; do command -v "$t" >/dev/null || [ -x "$t" ] || { echo "missing $t" >&2; exit 1; }; done

# A home-like tree of agent files, about 300 bytes each.
echo "writing $files files ..." >&2
python3 - "$work/tree" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
d = os.path.join(root, ".claude", "agents")
os.makedirs(d)
for i in range(n):
    with open(os.path.join(d, f"agent-{i:05d}.md"), "w") as f:
        f.write(f"---\nname: agent-{i}\ndescription: Reviews code for team {i % 37}\n---\n\n"
                f"# Agent {i}\n\nAlways prefer small, clear functions. Explain every change.\n")
PY

start() {  # start LOG ARGS...; sets URL
  local log=$1; shift
  "$srv" "$@" >"$log.out" 2>"$log.err" &
  pids+=($!)
  URL=
  for _ in $(seq 1 200); do URL=$(head -n 1 "$log.out" 2>/dev/null); [ -n "$URL" ] && break; sleep 0.1; done
  [ -n "$URL" ] || { cat "$log.err" >&2; exit 1; }
}
# wrk's requests per second and p99 latency in milliseconds.
load() {  # load URL [HEADER]
  local out
  if [ -n "${2:-}" ]; then out=$(wrk -t2 -c$conns -d${secs}s --timeout 30s --latency -H "$2" "$1")
  else out=$(wrk -t2 -c$conns -d${secs}s --timeout 30s --latency "$1"); fi
  local rps p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  echo "$rps $p99 ${errs:-}"
}
feed="/api/v1/sync/changes?since=1970-01-01T00:00:00Z"

prepare() {  # prepare NAME DATABASE; sets TOKEN and URL
  "$srv" --database "$2" init --org Bench --admin bench@example.com >"$work/$1.init"
  TOKEN=$(sed -n 's/^token: //p' "$work/$1.init")
  echo "publishing into $1 ..." >&2
  local t0=$(date +%s.%N)
  "$srv" --database "$2" publish-dir "$work/tree" | tail -n 1 >&2
  echo "  $(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {printf "%.1f", a-b}') s" >&2
  start "$work/$1" --database "$2" serve --listen 127.0.0.1:0 --quiet --max-connections 512
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
prepare sqlite "$work/team.db"
sqlite_url=$URL sqlite_token=$TOKEN
curl -s -H "Authorization: Bearer $TOKEN" "$URL$feed" >"$work/feed.json"
bytes=$(stat -c %s "$work/feed.json")
entries=$(python3 -c "import json; print(len(json.load(open('$work/feed.json'))))" )
[ "$entries" = "$files" ] || { echo "the feed holds $entries entries, not $files" >&2; exit 1; }

# Its own directory: the cluster's user must reach it.
pgdir=$(mktemp -d /tmp/qb-pg-XXXXXX)
pg_start "$pgdir"
prepare postgres "$PG_URL"
pg_url=$URL pg_token=$TOKEN
start "$work/sqlite-nocache" --database "$work/team.db" serve --listen 127.0.0.1:0 --quiet --no-feed-cache
nocache_url=$URL

# nginx serves the same bytes as a static file, keep-alive as ours.
mkdir -p "$work/www/api/v1/sync" "$work/nginx"
cp "$work/feed.json" "$work/www/api/v1/sync/changes"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes ${QB_TS_NGINX_WORKERS:-auto};
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  types { application/json json; }
  default_type application/json;
  sendfile on;
  keepalive_requests 1000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
sleep 0.5

echo "measuring ($secs s each, $conns connections, reply $bytes bytes) ..." >&2
read -r n_rps n_p99 n_err <<<"$(load "http://127.0.0.1:$port/api/v1/sync/changes")"
read -r s_rps s_p99 s_err <<<"$(load "$sqlite_url$feed" "Authorization: Bearer $sqlite_token")"
read -r p_rps p_p99 p_err <<<"$(load "$pg_url$feed" "Authorization: Bearer $pg_token")"
read -r c_rps c_p99 c_err <<<"$(load "$nocache_url$feed" "Authorization: Bearer $sqlite_token")"

note="$files files, $conns members, $bytes-byte reply"
echo "row|team server change feed (SQLite) vs nginx static file, requests/s|$s_rps|$n_rps|req/s|>=|0.5|$note $s_err"
echo "row|team server change feed (PostgreSQL) vs nginx static file, requests/s|$p_rps|$n_rps|req/s|>=|0.5|$note $p_err"
echo "row|team server change feed (SQLite), p99 vs nginx p99|$s_p99|$n_p99|ms|-|-|report only"
echo "row|team server change feed (PostgreSQL), p99 vs nginx p99|$p_p99|$n_p99|ms|-|-|report only"
echo "row|team server change feed (SQLite, reply cache off), requests/s|$c_rps|$n_rps|req/s|-|-|report only; p99 $c_p99 ms $c_err"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
