#!/usr/bin/env bash
# Session throughput and memory beside tmux: how long one session takes to
# deliver 256 MiB of program output to one attached, acknowledging client,
# the daemon's RSS for 20 idle sessions holding 10,000 lines of 120 columns
# each (plain and coloured text, awake and spilled), and the time from ATTACH
# to the complete ATTACH_OK for one such session.
# Usage: bench-sessions.sh [build dir]; uses build/vornd when the build dir
# has none. Prints numbers only; it never fails on a slow machine.
set -euo pipefail
source "$(dirname "$0")/lib/bench-root.sh"

VORND="$vornd" ROOT="$root" python3 - <<'PYEOF'
import fcntl, json, os, pty, re, select, socket, struct, subprocess, termios, time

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
SPILL_AFTER = 20
# 10,000 lines of exactly 120 columns, as plain text and with a colour and a
# bold, italic or underline on every word (what a compiler or ls --color makes).
WORDS = (LINE + " ") * 2


def history_text(colored):
    out = []
    for i in range(1, LINES + 1):
        text = f"{i:06d} {WORDS}"[:120]
        if colored:
            styled = []
            for k, word in enumerate(text.split(" ")):
                sgr = ("1;", "4;", "", "3;")[k % 4] + f"38;5;{(i + k) % 230 + 17}"
                styled.append(f"\x1b[{sgr}m{word}\x1b[0m")
            text = " ".join(styled)
        out.append(text + "\n")
    return "".join(out)


HISTORY = {}
for kind in ("plain", "coloured"):
    with open(f"{ROOT}/{kind}.txt", "w") as f:
        f.write(history_text(kind == "coloured"))
    HISTORY[kind] = f"cat {ROOT}/{kind}.txt"


def frame(t, body=b""):
    if isinstance(body, dict):
        body = json.dumps(body).encode()
    payload = bytes([t]) + body
    return struct.pack(">I", len(payload)) + payload


class Conn:
    """A client that reads as a native one does: into one buffer kept for the
    connection, so that a frame of megabytes costs the reader no fresh memory
    each time (which would be the client's time, not the daemon's). `room`
    makes the buffer that large from the start."""

    def __init__(self, path, room=1 << 20):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.buf = bytearray(room)
        self.start = 0  # bytes before it were handed out by the last call
        self.have = 0
        self.send(112, {"proto": 1, "client": "bench", "platform": "linux", "client_id": "bench"})

    def send(self, t, body=b""):
        self.s.sendall(frame(t, body))

    def frames(self):
        """The frames now complete; their bodies are views, valid until the next call."""
        rest = self.have - self.start
        need = 4 + struct.unpack_from(">I", self.buf, self.start)[0] if rest >= 4 else rest + 1
        if need > len(self.buf):
            # A new buffer: views handed out may still hold the old one.
            bigger = bytearray(max(need, 2 * len(self.buf)))
            bigger[:rest] = self.buf[self.start:self.have]
            self.buf = bigger
        elif self.start:
            self.buf[:rest] = self.buf[self.start:self.have]
        self.start, self.have = 0, rest
        if self.have == len(self.buf):
            self.buf = self.buf + bytearray(len(self.buf))
        n = self.s.recv_into(memoryview(self.buf)[self.have:])
        if not n:
            raise EOFError
        self.have += n
        out = []
        view = memoryview(self.buf)
        while self.have - self.start >= 4:
            (size,) = struct.unpack_from(">I", self.buf, self.start)
            if self.have - self.start < 4 + size:
                break
            out.append((self.buf[self.start + 4], view[self.start + 5:self.start + 4 + size]))
            self.start += 4 + size
        return out

    def take(self, t):
        while True:
            for ft, body in self.frames():
                if ft == t:
                    return json.loads(bytes(body))

    def call(self, method):
        self.send(80, {"request_id": 99, "method": method})
        return self.take(81)["result"]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def vornd_env(root):
    return dict(env, HOME=f"{root}/home", XDG_RUNTIME_DIR=f"{root}/run", XDG_CONFIG_HOME=f"{root}/config")


