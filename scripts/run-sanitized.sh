#!/usr/bin/env bash
# The sanitizer pass: builds everything in the clang tree with ASan and UBSan
# (lib/sanitizer-tree.sh), runs the unit and end-to-end suites there, then the
# fuzzers. A sanitizer report fails the pass, also one from a daemon whose
# standard error nobody reads: every report goes to a log file under
# $build/sanitizer-logs, and any such file is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/sanitizer-tree.sh
jobs=${JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs"

logs="$PWD/$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Reports name functions and lines when a symbolizer is there.
for symbolizer in llvm-symbolizer-16 llvm-symbolizer-14 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v "$symbolizer")
    break
  fi
done
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="log_path=$logs/lsan"
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 || status=$?

shopt -s nullglob
reports=("$logs"/*)
for report in "${reports[@]}"; do
  echo "sanitizer: report in $report" >&2
  head -n 80 "$report" >&2
done
if [[ ${#reports[@]} -gt 0 ]]; then
  echo "sanitizer: ${#reports[@]} report(s) under $logs" >&2
  exit 1
fi
[[ $status -eq 0 ]] || exit "$status"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS ASAN_SYMBOLIZER_PATH
bash scripts/run-fuzz.sh
