#!/usr/bin/env bash
# Interactive use under load, each figure beside tmux and a bare pty measured
# in the same run: Ctrl-C to the next prompt for a terminal read at 100 KB/s
# while `yes` floods; keystroke echo latency, idle and beside a flooding
# session; 256 MiB through a session to one attached client on a terminal.
# Usage: bench-interactive.sh [build dir]; uses build/vornd when the build
# dir has none. Prints numbers only; it never fails on a slow machine.
set -euo pipefail
source "$(dirname "$0")/lib/bench-root.sh"
if ! command -v tmux >/dev/null; then
  echo "bench-interactive: tmux is not installed; skipped"
  exit 0
fi

VORND="$vornd" ROOT="$root" python3 - <<'PYEOF'
import fcntl, os, random, select, signal, statistics, struct, subprocess, termios, time

ROOT = os.environ["ROOT"]
VORND = os.environ["VORND"]
env = dict(os.environ, HOME=f"{ROOT}/home", XDG_RUNTIME_DIR=f"{ROOT}/run",
           XDG_CONFIG_HOME=f"{ROOT}/config", SHELL="/bin/sh", TERM="xterm-256color")
env.pop("TMUX", None)
env.pop("VORN_SESSION_ID", None)
COLS, ROWS = 100, 30
SLOW_RATE = 100 * 1000  # bytes per second
RUNS = 5
ECHO_SAMPLES = 500
# Echo and throughput runs are split into rounds that go bare, tmux, vornd in
# turn, so a change in the machine's load falls on every kind alike.
ECHO_ROUNDS = 5
THROUGHPUT_RUNS = 3
TOTAL = 256 * 1024 * 1024
LINE = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ"
PROMPT = b"@@RDY@@"
SHELL_CMD = "env PS1='@@RDY@@ ' /bin/sh -i"
ECHO_CMD = "stty -icanon echo; exec cat >/dev/null"
TMUX_CONF = f"{ROOT}/tmux.conf"
with open(TMUX_CONF, "w") as f:
    f.write("set -g status off\n")


def tmux(*args, check=True):
    return subprocess.run(["tmux", "-S", f"{ROOT}/tmux.sock", "-f", TMUX_CONF, *args], env=env, check=check,
                          capture_output=True, text=True)


def vornd(*args):
    return subprocess.run([VORND, *args], env=env, check=True, capture_output=True, text=True, cwd=env["HOME"])


def spawn(argv):
    """argv on a new pseudo-terminal of COLS x ROWS; returns the process and the master."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
    p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=env["HOME"],
                         start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    os.set_blocking(master, False)
    return p, master


def stop(p, master):
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    os.close(master)


class Reader:
    """Reads a master at `rate` bytes per second (None: as fast as it can)."""

    def __init__(self, fd, rate=None):
        self.fd, self.rate = fd, rate
        self.tokens, self.last = 0.0, time.monotonic()
        self.window = b""

    def step(self, timeout):
        want = 65536
        if self.rate:
            now = time.monotonic()
            self.tokens = min(self.tokens + (now - self.last) * self.rate, self.rate * 0.02)
            self.last = now
            if self.tokens < 512:
                time.sleep(min(timeout, (512 - self.tokens) / self.rate))
                return b""
            want = int(self.tokens)
        r, _, _ = select.select([self.fd], [], [], timeout)
        if not r:
            return b""
        try:
            data = os.read(self.fd, want)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError:
            raise EOFError
        if not data:
            raise EOFError
        if self.rate:
            self.tokens -= len(data)
        return data

    def until(self, marker, timeout):
        """Reads until `marker` shows up in what was read since the last reset."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = self.step(0.05)
            if data:
                joined = self.window + data
                if marker in joined:
                    self.window = b""
                    return time.monotonic()
                self.window = joined[-len(marker):]
        raise TimeoutError(f"{marker!r} not seen in {timeout} s")

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.step(0.02)
        self.window = b""


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


# ---- Ctrl-C to the next prompt under a 100 KB/s reader ----------------------

def ctrl_c_once(argv):
    p, m = spawn(argv)
    try:
        r = Reader(m, SLOW_RATE)
        r.until(PROMPT, 20)
        os.write(m, b"yes\r")
        r.pump(2.0)
        t0 = time.monotonic()
        os.write(m, b"\x03")
        return r.until(PROMPT, 60) - t0
    finally:
        stop(p, m)