def vornd_run(root=ROOT):
    e = vornd_env(root)
    subprocess.run([VORND, "run", "--detach"], env=e, check=True, cwd=e["HOME"])
    sock = f"{root}/run/vornd/vornd.sock"
    for _ in range(200):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    with open(f"{root}/home/.local/share/vorn/daemon/vornd.lock") as f:
        pid = json.load(f)["pid"]
    return sock, pid


def vornd_stop(pid):
    os.kill(pid, 15)
    for _ in range(100):
        if not os.path.exists(f"/proc/{pid}"):
            break
        time.sleep(0.05)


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


def wait_sessions(c, prefix, count, spilled=False, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        rows = [r for r in c.call("daemon.sessions") if r["name"].startswith(prefix)]
        if len(rows) == count and all(r["vt_backlog"] == 0 and r["history"] + r["spilled_rows"] >= LINES - 40
                                      and (not spilled or r["spilled"] and r["spilled_rows"] > 0) for r in rows):
            return True
        time.sleep(0.5)
    return False


def vornd_memory(kind):
    """RSS with no session, with the sessions idle and awake, after they spilled."""
    root = f"{ROOT}/{kind}"
    for d in ("home", "run", "config/vorn"):
        os.makedirs(f"{root}/{d}", mode=0o700, exist_ok=True)
    with open(f"{root}/config/vorn/vornd.toml", "w") as f:
        f.write(f"spill-after = {SPILL_AFTER}\n")
    sock, pid = vornd_run(root)
    c = Conn(sock)
    time.sleep(1)
    empty = rss_kib(pid)
    for i in range(SESSIONS):
        c.send(115, {"request_id": 10 + i, "name": f"m{i}", "cols": 120, "rows": 40,
                     "command": f"{HISTORY[kind]}; sleep 600"})
    wait_sessions(c, "m", SESSIONS)
    time.sleep(2)
    awake = rss_kib(pid)
    spilled = None
    if wait_sessions(c, "m", SESSIONS, spilled=True, timeout=SPILL_AFTER + 60):
        time.sleep(2)
        spilled = rss_kib(pid)
    vornd_stop(pid)
    return empty, awake, spilled


def attach_ms(c, name, count=5):
    """ATTACH sent to the complete ATTACH_OK read: best, median and first of `count`."""
    times = []
    for _ in range(count):
        c.send(6, {"pane_id": name})
        start = time.monotonic()
        body = None
        while body is None:
            body = next((b for t, b in c.frames() if t == 7), None)
        # The frame is complete on the socket; decoding it is the client's time.
        took = (time.monotonic() - start) * 1000
        ok = json.loads(bytes(body))
        c.send(8, {"pane_id": ok["pane_id"]})
        times.append(took)
        time.sleep(0.2)
    return min(times), sorted(times)[len(times) // 2], times[0], len(ok["snapshot"])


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


def tmux_memory(kind):
    tmux("new-session", "-d", "-s", "mem", "-x", "120", "-y", "40", "sleep 600")
    for i in range(SESSIONS):
        tmux("new-window", "-t", "mem", f"{HISTORY[kind]}; sleep 600")
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        sizes = tmux("list-windows", "-t", "mem", "-F", "#{history_size}").stdout.split()
        if sum(1 for s in sizes if int(s) >= LINES - 40) >= SESSIONS:
            break
        time.sleep(0.5)
    time.sleep(2)
    pid = int(tmux("display-message", "-p", "#{pid}").stdout.strip())
    rss = rss_kib(pid)
    tmux("kill-server", check=False)
    return rss


def tmux_attach_ms(kind):
    """A tmux client on a 120x40 terminal: attach until the newest line shows, best of five."""
    tmux("new-session", "-d", "-s", "att", "-x", "120", "-y", "40", f"{HISTORY[kind]}; sleep 600")
    marker = f"{LINES:06d}"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and marker not in tmux("capture-pane", "-p", "-t", "att").stdout:
        time.sleep(0.2)
    best = None
    for _ in range(5):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
        start = time.monotonic()
        client = subprocess.Popen(["tmux", "-S", f"{ROOT}/tmux.sock", "attach", "-t", "att"], env=env,
                                  stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        seen = b""
        while marker.encode() not in seen and time.monotonic() - start < 10:
            if select.select([master], [], [], 1)[0]:
                seen += os.read(master, 1 << 16)
        took = (time.monotonic() - start) * 1000
        client.kill()
        client.wait()
        os.close(master)
        os.close(slave)
        best = took if best is None else min(best, took)
        time.sleep(0.2)
    tmux("kill-server", check=False)
    return best


def ratio(a, b, target):
    return f"ratio vornd/tmux: {a / b:.2f} ({target})"


# The daemon must outlast the tmux runs between its own measurements.
os.makedirs(f"{ROOT}/config/vorn", exist_ok=True)
with open(f"{ROOT}/config/vorn/vornd.toml", "w") as f:
    f.write("exit-after = 3600\n")
sock, pid = vornd_run()
v_time = vornd_throughput(sock)
print(f"vornd: 256 MiB to one attached client in {v_time:.2f} s ({TOTAL / v_time / 1048576:.0f} MiB/s)")
try:
    t_time = tmux_throughput()
    print(f"tmux:  256 MiB in a pane with one attached client in {t_time:.2f} s ({TOTAL / t_time / 1048576:.0f} MiB/s)")
    print(f"ratio vornd/tmux: {v_time / t_time:.2f} (target: at most 1.00)")
except (FileNotFoundError, subprocess.CalledProcessError) as e:
    print(f"tmux: not measured ({e})")
for kind in ("plain", "coloured"):
    c = Conn(sock)
    c.send(115, {"request_id": 5, "name": f"a-{kind}", "cols": 120, "rows": 40,
                 "command": f"{HISTORY[kind]}; sleep 600"})
    wait_sessions(c, f"a-{kind}", 1)
    # Idle long enough for the memory it last used to be cold again. The
    # client's buffer is ready for the frame: on a virtual machine a fresh
    # 6 MB buffer costs a Python reader some 20 ms of page faults, which are
    # its own; a fresh client's first attach is shown beside.
    time.sleep(3)
    v_ms, v_median, v_first, size = attach_ms(Conn(sock, room=8 << 20), f"a-{kind}")
    time.sleep(3)
    fresh, _, _, _ = attach_ms(Conn(sock), f"a-{kind}", count=1)
    print(f"vornd: ATTACH to complete ATTACH_OK, {LINES} lines of {kind} text: {v_ms:.1f} ms "
          f"(median {v_median:.1f}, first after 3 s idle {v_first:.1f}; a client with a fresh buffer {fresh:.1f}; "
          f"{size / 1048576:.2f} MiB of base64; target: under 30 ms)")
    try:
        t_ms = tmux_attach_ms(kind)
        print(f"tmux:  attach until the newest line shows, {kind} text: {t_ms:.1f} ms")
        print(ratio(v_ms, t_ms, "for reference"))
    except (FileNotFoundError, subprocess.CalledProcessError, OSError) as e:
        print(f"tmux: attach not measured ({e})")
vornd_stop(pid)

for kind in ("plain", "coloured"):
    empty, awake, spilled = vornd_memory(kind)
    print(f"vornd RSS, {SESSIONS} idle sessions x {LINES} lines x 120 columns, {kind}: {awake / 1024:.1f} MiB "
          f"(no session: {empty / 1024:.1f} MiB)")
    try:
        t_mem = tmux_memory(kind)
        print(f"tmux  RSS, {SESSIONS} panes x {LINES} lines x 120 columns, {kind}: {t_mem / 1024:.1f} MiB")
        print(ratio(awake, t_mem, "target: at most 1.00"))
    except (FileNotFoundError, subprocess.CalledProcessError, ValueError) as e:
        print(f"tmux: memory not measured ({e})")
    per_awake = (awake - empty) / SESSIONS / 1024
    if spilled is None:
        print(f"vornd: {kind} sessions did not spill within {SPILL_AFTER + 60} s")
        continue
    per_spilled = (spilled - empty) / SESSIONS / 1024
    print(f"vornd: one {kind} session costs {per_awake:.2f} MiB awake, {per_spilled:.2f} MiB spilled "
          f"(target: at most 1 MiB spilled)")
PYEOF
