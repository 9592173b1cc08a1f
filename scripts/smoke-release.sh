#!/usr/bin/env bash
# The release binary must be fully static and must start.
set -euo pipefail
bin=${1:-build-release/vornd}
if ! file "$bin" | grep -q 'statically linked'; then
  if ldd "$bin" >/dev/null 2>&1; then
    echo "smoke: $bin is not statically linked" >&2
    exit 1
  fi
fi
version=$("$bin" version)
[[ "$version" == "0.6.0" ]] || { echo "smoke: version printed '$version'" >&2; exit 1; }
echo "smoke: static $bin runs (version $version)"