def ctrl_c_bare(i):
    return ctrl_c_once(["/bin/sh", "-c", SHELL_CMD])


def ctrl_c_tmux(i):
    tmux("new-session", "-d", "-s", f"c{i}", "-x", str(COLS), "-y", str(ROWS), SHELL_CMD)
    try:
        return ctrl_c_once(["tmux", "-S", f"{ROOT}/tmux.sock", "attach", "-t", f"c{i}"])
    finally:
        tmux("kill-session", "-t", f"c{i}", check=False)


def ctrl_c_vornd(i):
    vornd("new", f"c{i}", "--cols", str(COLS), "--rows", str(ROWS), "--command", SHELL_CMD)
    try:
        return ctrl_c_once([VORND, "attach", f"c{i}"])
    finally:
        subprocess.run([VORND, "kill", f"c{i}"], env=env, capture_output=True)


# ---- Keystroke echo ---------------------------------------------------------

def echo_samples(argv, count):
    p, m = spawn(argv)
    try:
        r = Reader(m)
        deadline = time.monotonic() + 20
        while True:  # until the program echoes, then a little longer for stty
            os.write(m, b"z")
            try:
                r.until(b"z", 0.5)
                break
            except TimeoutError:
                if time.monotonic() > deadline:
                    raise
        r.pump(0.5)
        lat = []
        for i in range(count):
            ch = bytes([ord("a") + i % 26])
            t = time.perf_counter()
            os.write(m, ch)
            r.until(ch, 10)
            lat.append(time.perf_counter() - t)
            time.sleep(0.002 + random.random() * 0.002)
        return lat
    finally:
        stop(p, m)


