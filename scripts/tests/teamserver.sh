#!/usr/bin/env bash
# The team server end to end, all on loopback: the admin sets up a team and
# publishes one file per tool with the command line; a real quillbay-web
# connects with ConnectTeam and pulls them (bytes and lock marks); a change
# and a withdrawal arrive on TeamSyncNow; a revoked token is an error, not a
# crash. Then TLS, hostile requests, and two server processes on one
# PostgreSQL publishing at once. $1 is the build directory.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build-asan}" && pwd)
srv="$build/quillbay-team-server"
web="$build/quillbay-web"
work=$(mktemp -d)
pids=()
pgdir=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -n "$pgdir" ] && { pg_stop "$pgdir"; rm -rf "$pgdir"; }
  rm -rf "$work"
}
trap cleanup EXIT
export QUILLBAY_SANDBOX=1 ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
source "$root/scripts/lib/pgcluster.sh"

passed=0 failed=0
check() {
  if eval "$2"; then echo "ok - $1"; passed=$((passed+1)); else echo "not ok - $1"; failed=$((failed+1)); fi
}
finish() { echo "$passed passed, $failed failed"; [ $failed -eq 0 ]; exit; }
for b in "$srv" "$web"; do [ -x "$b" ] || { echo "not ok - missing $b"; exit 1; }; done

# Starts a server; sets URL to the address it printed.
start_server() {
  local log=$1; shift
  "$srv" "$@" >"$log.out" 2>"$log.err" &
  pids+=($!)
  URL=
  for _ in $(seq 1 100); do URL=$(head -n 1 "$log.out" 2>/dev/null); [ -n "$URL" ] && break; sleep 0.1; done
  [ -n "$URL" ]
}
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

# --- a new team --------------------------------------------------------------
db="$work/team.db"
"$srv" --database "$db" init --org Acme --admin admin@acme.test --name Admin >"$work/init.out"
admin_token=$(sed -n 's/^token: //p' "$work/init.out")
"$srv" --database "$db" user add ann@acme.test >/dev/null
"$srv" --database "$db" token create ann@acme.test >"$work/tok.out"
member_token=$(sed -n 's/^token: //p' "$work/tok.out")
member_token_id=$(sed -n 's/^token id: //p' "$work/tok.out")
check "init and token create print 256-bit tokens once" '[[ $admin_token =~ ^qbt_[0-9a-f]{64}$ && $member_token =~ ^qbt_[0-9a-f]{64}$ ]]'
check "the database keeps digests, not tokens" '! grep -qaF "$member_token" "$db"* '

start_server "$work/srv" --database "$db" serve --listen 127.0.0.1:0
check "the server prints its loopback address" '[[ $URL == http://127.0.0.1:* ]]'

src="$work/src"
mkdir -p "$src"
printf -- '---\nname: review\n---\nReview with care.\n' > "$src/skill.md"
printf 'Use tabs.\n' > "$src/style.mdc"
printf '# Team agents\n' > "$src/agents.md"
"$srv" --database "$db" publish "$src/skill.md" --path .claude/skills/review/SKILL.md >/dev/null &&
"$srv" --database "$db" publish "$src/style.mdc" --path .cursor/rules/style.mdc >/dev/null &&
"$srv" --database "$db" publish "$src/agents.md" --path .codex/AGENTS.md --name team-agents >"$work/pub.out"
check "the CLI publishes one file per tool" 'grep -q "published .codex/AGENTS.md v1 (codex config)" "$work/pub.out"'

