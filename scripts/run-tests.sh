#!/usr/bin/env bash
# Runs every test: the layout check, the unit and end-to-end suites through
# CTest in parallel, a smoke test of the static release binary, and the
# sanitizer pass (the same suites under ASan and UBSan, then the bounded fuzz
# runs).
set -euo pipefail
build=${1:-build}
release=${2:-build-release}
jobs=${JOBS:-$(nproc)}

/usr/bin/python3 scripts/check-layout.py
bash scripts/smoke-release.sh "$release/vornd"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 300
JOBS=$jobs bash scripts/run-sanitized.sh
