#!/usr/bin/env bash
# The long versions of the reliability tests: many more crash rounds, the
# hostile-input, hostile-peer and hostile-server suites repeated, and longer
# fuzzing of every harness. Bounded: each step has its own time limit and the
# whole run stops after SOAK_MINUTES (default 30). Prints the figures each
# step reports and a summary; fails when any step fails.
#
#   scripts/soak.sh [BUILD_DIR]   (default build; the sanitizer build works too)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
minutes=${SOAK_MINUTES:-30}
export QUILLBAY_SANDBOX=1
deadline=$(( $(date +%s) + minutes * 60 ))
failed=0
summary=()

left() { echo $(( deadline - $(date +%s) )); }

# step NAME SECONDS CMD...: runs CMD with at most SECONDS (and never past the
# deadline), prints its figure lines, records pass or fail.
step() {
  local name=$1 secs=$2
  shift 2
  local remain
  remain=$(left)
  if [ "$remain" -le 10 ]; then
    summary+=("SKIP $name (time is up)")
    return
  fi
  [ "$secs" -gt "$remain" ] && secs=$remain
  local log="$build/soak-$name.log"
  echo "== $name (at most ${secs}s)"
  timeout --signal=TERM --kill-after=10 "$secs" "$@" >"$log" 2>&1
  local rc=$?
  grep -a -E '^(crash safety|hostile|secrets|faults:|node flood|bridge:|PASS|FAIL|[0-9]+ passed)' "$log" | sed 's/^/  /'
  grep -a -E '^# (crash safety|hostile|secrets)' "$log" | sed 's/^# /  /'
  if [ $rc -eq 0 ]; then
    summary+=("PASS $name")
  else
    summary+=("FAIL $name (exit $rc; log $log)")
    grep -a -E 'Failure|FAILED|not ok|Error' "$log" | head -5 | sed 's/^/    /'
    failed=$((failed + 1))
  fi
}

# gt SUITE FILTER [REPEAT]: the command line of one GoogleTest run (a plain
# command, so that `timeout` in step can run it).
gt() {
  local bin="$build/$1_tests"
  [ -x "$bin" ] || { echo "missing $bin (build it first)" >&2; exit 1; }
  echo "$bin" "--gtest_filter=$2" "--gtest_repeat=${3:-1}" --gtest_brief=1
}

# Crash safety: 1000 rounds of SIGKILL during writes of the stores and skill
# files, with a fresh seed each run unless QB_CRASH_SEED is set.
step crash 900 env QB_CRASH_ROUNDS="${SOAK_CRASH_ROUNDS:-1000}" QB_CRASH_MAX_GEN="${SOAK_CRASH_MAX_GEN:-4}" QB_CRASH_SEED="${QB_CRASH_SEED:-$RANDOM$RANDOM}" \
  bash -c "echo seed \$QB_CRASH_SEED; exec \"$build/app_tests\" --gtest_filter='CrashSafety.*' --gtest_brief=1"
step hostile-bridge 600 $(gt web 'HostileBridgeTest.*' 2)
step hostile-peer 240 $(gt sync 'HostilePeerTest.*' 5)
# Strangers flooding the node for two minutes while a paired peer syncs;
# the bridge's limits under slow heads, tokenless bodies and no threads.
step node-flood 300 env QB_FLOOD_SECONDS="${SOAK_FLOOD_SECONDS:-120}" $(gt sync 'NodeFlood.*')
step bridge-limits 240 $(gt web 'BridgeLimitsTest.*' 3)
step hostile-team 180 $(gt team 'HostileTeamTest.*' 5)
step hostile-github 180 $(gt skills 'HostileGithubTest.*' 3)
if [ -x "$build/quillbay-web" ] && [ -d "$root/tests/e2e/node_modules" ]; then
  step hostile-page 240 bash -c "cd '$root/tests/e2e' && QB_BUILD_DIR='$build' node --test hostile.test.mjs"
else
  summary+=("SKIP hostile-page (no quillbay-web or e2e packages)")
fi
# Three nodes in network namespaces under kills, cut and slowed links.
step netns-faults 1500 env QB_BUILD_DIR="$build" node "$root/tests/netns/faults.mjs" --long --seed "${QB_FAULT_SEED:-$RANDOM}"
# Whatever time is left (at most 10 minutes) goes to fuzzing, split evenly;
# the harnesses are built first, so that building takes none of that time.
step fuzz-build 900 bash "$root/fuzz/build.sh" "$build/fuzz-soak"
harnesses=$(ls "$root"/fuzz/*_fuzz.cpp | wc -l)
fuzz_budget=$(( $(left) - 60 ))
[ $fuzz_budget -gt 600 ] && fuzz_budget=600
per=$(( fuzz_budget / (harnesses > 0 ? harnesses : 1) - 5 ))
if [ "$per" -ge 10 ]; then
  step fuzz $(( fuzz_budget + 120 )) bash "$root/fuzz/run.sh" "$per" "$build/fuzz-soak"
else
  summary+=("SKIP fuzz (time is up)")
fi

echo "== soak summary ($minutes minute bound)"
printf '  %s\n' "${summary[@]}"
[ $failed -eq 0 ]
