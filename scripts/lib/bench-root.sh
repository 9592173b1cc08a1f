# Sourced by the bench scripts: finds the vornd binary ($1: build dir, else
# build/) into $vornd and makes a private root with home, run and config
# directories in $root, removed on exit together with the daemon and tmux
# server started there. Exits 0 with a note when there is no binary.
bench_name=$(basename "$0" .sh)
build=${1:-build-bench}
vornd="$build/vornd"
[[ -x "$vornd" ]] || vornd=build/vornd
if [[ ! -x "$vornd" ]]; then
  echo "$bench_name: no vornd binary in $build or build; skipped"
  exit 0
fi
vornd=$(readlink -f "$vornd")
root=$(mktemp -d /tmp/vornd-bench-XXXXXX)
cleanup() {
  HOME="$root/home" XDG_RUNTIME_DIR="$root/run" tmux -S "$root/tmux.sock" kill-server 2>/dev/null || true
  # A bench may run daemons in roots of their own below $root too.
  for lock in "$root"/home/.local/share/vorn/daemon/vornd.lock "$root"/*/home/.local/share/vorn/daemon/vornd.lock; do
    [[ -f "$lock" ]] || continue
    pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$lock" 2>/dev/null || true)
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  sleep 0.5
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/home" "$root/run" "$root/config"
chmod 700 "$root/home" "$root/run" "$root/config"
