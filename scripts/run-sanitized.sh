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
# Reports are written raw (a crashing process that starts a symbolizer can be
# killed before its report is out) and symbolized afterwards.
symbolizer=""
for name in llvm-symbolizer-16 llvm-symbolizer-14 llvm-symbolizer; do
  if command -v "$name" >/dev/null; then
    symbolizer=$(command -v "$name")
    break
  fi
done
export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:check_initialization_order=1:symbolize=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1:symbolize=0"
export LSAN_OPTIONS="log_path=$logs/lsan"
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 || status=$?

shopt -s nullglob
# An empty file is a log a process opened without writing a report into it.
reports=()
for file in "$logs"/*; do
  if [[ -s "$file" ]]; then
    reports+=("$file")
  else
    echo "sanitizer: $file is empty (no report in it)" >&2
  fi
done
# A frame "#3 0x... (/path/vornd+0x1234)" gets its function and line.
symbolize() {
  local line obj off
  while IFS= read -r line; do
    if [[ -n "$symbolizer" && "$line" =~ \(([^()+]+)\+(0x[0-9a-f]+)\) ]]; then
      obj=${BASH_REMATCH[1]} off=${BASH_REMATCH[2]}
      line="$line $("$symbolizer" --obj="$obj" "$off" 2>/dev/null | head -n 2 | tr '\n' ' ')"
    fi
    printf '%s\n' "$line"
  done
}
for report in "${reports[@]}"; do
  echo "sanitizer: report in $report" >&2
  head -n 60 "$report" | symbolize >&2
done
if [[ ${#reports[@]} -gt 0 ]]; then
  echo "sanitizer: ${#reports[@]} report(s) under $logs" >&2
  exit 1
fi
[[ $status -eq 0 ]] || exit "$status"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
bash scripts/run-fuzz.sh