def with_flood(kind, fn):
    """Runs fn while a neighbouring session of the same kind floods with yes."""
    if kind == "bare":
        flood = subprocess.Popen(["script", "-qfc", "yes", "/dev/null"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    elif kind == "tmux":
        tmux("new-session", "-d", "-s", "flood", "-x", str(COLS), "-y", str(ROWS), "yes")
    else:
        vornd("new", "flood", "--cols", str(COLS), "--rows", str(ROWS), "--command", "yes")
    time.sleep(1.0)
    try:
        return fn()
    finally:
        if kind == "bare":
            flood.kill()
            flood.wait()
        elif kind == "tmux":
            tmux("kill-session", "-t", "flood", check=False)
        else:
            subprocess.run([VORND, "kill", "flood"], env=env, capture_output=True)
        time.sleep(0.5)


def echo_run(kind, count):
    if kind == "bare":
        return echo_samples(["/bin/sh", "-c", ECHO_CMD], count)
    if kind == "tmux":
        tmux("new-session", "-d", "-s", "echo", "-x", str(COLS), "-y", str(ROWS), ECHO_CMD)
        try:
            return echo_samples(["tmux", "-S", f"{ROOT}/tmux.sock", "attach", "-t", "echo"], count)
        finally:
            tmux("kill-session", "-t", "echo", check=False)
    vornd("new", "echo", "--cols", str(COLS), "--rows", str(ROWS), "--command", ECHO_CMD)
    try:
        return echo_samples([VORND, "attach", "echo"], count)
    finally:
        subprocess.run([VORND, "kill", "echo"], env=env, capture_output=True)


# ---- Throughput to one attached terminal ------------------------------------

def producer(go):
    return (f"printf '@@WAIT@@'; while [ ! -e {go} ]; do sleep 0.02; done; printf '@@GO@@'; "
            f"yes '{LINE}' | head -c {TOTAL}; printf '@@END@@'; sleep 600")


def timed_stream(argv, go):
    p, m = spawn(argv)
    try:
        r = Reader(m)
        r.until(b"@@WAIT@@", 20)
        open(go, "w").close()
        t0 = r.until(b"@@GO@@", 20)
        return r.until(b"@@END@@", 600) - t0
    finally:
        stop(p, m)


def throughput(kind, run):
    go = f"{ROOT}/go-{kind}-{run}"
    if kind == "bare":
        return timed_stream(["/bin/sh", "-c", producer(go)], go)
    if kind == "tmux":
        tmux("new-session", "-d", "-s", "tp", "-x", str(COLS), "-y", str(ROWS), producer(go))
        try:
            return timed_stream(["tmux", "-S", f"{ROOT}/tmux.sock", "attach", "-t", "tp"], go)
        finally:
            tmux("kill-session", "-t", "tp", check=False)
    vornd("new", "tp", "--cols", str(COLS), "--rows", str(ROWS), "--command", producer(go))
    try:
        return timed_stream([VORND, "attach", "tp"], go)
    finally:
        subprocess.run([VORND, "kill", "tp"], env=env, capture_output=True)


# ---- The run ----------------------------------------------------------------

def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


print(f"load average at the start: {load_average()}")
subprocess.run([VORND, "run", "--detach"], env=env, check=True, cwd=env["HOME"])
tmux("new-session", "-d", "-s", "keep", "sleep 3600")  # one server for the whole run
KINDS = ("bare", "tmux", "vornd")
RUNNERS = {"bare": ctrl_c_bare, "tmux": ctrl_c_tmux, "vornd": ctrl_c_vornd}

print(f"Ctrl-C to the next prompt, terminal read at {SLOW_RATE // 1000} KB/s while yes floods ({RUNS} runs):")
ctrl = {k: [] for k in KINDS}
for i in range(RUNS):
    for k in KINDS:  # paired runs, interleaved
        ctrl[k].append(RUNNERS[k](i))
for k in KINDS:
    v = ctrl[k]
    print(f"  {k:5}: median {statistics.median(v):.3f} s, max {max(v):.3f} s  "
          f"({', '.join(f'{x:.2f}' for x in v)})")
print(f"  ratio vornd/tmux median: {statistics.median(ctrl['vornd']) / statistics.median(ctrl['tmux']):.2f}; "
      f"vornd/bare: {statistics.median(ctrl['vornd']) / statistics.median(ctrl['bare']):.2f} "
      f"(target: vornd median at most 2x tmux's, max under 0.5 s)")

for label, flooding in (("idle", False), ("beside a flooding session", True)):
    lat = {k: [] for k in KINDS}
    for _ in range(ECHO_ROUNDS):
        for k in KINDS:
            run = lambda: echo_run(k, ECHO_SAMPLES // ECHO_ROUNDS)
            lat[k] += with_flood(k, run) if flooding else run()
    print(f"Keystroke echo latency, {label} ({ECHO_SAMPLES} keys in {ECHO_ROUNDS} interleaved rounds):")
    for k in KINDS:
        print(f"  {k:5}: p50 {pct(lat[k], 50) * 1e6:.0f} us, p99 {pct(lat[k], 99) * 1e6:.0f} us")
    added = {k: (pct(lat[k], 50) - pct(lat["bare"], 50), pct(lat[k], 99) - pct(lat["bare"], 99))
             for k in ("tmux", "vornd")}
    for k in ("tmux", "vornd"):
        print(f"  added over bare, {k:5}: p50 {added[k][0] * 1e6:.0f} us, p99 {added[k][1] * 1e6:.0f} us")
    ratio = added["vornd"][1] / added["tmux"][1] if added["tmux"][1] > 0 else float("inf")
    print(f"  ratio vornd/tmux added p99: {ratio:.2f} (target: at most 1.00)")

print(f"{TOTAL >> 20} MiB of program output to one attached terminal (median of {THROUGHPUT_RUNS} interleaved runs):")
runs = {k: [] for k in KINDS}
for i in range(THROUGHPUT_RUNS):
    for k in KINDS:
        runs[k].append(throughput(k, i))
tp = {k: statistics.median(v) for k, v in runs.items()}
for k in KINDS:
    print(f"  {k:5}: {tp[k]:.2f} s ({TOTAL / tp[k] / 1048576:.0f} MiB/s)  ({', '.join(f'{x:.2f}' for x in runs[k])})")
print(f"  ratio vornd/bare throughput: {tp['bare'] / tp['vornd']:.2f} (target: at least 0.95); "
      f"vornd/tmux: {tp['tmux'] / tp['vornd']:.2f}")
print(f"load average at the end: {load_average()}")
PYEOF
