# Sourced: pg_start DIR starts a throw-away PostgreSQL 15 cluster in DIR,
# listening only on a Unix socket there, and sets PG_URL (database postgres);
# pg_stop DIR stops it. PostgreSQL refuses root, so under root the cluster
# belongs to "nobody".
PG_BIN=/usr/lib/postgresql/15/bin
pg_as() { if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
pg_start() {
  local dir=$1
  [ -x "$PG_BIN/initdb" ] || { echo "PostgreSQL 15 is missing (scripts/install-deps.sh installs postgresql-15)" >&2; return 1; }
  mkdir -p "$dir" && chmod 0755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown nobody: "$dir"
  pg_as "$PG_BIN/initdb" -D "$dir/data" -A trust -U qb -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; return 1; }
  pg_as "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -c listen_addresses='' -c fsync=off -c max_connections=300" start >/dev/null ||
    { cat "$dir/server.log" >&2; return 1; }
  PG_URL="postgresql://qb@/postgres?host=$dir"
}
pg_stop() { pg_as "$PG_BIN/pg_ctl" -D "$1/data" -m immediate -w stop >/dev/null 2>&1 || true; }
