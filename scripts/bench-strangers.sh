#!/usr/bin/env bash
# A joined device's echo latency on the direct listener (loopback) while
# strangers keep opening connections and sending a first frame that
# verifies against no pair, beside the same latency unattacked, in the same
# run and daemon with several pairs. Usage: bench-strangers.sh [build dir].
# Bounded in time; prints numbers only and never fails on a slow machine.
set -euo pipefail
source "$(dirname "$0")/lib/bench-root.sh"
source "$(dirname "$0")/lib/bench-device.sh"

/usr/bin/python3 - <<'PYEOF'
import statistics, sys, threading, time

from hosted_bench import DATA, Owner, start_hosting, vornd  # noqa: E402
from device import TestDevice  # noqa: E402
from test_hostile_peers import ws_frame, ws_open  # noqa: E402

PAIRS = 100
ECHOES = 30
THREADS = 16
ATTACK_SECONDS = 30  # the attack ends by then even if the echoes have not
TOO_SLOW = 20  # an echo not back by then ends the series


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
    def seed_more():
        for i in range(PAIRS - 1):
            other = TestDevice(owner)
            other.seed(DATA, pair_id=f"p-bench-{i}", name=f"Other {i}")
            other.stop()
        stranger.seed(DATA, paired=False, account=False)

    stranger = TestDevice(owner)
    device, client, port = start_hosting(owner, "bench-strangers", seed_more)
    vornd("new", "echo", "--command", "cat")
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
