#!/usr/bin/env bash
# Session throughput and memory beside tmux: how long one session takes to
# deliver 256 MiB of program output to one attached, acknowledging client,
# and the daemon's RSS for 20 sessions holding 10,000 lines of history each.
# Usage: bench-sessions.sh [build dir]; uses build/vornd when the build dir
# has none. Prints numbers only; it never fails on a slow machine.
set -euo pipefail
source "$(dirname "$0")/lib/bench-root.sh"

VORND="$vornd" ROOT="$root" python3 - <<'PYEOF'
import json, os, re, socket, struct, subprocess, time

ROOT = os.environ["ROOT"]
VORND = os.environ["VORND"]
TOTAL = 256 * 1024 * 1024
SESSIONS = 20
LINES = 10000
env = dict(os.environ, HOME=f"{ROOT}/home", XDG_RUNTIME_DIR=f"{ROOT}/run",
           XDG_CONFIG_HOME=f"{ROOT}/config", SHELL="/bin/sh", TERM="xterm-256color")
# A line of ordinary width, repeated: the stream a build log or a cat makes.
LINE = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ"
PRODUCER = f"yes '{LINE}' | head -c {TOTAL}"
HISTORY = f"seq -f '%06g {LINE}' 1 {LINES}"


def frame(t, body=b""):
    if isinstance(body, dict):
        body = json.dumps(body).encode()
    payload = bytes([t]) + body
    return struct.pack(">I", len(payload)) + payload


class Conn:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = bytearray()
        self.send(112, {"proto": 1, "client": "bench", "platform": "linux", "client_id": "bench"})

    def send(self, t, body=b""):
        self.s.sendall(frame(t, body))

    def frames(self):
        chunk = self.s.recv(1 << 20)
        if not chunk:
            raise EOFError
        self.buf += chunk
        out = []
        while len(self.buf) >= 4:
            (n,) = struct.unpack_from(">I", self.buf)
            if len(self.buf) < 4 + n:
                break
            out.append((self.buf[4], bytes(self.buf[5:4 + n])))
            del self.buf[:4 + n]
        return out

    def take(self, t):
        while True:
            for ft, body in self.frames():
                if ft == t:
                    return json.loads(body)

    def call(self, method):
        self.send(80, {"request_id": 99, "method": method})
        return self.take(81)["result"]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def vornd_run():
    subprocess.run([VORND, "run", "--detach"], env=env, check=True, cwd=env["HOME"])
    sock = f"{ROOT}/run/vornd/vornd.sock"
    for _ in range(200):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    with open(f"{ROOT}/home/.local/share/vorn/daemon/vornd.lock") as f:
        pid = json.load(f)["pid"]
    return sock, pid


def vornd_throughput(sock):
    c = Conn(sock)
    # The program waits for the attachment, so the clock measures delivery.
    c.send(115, {"request_id": 1, "name": "bench", "cols": 120, "rows": 40,
                 "command": f"sleep 1; {PRODUCER}; sleep 600"})
    pane = c.take(10)["pane_id"]
    c.send(6, {"pane_id": pane, "from": 0})
    c.take(7)
    start = time.monotonic()
    got = 0
    acked = 0
    first = None
    while got < TOTAL:
        for t, body in c.frames():
            if t == 16:
                if first is None:
                    first = time.monotonic()
                got += len(body) - 4
        # A normal client acknowledges what it has shown, in steps.
        if got - acked >= 256 * 1024:
            c.send(21, {"pane_id": pane, "received": got, "epoch": 0})
            acked = got
    end = time.monotonic()
    c.send(116, {"pane_id": pane})
    return end - (first or start)


def vornd_memory(sock, pid):
    c = Conn(sock)
    for i in range(SESSIONS):
        c.send(115, {"request_id": 10 + i, "name": f"m{i}", "cols": 120, "rows": 40,
                     "command": f"{HISTORY}; sleep 600"})
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        rows = [r for r in c.call("daemon.sessions") if r["name"].startswith("m")]
        if len(rows) == SESSIONS and all(r["history"] >= LINES - 40 and r["vt_backlog"] == 0 for r in rows):
            break
        time.sleep(0.5)
    time.sleep(1)
    return rss_kib(pid)


TMUX_CONF = f"{ROOT}/tmux.conf"
with open(TMUX_CONF, "w") as f:
    f.write(f"set -g history-limit {LINES}\n")


def tmux(*args, check=True):
    return subprocess.run(["tmux", "-S", f"{ROOT}/tmux.sock", "-f", TMUX_CONF, *args], env=env, check=check,
                          capture_output=True, text=True)


def tmux_throughput():
    tmux("new-session", "-d", "-s", "bench", "-x", "120", "-y", "40",
         f"sleep 2; tmux -S {ROOT}/tmux.sock wait-for -S go-start; {PRODUCER}; "
         f"tmux -S {ROOT}/tmux.sock wait-for -S go-done; sleep 600")
    # One attached client on a pseudo-terminal of its own, drawing into /dev/null.
    client = subprocess.Popen(["script", "-qfc", f"tmux -S {ROOT}/tmux.sock attach -t bench", "/dev/null"],
                              env=dict(env, COLUMNS="120", LINES="40"), stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tmux("wait-for", "go-start")
    start = time.monotonic()
    tmux("wait-for", "go-done")
    end = time.monotonic()
    client.kill()
    client.wait()
    tmux("kill-session", "-t", "bench", check=False)
    return end - start


def tmux_memory():
    tmux("new-session", "-d", "-s", "mem", "-x", "120", "-y", "40", "sleep 600")
    for i in range(SESSIONS):
        tmux("new-window", "-t", "mem", f"{HISTORY}; sleep 600")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        sizes = tmux("list-windows", "-t", "mem", "-F", "#{history_size}").stdout.split()
        if sum(1 for s in sizes if int(s) >= LINES - 40) >= SESSIONS:
            break
        time.sleep(0.5)
    time.sleep(1)
    pid = int(tmux("display-message", "-p", "#{pid}").stdout.strip())
    return rss_kib(pid)


sock, pid = vornd_run()
v_time = vornd_throughput(sock)
print(f"vornd: 256 MiB to one attached client in {v_time:.2f} s ({TOTAL / v_time / 1048576:.0f} MiB/s)")
try:
    t_time = tmux_throughput()
    print(f"tmux:  256 MiB in a pane with one attached client in {t_time:.2f} s ({TOTAL / t_time / 1048576:.0f} MiB/s)")
    print(f"ratio vornd/tmux: {v_time / t_time:.2f} (target: at most 1.00)")
except (FileNotFoundError, subprocess.CalledProcessError) as e:
    print(f"tmux: not measured ({e})")
v_mem = vornd_memory(sock, pid)
print(f"vornd RSS with {SESSIONS} sessions of {LINES} history lines: {v_mem / 1024:.1f} MiB")
try:
    t_mem = tmux_memory()
    print(f"tmux  RSS with {SESSIONS} panes of {LINES} history lines:    {t_mem / 1024:.1f} MiB")
except (FileNotFoundError, subprocess.CalledProcessError, ValueError) as e:
    print(f"tmux: memory not measured ({e})")
PYEOF
