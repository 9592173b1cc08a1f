#!/usr/bin/env bash
# Runs every test: the unit and end-to-end suites through CTest in parallel, a
# smoke test of the static release binary, and the bounded fuzz runs.
set -euo pipefail
build=${1:-build}
release=${2:-build-release}
jobs=$(nproc)

bash scripts/smoke-release.sh "$release/vornd"
if [[ -x scripts/run-fuzz.sh ]]; then
  bash scripts/run-fuzz.sh
fi
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
