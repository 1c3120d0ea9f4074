#!/usr/bin/env bash
# The real window under Xvfb: quillbay starts with a fixture home, the page
# gets its first data with the page (boot.js) and completes bound-method
# round trips through the WebKit bridge, the window
# is titled "Quill Bay", and a screenshot lands in the build directory. On a
# session bus, a second start hands over to the running program and exits,
# leaving one window.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home/.claude/agents"
printf -- '---\nname: Window Fixture\ndescription: d\n---\nbody\n' > "$home/.claude/agents/window.md"

cat > "$work/inner.sh" <<INNER
#!/usr/bin/env bash
HOME="$home" QUILLBAY_SANDBOX=1 QUILLBAY_DEBUG_BRIDGE=1 ASAN_OPTIONS=detect_leaks=0 \
  "$build/quillbay" 2>"$work/log" &
pid=\$!
ok=0
for i in \$(seq 1 120); do
  if grep -q "bridge: GetSkills ok" "$work/log" && grep -q "bridge: ValidateSkills ok" "$work/log"; then ok=1; break; fi
  sleep 0.5
done
sleep 1
# A second start: it asks for its page at once, then finds the first one
# registered, hands over and exits.
HOME="$home" QUILLBAY_SANDBOX=1 ASAN_OPTIONS=detect_leaks=0 timeout 60 "$build/quillbay" 2>"$work/log2"
echo "second=\$?"
sleep 1
xwininfo -root -tree > "$work/tree" 2>&1
import -window root "$build/window.png" 2>/dev/null
kill -0 \$pid 2>/dev/null && echo "first=alive"
kill -TERM \$pid 2>/dev/null
wait \$pid
echo "roundtrip=\$ok"
INNER
chmod +x "$work/inner.sh"
out=$(timeout 240 xvfb-run -a -s "-screen 0 1280x860x24" dbus-run-session -- "$work/inner.sh")
passed=0 failed=0
check() {
  if eval "$2"; then echo "ok - $1"; passed=$((passed+1)); else echo "not ok - $1"; failed=$((failed+1)); fi
}
check "the page completed bound-method round trips" '[[ $out == *roundtrip=1* ]]'
check "the page's first data was served with the page" 'grep -q "bridge: boot data served (1 skills)" "$work/log"'
check "the page started from that data (it never asked for the tools itself)" '! grep -q "bridge: GetKnownTools" "$work/log"'
check "the window is titled Quill Bay at 1200x800" 'grep -q "\"Quill Bay\": (\"quillbay\" \"Quillbay\")  1200x800" "$work/tree"'
check "a second start handed over and exited" '[[ $out == *second=0* ]]'
check "the first program kept running, with one window" '[[ $out == *first=alive* ]] && [ "$(grep -c "\"Quill Bay\": (\"quillbay\" \"Quillbay\")  1200x800" "$work/tree")" = 1 ]'
check "a screenshot was saved" '[ -s "$build/window.png" ]'
check "no bridge call failed with a bad argument" '! grep -q "must be\|expected .* argument" "$work/log"'
if [ $failed -ne 0 ]; then
  echo "--- log"; tail -n 40 "$work/log"; echo "--- windows"; grep -i quill "$work/tree"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