# --- a member's Quill Bay ----------------------------------------------------
home="$work/home"
mkdir -p "$home"
HOME="$home" "$web" --port 0 >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
pids+=($web_pid)
web_url=
for _ in $(seq 1 100); do web_url=$(head -n 1 "$work/web.out" 2>/dev/null); [ -n "$web_url" ] && break; sleep 0.1; done
web_origin=${web_url%%/\?*}
web_token=${web_url##*token=}
call() {  # call METHOD [JSON_ARGS...]
  local m=$1; shift
  local args; args=$(IFS=,; echo "$*")
  curl -s -X POST "$web_origin/api/call" -H 'Content-Type: application/json' -H "X-Quillbay-Token: $web_token" \
    --data "{\"method\":\"$m\",\"args\":[$args]}"
}
check "quillbay-web is up" '[ -n "$web_url" ]'
call ConnectTeam "\"$URL/\"" "\"$member_token\"" >"$work/connect.json"
check "ConnectTeam succeeds" 'json "d.get(\"result\",{}).get(\"connected\")" <"$work/connect.json" | grep -qx True'
check "the organisation is the member's e-mail" 'json "d[\"result\"][\"org_name\"]" <"$work/connect.json" | grep -qx ann@acme.test'
call TeamSyncNow >"$work/sync1.json"
check "TeamSyncNow succeeds" '! grep -q "\"error\"" "$work/sync1.json"'
check "the skill arrived byte for byte" 'cmp -s "$src/skill.md" "$home/.claude/skills/review/SKILL.md"'
check "the cursor rule arrived byte for byte" 'cmp -s "$src/style.mdc" "$home/.cursor/rules/style.mdc"'
check "the codex file arrived byte for byte" 'cmp -s "$src/agents.md" "$home/.codex/AGENTS.md"'
call GetTeamManagedPaths | json "'\n'.join(sorted(d['result']))" >"$work/managed"
printf '%s\n' "$home/.claude/skills/review/SKILL.md" "$home/.codex/AGENTS.md" "$home/.cursor/rules/style.mdc" | sort >"$work/want"
check "all three are marked team-managed" 'cmp -s "$work/managed" "$work/want" || { cat "$work/managed"; false; }'
check "IsTeamManaged locks the skill" 'call IsTeamManaged "\"$home/.claude/skills/review/SKILL.md\"" | json "d[\"result\"]" | grep -qx True'

# A change and a withdrawal.
printf 'Review with even more care.\n' > "$src/skill.md"
"$srv" --database "$db" publish "$src/skill.md" --path .claude/skills/review/SKILL.md >"$work/pub2.out"
"$srv" --database "$db" withdraw .cursor/rules/style.mdc >"$work/wd.out"
check "the change is version 2, the withdrawal too" 'grep -q "SKILL.md v2" "$work/pub2.out" && grep -q "style.mdc v2" "$work/wd.out"'
call TeamSyncNow >"$work/sync2.json"
check "the change reaches the member" 'cmp -s "$src/skill.md" "$home/.claude/skills/review/SKILL.md"'
check "the withdrawn file is gone" '[ ! -e "$home/.cursor/rules/style.mdc" ]'
check "the withdrawn file is no longer managed" '! call GetTeamManagedPaths | grep -q style.mdc'
"$srv" --database "$db" list >"$work/list.out"
check "list shows the withdrawal" 'grep -q "v2	cursor	rule	.cursor/rules/style.mdc	(withdrawn)" "$work/list.out"'

# A revoked token.
"$srv" --database "$db" token revoke "$member_token_id" >/dev/null
call TeamSyncNow >"$work/sync3.json"
check "a revoked token makes TeamSyncNow fail with the auth error" 'grep -q "authentication failed: invalid or expired token" "$work/sync3.json"'
check "quillbay-web is still serving" 'call GetTeamState | json "d[\"result\"][\"connected\"]" | grep -qx True && kill -0 $web_pid'

# --- hostile requests at the running server ----------------------------------
st() { curl -s -o "$work/st.body" -w '%{http_code}' "$@"; }
check "no token: 401" '[ "$(st "$URL/api/v1/sync/manifest")" = 401 ]'
check "a revoked token: 401" '[ "$(st -H "Authorization: Bearer $member_token" "$URL/api/v1/auth/me")" = 401 ]'
check "malformed since: 400" '[ "$(st -H "Authorization: Bearer $admin_token" "$URL/api/v1/sync/changes?since=1970-01-01")" = 400 ]'
head -c 20000000 /dev/zero | tr '\0' a > "$work/huge"
check "a 20 MB body: 413" '[ "$(st -H "Authorization: Bearer $admin_token" -H "Content-Type: application/json" --data-binary @"$work/huge" "$URL/api/v1/admin/files")" = 413 ]'
check "an escaping path over the admin API: 400" \
  '[ "$(st -H "Authorization: Bearer $admin_token" --data "{\"path\":\"../../.bashrc\",\"content\":\"x\"}" "$URL/api/v1/admin/files")" = 400 ]'
check "the request log never holds a token" '! grep -qF "$admin_token" "$work/srv.err" && ! grep -qF "$member_token" "$work/srv.err" && grep -q "team-server: 127.0.0.1 GET /api/v1/sync/changes 200" "$work/srv.err"'
check "nothing hostile was stored" '[ "$("$srv" --database "$db" list | tail -n 1)" = "3 files" ]'

# --- TLS ------------------------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 -subj /CN=localhost >/dev/null 2>&1
start_server "$work/tls" --database "$db" serve --listen 127.0.0.1:0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
check "TLS with OpenSSL serves the same API" '[[ $URL == https://* ]] && [ "$(st -k -H "Authorization: Bearer $admin_token" "$URL/api/v1/auth/me")" = 200 ]'

# --- two server processes on one PostgreSQL ----------------------------------
# Its own directory: the cluster's user must reach it.
pgdir=$(mktemp -d /tmp/qb-pg-XXXXXX)
if ! pg_start "$pgdir"; then rm -rf "$pgdir"; pgdir=; check "PostgreSQL 15 starts" false; finish; fi
"$srv" --database "$PG_URL" init --org Acme --admin admin@acme.test >"$work/pginit.out"
pg_token=$(sed -n 's/^token: //p' "$work/pginit.out")
start_server "$work/pg1" --database "$PG_URL" serve --listen 127.0.0.1:0 --quiet; url1=$URL
start_server "$work/pg2" --database "$PG_URL" serve --listen 127.0.0.1:0 --quiet; url2=$URL
check "two servers run on one PostgreSQL" '[ -n "$url1" ] && [ -n "$url2" ]'
# Eight writers, four through each server, 15 publishes each over 5 paths.
writers=()
for w in $(seq 1 8); do
  ( u=$url1; [ $((w % 2)) -eq 0 ] && u=$url2
    for i in $(seq 1 15); do
      curl -s -H "Authorization: Bearer $pg_token" \
        --data "{\"path\":\".claude/agents/a$((i % 5)).md\",\"content\":\"w$w i$i\"}" "$u/api/v1/admin/files"
      echo
    done ) >"$work/writer$w.out" &
  writers+=($!)
done
wait "${writers[@]}"
cat "$work"/writer*.out | grep -v '^$' >"$work/published"
check "all 120 publishes succeeded" '[ "$(grep -c "\"changed\":true" "$work/published")" = 120 ]'
check "no (path, version) was handed out twice, versions run without gaps" 'python3 -c "
import json,sys
seen=set(); n=0
for line in open(\"$work/published\"):
    d=json.loads(line); k=(d[\"path\"],d[\"version\"]); n+=1
    assert k not in seen, k; seen.add(k)
per={}
for p,v in seen: per.setdefault(p,[]).append(v)
assert all(sorted(v)==list(range(1,len(v)+1)) for v in per.values()), per
assert n==120
"'
for u in "$url1" "$url2"; do
  curl -s -H "Authorization: Bearer $pg_token" "$u/api/v1/sync/changes?since=1970-01-01T00:00:00Z" >"$work/feed.$(echo "$u" | tr -dc 0-9)"
done
check "the feed through either server lists each path once, at its last version" 'python3 -c "
import json,glob
feeds=[json.load(open(f)) for f in glob.glob(\"$work/feed.*\")]
assert len(feeds)==2 and feeds[0]==feeds[1]
paths=[e[\"path\"] for e in feeds[0]]
assert sorted(paths)==sorted(set(paths)) and len(paths)==5, paths
assert sum(e[\"version\"] for e in feeds[0])==120
"'
finish
