#!/usr/bin/env bash
# The release binary must be fully static, must start and must print the
# version its build was configured with (the project's, in CMakeLists.txt).
set -euo pipefail
bin=${1:-build-release/vornd}
cache=$(dirname "$bin")/CMakeCache.txt
if ! file "$bin" | grep -q 'statically linked'; then
  if ldd "$bin" >/dev/null 2>&1; then
    echo "smoke: $bin is not statically linked" >&2
    exit 1
  fi
fi
want=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache" 2>/dev/null || true)
[[ -n "$want" ]] || { echo "smoke: no project version in $cache" >&2; exit 1; }
version=$("$bin" version)
[[ "$version" == "$want" ]] || { echo "smoke: version printed '$version', the build's is '$want'" >&2; exit 1; }
echo "smoke: static $bin runs (version $version)"
