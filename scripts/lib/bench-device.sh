# Sourced after bench-root.sh by the remote-access benches: finds the test
# device into $device and checks the relay double's python modules; exits 0
# with a note when either is missing. Exports what hosted_bench.py reads.
device="$build/tests/vorn-test-device"
[[ -x "$device" ]] || device=build/tests/vorn-test-device
if [[ ! -x "$device" ]]; then
  echo "$bench_name: no vorn-test-device in $build/tests or build/tests; skipped"
  exit 0
fi
if ! /usr/bin/python3 -c 'import websockets, cryptography' 2>/dev/null; then
  echo "$bench_name: the relay double needs python3-websockets and python3-cryptography; skipped"
  exit 0
fi
lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export VORND="$vornd" ROOT="$root" VORN_TEST_DEVICE="$(readlink -f "$device")"
export E2E="$(cd "$lib/../../tests/e2e" && pwd)"
export PYTHONPATH="$lib${PYTHONPATH:+:$PYTHONPATH}"
