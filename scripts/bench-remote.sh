#!/usr/bin/env bash
# Program output to one paired remote device over a direct connection on
# loopback (the test device, acknowledging as a device does: every 64 KiB or
# 500 ms), with the bytes it received and the resyncs, beside the same
# output to one local attached client (`vornd attach` on a terminal), in the
# same run and daemon. The relay double stands in for the relay; port mapping
# stays off. Usage: bench-remote.sh [build dir]. Prints numbers only; it never
# fails on a slow machine.
set -euo pipefail
source "$(dirname "$0")/lib/bench-root.sh"
source "$(dirname "$0")/lib/bench-device.sh"

/usr/bin/python3 - <<'PYEOF'
import fcntl, os, select, signal, statistics, struct, subprocess, sys, termios, time

from hosted_bench import ROOT, VORND, Owner, env, start_hosting, vornd  # noqa: E402

COLS, ROWS = 100, 30
RUNS = 5
TOTAL = 64 * 1024 * 1024
LINE = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def producer(go):
    return (f"printf '@@WAIT@@'; while [ ! -e {go} ]; do sleep 0.02; done; printf '@@GO@@'; "
            f"yes '{LINE}' | head -c {TOTAL}; printf '@@END@@'; sleep 600")


def local_run(name):
    """`vornd attach` on a terminal, read as fast as it can."""
    go = f"{ROOT}/go-{name}"
    vornd("new", name, "--cols", str(COLS), "--rows", str(ROWS), "--command", producer(go))
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
    p = subprocess.Popen([VORND, "attach", name], stdin=slave, stdout=slave, stderr=slave, env=env,
                         cwd=env["HOME"], start_new_session=True,
                         preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    window = b""

    def until(marker, timeout):
        nonlocal window
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not select.select([master], [], [], 0.05)[0]:
                continue
            joined = window + os.read(master, 65536)
            if marker in joined:
                window = b""
                return time.monotonic()
            window = joined[-len(marker):]
        raise TimeoutError(f"{marker!r} not seen in {timeout} s")

    try:
        until(b"@@WAIT@@", 20)
        open(go, "w").close()
        t0 = until(b"@@GO@@", 20)
        return until(b"@@END@@", 600) - t0
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait()
        os.close(master)
        subprocess.run([VORND, "kill", name], env=env, capture_output=True)


def remote_run(name, device, port):
    """The paired device on the direct listener: attach, then take OUTPUT and
    acknowledge it as it comes."""
    go = f"{ROOT}/go-{name}"
    vornd("new", name, "--cols", str(COLS), "--rows", str(ROWS), "--command", producer(go))
    try:
        leg = device.ok("direct", port=port)["leg"]
        joined = device.event("JOIN_OK", leg)["event"]["body"]
        panes = [p["pane_id"] for p in joined["panes"]]
        if len(panes) != 1:
            raise RuntimeError(f"expected the one session, the device sees {panes}")
        device.ok("attach", leg=leg, pane_id=panes[0])
        device.ok("drain", leg=leg, pane_id=panes[0], until="@@WAIT@@", timeout=20)
        open(go, "w").close()
        r = device.ok("drain", leg=leg, pane_id=panes[0], start="@@GO@@", until="@@END@@", timeout=600)
        device.ok("close", leg=leg)
        return r["seconds"], r["bytes"], r["resyncs"]
    finally:
        subprocess.run([VORND, "kill", name], env=env, capture_output=True)


owner = Owner()
try:
    device, client, port = start_hosting(owner, "bench-remote")
    local, remote = [], []
    for i in range(RUNS):
        local.append(local_run(f"local{i}"))
        remote.append(remote_run(f"remote{i}", device, port))
except (RuntimeError, TimeoutError, OSError, AssertionError) as e:
    print(f"bench-remote: could not run: {e}")
    sys.exit(0)
finally:
    owner.close()

mib = TOTAL / 1048576
lt = statistics.median(local)
rt = statistics.median(r[0] for r in remote)
print(f"{mib:.0f} MiB of program output, median of {RUNS} runs, one daemon:")
print(f"  local attached client (vornd attach): {lt:.2f} s ({mib / lt:.0f} MiB/s)")
print(f"  remote device, direct on loopback:    {rt:.2f} s ({mib / rt:.0f} MiB/s)")
# The terminal adds a carriage return to every line; the frame that brings
# the start marker is not counted, so "every byte" allows for one frame.
expected = TOTAL + TOTAL // (len(LINE) + 1)
for i, (seconds, got, resyncs) in enumerate(remote):
    print(f"    run {i + 1}: {seconds:.2f} s, received {got / 1048576:.1f} of {expected / 1048576:.1f} MiB as OUTPUT "
          f"({got / 1048576 / seconds:.0f} MiB/s), {resyncs} resync(s)")
whole = sum(1 for _, got, resyncs in remote if resyncs == 0 and got >= expected - 65536)
print(f"  every byte without a resync in {whole} of {RUNS} runs; resyncs in all: {sum(r[2] for r in remote)}")
print(f"  remote / local throughput: {lt / rt:.2f}")
PYEOF
