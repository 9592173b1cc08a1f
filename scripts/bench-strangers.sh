#!/usr/bin/env bash
# A joined device's echo latency on the direct listener (loopback) while
# strangers keep opening connections and sending a first frame that
# verifies against no pair, beside the same latency unattacked, in the same
# run and daemon with several pairs. Usage: bench-strangers.sh [build dir].
# Bounded in time; prints numbers only and never fails on a slow machine.
set -euo pipefail
source "$(dirname "$0")/lib/bench-root.sh"
device="$build/tests/vorn-test-device"
[[ -x "$device" ]] || device=build/tests/vorn-test-device
if [[ ! -x "$device" ]]; then
  echo "bench-strangers: no vorn-test-device in $build/tests or build/tests; skipped"
  exit 0
fi
if ! /usr/bin/python3 -c 'import websockets, cryptography' 2>/dev/null; then
  echo "bench-strangers: the relay double needs python3-websockets and python3-cryptography; skipped"
  exit 0
fi

VORND="$vornd" ROOT="$root" VORN_TEST_DEVICE="$(readlink -f "$device")" \
  E2E="$(cd "$(dirname "$0")/../tests/e2e" && pwd)" /usr/bin/python3 - <<'PYEOF'
import os, statistics, subprocess, sys, threading, time, types

ROOT = os.environ["ROOT"]
VORND = os.environ["VORND"]
sys.path.insert(0, os.environ["E2E"])
from device import RelayDouble, TestDevice  # noqa: E402
from harness import SessionClient  # noqa: E402
from test_hostile_peers import ws_frame, ws_open  # noqa: E402

env = dict(os.environ, HOME=f"{ROOT}/home", XDG_RUNTIME_DIR=f"{ROOT}/run",
           XDG_CONFIG_HOME=f"{ROOT}/config", SHELL="/bin/sh", TERM="xterm-256color",
           VORND_NO_PORT_MAPPING="1", VORND_DIRECT_LOOPBACK="1")
env.pop("VORN_SESSION_ID", None)
DATA = f"{ROOT}/home/.local/share/vorn/daemon"
SOCKET = f"{ROOT}/run/vornd/vornd.sock"
PAIRS = 100
ECHOES = 30
THREADS = 16
ATTACK_SECONDS = 30  # the attack ends by then even if the echoes have not
TOO_SLOW = 20  # an echo not back by then ends the series
ACCOUNT = {"id": "acct-bench", "email": "owner@example.test", "role": "host", "trust": "trusted", "tier": "free"}


class Owner:
    def __init__(self):
        self.cleanups = []
        self.v = types.SimpleNamespace(socket_path=SOCKET)

    def addCleanup(self, fn, *args):
        self.cleanups.append((fn, args))

    def fail(self, text):
        raise RuntimeError(text)

    def close(self):
        for fn, args in reversed(self.cleanups):
            try:
                fn(*args)
            except Exception:
                pass


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"not ready in {timeout} s")


def echoes(device, leg, pane, tag):
    """Seconds from typing a marker to seeing it come back, per echo."""
    out = []
    for i in range(ECHOES):
        marker = f"<{tag}{i}>"
        t0 = time.monotonic()
        device.ok("input", leg=leg, pane_id=pane, text=marker + "\r")
        r = device.cmd("drain", leg=leg, pane_id=pane, until=marker, timeout=TOO_SLOW)
        if not r.get("ok"):
            out.append(float("inf"))  # not back within TOO_SLOW seconds
            break
        out.append(time.monotonic() - t0)
    return out


owner = Owner()
sent = [0]
try:
    os.makedirs(DATA, mode=0o700, exist_ok=True)
    relay = RelayDouble(owner)
    relay.cmd("set", replies={"/v1/me": {"device_id": "x", "account": ACCOUNT}})
    device = TestDevice(owner)
    device.seed(DATA, name="Bench Device")
    for i in range(PAIRS - 1):
        other = TestDevice(owner)
        other.seed(DATA, pair_id=f"p-bench-{i}", name=f"Other {i}")
        other.stop()
    stranger = TestDevice(owner)
    stranger.seed(DATA, paired=False, account=False)
    os.makedirs(f"{ROOT}/config/vorn", exist_ok=True)
    with open(f"{ROOT}/config/vorn/vornd.toml", "w") as f:
        f.write(f"yonder = true\nyonder-takeover = always\nyonder-relay = {relay.url}\n")
    subprocess.run([VORND, "run", "--detach"], env=env, check=True, cwd=env["HOME"])
    wait_for(lambda: os.path.exists(SOCKET), 15)
    client = SessionClient(owner, "bench-strangers")

    def direct_port():
        reply = client.host_call("daemon.yonder.call", {"command": "remote.status"})
        return reply.get("ok") and ((reply["result"].get("direct") or {}).get("port"))

    port = wait_for(direct_port, 20)
    subprocess.run([VORND, "new", "echo", "--command", "cat"], env=env, check=True, capture_output=True,
                   cwd=env["HOME"])
    client.host_call("daemon.yonder.call", {"command": "remote.status"})
    leg = device.ok("direct", port=port)["leg"]
    pane = device.event("JOIN_OK", leg)["event"]["body"]["panes"][0]["pane_id"]
    device.ok("attach", leg=leg, pane_id=pane)
    if "event" not in device.event("ATTACH_OK", leg):
        raise RuntimeError("the device could not attach")
    # A stranger's real HELLO: well formed, signed, and no pair's.
    hello_leg = stranger.ok("direct", port=port)["leg"]
    hello = bytes.fromhex(stranger.ok("sent", leg=hello_leg, index=0)["hex"])

    quiet = echoes(device, leg, pane, "q")
    stop = threading.Event()
    lock = threading.Lock()

    def attack():
        end = time.monotonic() + ATTACK_SECONDS
        while not stop.is_set() and time.monotonic() < end:
            try:
                s = ws_open(port)
                if s is None:
                    continue
                s.sendall(ws_frame(0x2, hello))
                with lock:
                    sent[0] += 1
                s.close()
            except OSError:
                pass

    threads = [threading.Thread(target=attack, daemon=True) for _ in range(THREADS)]
    t_start = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(1)  # the attack under way first
    loud = echoes(device, leg, pane, "a")
    stop.set()
    for t in threads:
        t.join()
    attack_time = time.monotonic() - t_start
except (RuntimeError, TimeoutError, OSError, AssertionError, KeyError) as e:
    print(f"bench-strangers: could not run: {e}")
    sys.exit(0)
finally:
    owner.close()

q = statistics.median(quiet) * 1000
a = statistics.median(loud) * 1000
if float("inf") in loud:
    print(f"a joined device's echo on the direct listener, {PAIRS} pairs: unattacked {q:.1f} ms; "
          f"with strangers' first frames ({sent[0] / attack_time:.0f}/s from {THREADS} threads) "
          f"an echo took over {TOO_SLOW} s ({len(loud) - 1} came back before it)")
    sys.exit(0)
print(f"a joined device's echo on the direct listener, {PAIRS} pairs, median of {ECHOES}:")
print(f"  unattacked:                         {q:.1f} ms")
print(f"  strangers' first frames ({sent[0] / attack_time:.0f}/s from {THREADS} threads): {a:.1f} ms "
      f"(slowest {max(loud) * 1000:.0f} ms)")
print(f"  attacked / unattacked: {a / q:.2f}")
PYEOF
