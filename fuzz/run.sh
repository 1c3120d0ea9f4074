#!/usr/bin/env bash
# Builds the harnesses, then runs each for SECONDS (default 30) from its seed
# corpus. New inputs go to OUT_DIR/corpus, findings to OUT_DIR/findings.
# Prints one line per harness and "N passed, M failed"; fails on any crash,
# sanitizer report, timeout or memory blow-up.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
out=${2:-$root/build-fuzz}
export QUILLBAY_SANDBOX=1
mkdir -p "$out"
out=$(cd "$out" && pwd)
[ "$out" != "$root/fuzz" ] || { echo "fuzz: the output directory must not be fuzz/ itself" >&2; exit 1; }
bash "$root/fuzz/build.sh" "$out" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; echo "fuzz: build failed" >&2; exit 1; }

passed=0
failed=0
for bin in "$out"/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  work="$out/corpus/$name"
  findings="$out/findings/$name"
  mkdir -p "$work" "$findings"
  log="$out/$name.log"
  "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ $rc -eq 0 ] && ! ls "$findings" | grep -q .; then
    echo "PASS $name (${runs:-?} runs in ${secs}s)"
    passed=$((passed + 1))
  else
    echo "FAIL $name (exit $rc; log $log; inputs in $findings)"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -5 | sed 's/^/  /'
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
