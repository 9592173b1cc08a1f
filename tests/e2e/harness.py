"""Shared fixture of the end-to-end tests: a private home for one test, the
real vornd binary run inside it, and cleanup of every daemon it started."""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

VORND = os.environ.get("VORND_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "vornd")


class VorndEnv:
    """HOME, XDG_RUNTIME_DIR and XDG_CONFIG_HOME under one temporary folder."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vornd-e2e-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        self.config = os.path.join(self.root, "config")
        for d in (self.home, self.runtime, self.config):
            os.makedirs(d, mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": self.config,
            "USER": os.environ.get("USER", "root"),
            "SHELL": "/bin/sh",
            "TERM": "xterm-256color",
            "LANG": "C.UTF-8",
            # No test may ask a router for a port (PCP, NAT-PMP, SSDP).
            "VORND_NO_PORT_MAPPING": "1",
        }
        # The sanitizer pass's options (report files) reach every daemon.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    @property
    def data_dir(self):
        return os.path.join(self.home, ".local", "share", "vorn", "daemon")

    @property
    def socket_path(self):
        return os.path.join(self.runtime, "vornd", "vornd.sock")

    @property
    def lock_path(self):
        return os.path.join(self.data_dir, "vornd.lock")

    @property
    def log_path(self):
        return os.path.join(self.data_dir, "vornd.log")

    def audit_log(self):
        """The audit log's text; empty while there is none."""
        return read_text(self.log_path)

    def write_config(self, text):
        path = os.path.join(self.config, "vorn", "vornd.toml")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run(self, *args, input=None, timeout=30, env=None, argv0=None, binary=None):
        """Runs vornd (or `binary`) with `args`; argv0 overrides argv[0]."""
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        exe = binary or VORND
        return subprocess.run([argv0 or exe, *args], executable=exe, input=input,
                              capture_output=True, timeout=timeout, env=full_env,
                              cwd=self.home)

    def popen(self, *args, env=None, **kw):
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.Popen([VORND, *args], env=full_env, cwd=self.home, **kw)

    def lock_record(self):
        try:
            with open(self.lock_path) as f:
                text = f.read().strip()
            return json.loads(text) if text else None
        except (OSError, ValueError):
            return None

    def daemon_pids(self):
        """Pids of live processes whose environment carries this test's HOME."""
        pids = []
        needle = ("HOME=" + self.home).encode() + b"\0"
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if needle in f.read() + b"\0":
                        pids.append(int(entry))
            except OSError:
                pass
        return pids

    def wait_for(self, predicate, timeout=10.0, interval=0.05):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(interval)
        return predicate()

    def stop(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = [p for p in self.daemon_pids() if p != os.getpid()]
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            self.wait_for(lambda: not [p for p in self.daemon_pids() if p != os.getpid()],
                          timeout=5)
        shutil.rmtree(self.root, ignore_errors=True)


class VorndTestCase(unittest.TestCase):
    """Gives each test its own VorndEnv as self.v and stops what it started."""

    def setUp(self):
        self.v = VorndEnv()
        self.addCleanup(self.v.stop)

    def log(self):
        return self.v.audit_log()

    def wait_log(self, text, timeout=15.0):
        self.assertTrue(self.v.wait_for(lambda: text in self.log(), timeout=timeout),
                        f"{text!r} not in log:\n{self.log()}")


def frame(type_code, body=b""):
    """One session-protocol frame: big-endian length, type byte, body."""
    if isinstance(body, (dict, list)):
        body = json.dumps(body, separators=(",", ":")).encode()
    payload = bytes([type_code]) + body
    return struct.pack(">I", len(payload)) + payload


def read_frame(sock, timeout=10.0):
    """Reads one frame; returns (type, body bytes), or None at end of stream."""
    sock.settimeout(timeout)
    header = _read_exact(sock, 4)
    if header is None:
        return None
    (length,) = struct.unpack(">I", header)
    payload = _read_exact(sock, length)
    if payload is None or not payload:
        return None
    return payload[0], payload[1:]


def _read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def connect(path, timeout=10.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    return s


# Session-protocol type codes the tests speak.
PANE_LIST, ATTACH, ATTACH_OK, DETACH, PANE_OPENED = 5, 6, 7, 8, 10
OUTPUT, INPUT, RESIZE, RESYNC, RESYNC_REQUEST, ACK = 16, 17, 18, 19, 20, 21
INPUT_SEQ, INPUT_ACK, PANE_STATE = 24, 25, 32
HOST_CALL, HOST_REPLY = 80, 81
D_HELLO, D_WELCOME, D_ERROR = 112, 113, 114
SESSION_NEW, SESSION_KILL, SESSION_EXIT = 115, 116, 117
BYTE_TYPES = (OUTPUT, INPUT, INPUT_SEQ)


# ---- A scripted stand-in for the daemon, for the front-end tests ----------



def serve_connections(sock, handle):
    """Accepts on `sock` until it is closed; each connection runs `handle(conn)`
    on a thread of its own."""
    while True:
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def read_text(path):
    """A file's text, or "" while it is not there."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def process_gone(pid):
    """True once `pid` has exited (a zombie counts) or no longer exists."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1].startswith("Z")
    except OSError:
        return True


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def welcome_body():
    return {"proto": 1, "version": "0.6.0", "hostname": "h", "os": "linux",
            "arch": "x86_64", "user": "u", "caps": []}


def pane_info(pane_id, title):
    return {"pane_id": pane_id, "tab_index": 0, "tab_title": title, "title": "",
            "cols": 80, "rows": 24, "shareable": False}


def output_frame(pane, data):
    return frame(OUTPUT, struct.pack(">I", pane) + data)


class FakeDaemon:
    """Listens on the daemon's socket path of `env` and runs `script(conn,
    fake)` for each connection after answering D_HELLO with D_WELCOME and a
    PANE_LIST of `panes`. Frames the clients sent are kept in `received`."""

    def __init__(self, env, script, panes=(), path=None):
        self.panes = list(panes)
        self.script = script
        self.received = []
        self.hellos = []
        self.errors = []
        self.path = path or env.socket_path
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(8)
        self.thread = threading.Thread(target=serve_connections, args=(self.sock, self._one), daemon=True)
        self.thread.start()

    def _one(self, conn):
        try:
            got = read_frame(conn, timeout=30)
            if got is None or got[0] != D_HELLO:
                return
            self.hellos.append(json.loads(got[1]))
            conn.sendall(frame(D_WELCOME, welcome_body()) +
                         frame(PANE_LIST, {"panes": self.panes}))
            self.script(conn, self)
        except Exception as e:  # reported by the test through fake.errors
            self.errors.append(repr(e))
        finally:
            conn.close()

    def next(self, conn, timeout=30):
        """The next frame from the client as (type, body); JSON bodies decoded."""
        got = read_frame(conn, timeout)
        if got is None:
            return None
        t, body = got
        if t not in (OUTPUT, INPUT_SEQ):
            body = json.loads(body) if body else None
        self.received.append((t, body))
        return t, body

    def close(self):
        # The accept thread is woken and gone before the descriptor is freed:
        # a thread still on its way into accept() would otherwise accept on
        # whatever socket takes the number next, another test's stand-in.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.sock.close()


# ---- A client of the real daemon ---------------------------------------------

class SessionClient:
    """One greeted connection that keeps every frame it has read."""

    def __init__(self, case, client_id):
        self.case = case
        self.sock = connect(case.v.socket_path)
        case.addCleanup(self.sock.close)
        self.frames = []  # (type, decoded body) not yet taken
        self.output = {}  # pane number -> bytes received
        self.send(D_HELLO, {"proto": 1, "client": "e2e", "platform": "linux", "client_id": client_id})
        self.take(D_WELCOME)
        self.panes = self.take(PANE_LIST)["panes"]
        self.next_request = 1

    def send(self, t, body=b""):
        self.sock.sendall(frame(t, body))

    def _read_one(self, timeout):
        got = read_frame(self.sock, timeout)
        if got is None:
            raise EOFError("the daemon closed the connection")
        t, body = got
        if t == OUTPUT:
            (pane,) = struct.unpack(">I", body[:4])
            self.output[pane] = self.output.get(pane, b"") + body[4:]
            return t, (pane, body[4:])
        return t, (json.loads(body) if body else None)

    def take(self, t, match=None, timeout=15.0):
        """The first frame of type `t` (and matching `match`), reading on."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (ft, body) in enumerate(self.frames):
                if ft == t and (match is None or match(body)):
                    del self.frames[i]
                    return body
            left = deadline - time.monotonic()
            if left <= 0:
                self.case.fail(f"no frame of type {t}; have {[f[0] for f in self.frames]}")
            try:
                ft, body = self._read_one(left)
            except (TimeoutError, OSError) as e:
                if isinstance(e, EOFError):
                    raise
                continue
            if ft != OUTPUT:
                self.frames.append((ft, body))

    def pump(self, seconds):
        """Reads whatever arrives for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                ft, body = self._read_one(max(0.01, deadline - time.monotonic()))
            except (TimeoutError, OSError):
                continue
            if ft != OUTPUT:
                self.frames.append((ft, body))

    def wait_output(self, pane, needle, timeout=30.0):
        deadline = time.monotonic() + timeout
        while needle not in self.output.get(pane, b""):
            left = deadline - time.monotonic()
            if left <= 0:
                self.case.fail(f"{needle!r} not in output: {self.output.get(pane, b'')[-2000:]!r}")
            try:
                ft, body = self._read_one(left)
            except (TimeoutError, OSError):
                continue
            if ft != OUTPUT:
                self.frames.append((ft, body))
        return self.output[pane]

    def new_session(self, **fields):
        rid = self.next_request
        self.next_request += 1
        body = {"request_id": rid, "cols": 80, "rows": 24}
        body.update(fields)
        self.send(SESSION_NEW, body)
        return self.take(PANE_OPENED, lambda b: b["request_id"] == rid)

    def attach(self, pane_id, **fields):
        body = {"pane_id": pane_id}
        body.update(fields)
        self.send(ATTACH, body)
        return self.take(ATTACH_OK, lambda b: b["pane_id"] == pane_id)

    def type(self, pane, text):
        self.send(INPUT, struct.pack(">I", pane) + text.encode())

    def ack(self, pane_id, received):
        self.send(ACK, {"pane_id": pane_id, "received": received, "epoch": 0})

    def host_call(self, method, params=None, pane_id=None):
        rid = self.next_request
        self.next_request += 1
        body = {"request_id": rid, "method": method}
        if params is not None:
            body["params"] = params
        if pane_id is not None:
            body["pane_id"] = pane_id
        self.send(HOST_CALL, body)
        return self.take(HOST_REPLY, lambda b: b["request_id"] == rid)
