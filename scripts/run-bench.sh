#!/usr/bin/env bash
# Runs every benchmark that the bench build produced, then the bench scripts.
set -euo pipefail
build=${1:-build-bench}
status=0
while IFS= read -r exe; do
  # A bench the build no longer makes (renamed, removed) is left over: skip it.
  grep -q "^build ${exe#"$build"/}:" "$build/build.ninja" || continue
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true || status=1
done < <(find "$build" -type f -executable -name '*_bench' | sort)
for script in scripts/bench-*.sh; do
  [[ -e "$script" ]] || continue
  echo "== $script"
  bash "$script" "$build" || status=1
done
exit $status
