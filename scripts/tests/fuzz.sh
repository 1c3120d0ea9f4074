#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) into BUILD/fuzz and runs each for
# 10 seconds from its seed corpus; any crash or sanitizer report fails.
set -euo pipefail
build=${1:-build-asan}
cd "$(dirname "$0")/../.."
mkdir -p "$build/fuzz"
bash fuzz/run.sh "${FUZZ_SECONDS:-10}" "$build/fuzz"
