"""The daemon process through the real binary: detaching and the single
instance, the greeting and framing rules on the socket, the peer-uid check,
signals (stop, reload, re-exec), idle exit, the socket watch and the
binary-change watch."""

import fcntl
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest

from harness import VORND, VorndTestCase, connect, frame, process_gone, read_frame

D_HELLO, D_WELCOME, D_ERROR, D_PING, D_PONG, PANE_LIST = 112, 113, 114, 118, 119, 5


def hello_body(proto=1, client="e2e", platform="linux", client_id="c1"):
    return {"proto": proto, "client": client, "platform": platform, "client_id": client_id}


def read_json_frame(sock, timeout=10.0):
    got = read_frame(sock, timeout)
    if got is None:
        return None
    t, body = got
    return t, (json.loads(body) if body else None)


def at_eof(sock, timeout=10.0):
    """True when the daemon closes the connection without sending more."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def install_copy(v):
    """A copy of the binary the test may replace or remove."""
    copy = os.path.join(v.root, "bin", "vornd")
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copy2(VORND_REAL, copy)
    return copy


def write_script(path, on_version):
    """Replaces `path` by a script that runs `on_version` for `version` and
    the real binary for anything else."""
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write("#!/bin/sh\n"
                f"if [ \"$1\" = version ]; then {on_version}; exit 0; fi\n"
                f"exec {VORND_REAL} \"$@\"\n")
    os.chmod(tmp, 0o755)
    os.rename(tmp, path)


class DaemonCase(VorndTestCase):
    def start(self, binary=None, env=None):
        r = self.v.run("run", "--detach", binary=binary, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        rec = self.v.wait_for(self.v.lock_record)
        self.assertTrue(rec, "no lock record")
        return rec["pid"]

    def connect(self):
        s = connect(self.v.socket_path)
        self.addCleanup(s.close)
        return s

    def greeted(self, **hello):
        s = self.connect()
        s.sendall(frame(D_HELLO, hello_body(**hello)))
        t, welcome = read_json_frame(s)
        self.assertEqual(t, D_WELCOME)
        t, panes = read_json_frame(s)
        self.assertEqual(t, PANE_LIST)
        return s, welcome, panes

    def wait_gone(self, pid, timeout=10.0):
        self.assertTrue(self.v.wait_for(lambda: process_gone(pid), timeout=timeout), f"pid {pid} still runs")


class StartTest(DaemonCase):
    def test_detach_files_and_single_instance(self):
        pid = self.start()
        rec = self.v.lock_record()
        self.assertEqual(rec["socket"], self.v.socket_path)
        self.assertEqual(rec["version"], "0.6.0")
        self.assertIsNone(rec["pending"])
        self.assertNotIn("reexec_failed", rec)
        with open(self.v.lock_path) as f:
            text = f.read()
        self.assertFalse(text.endswith("\n"))
        sock_st = os.stat(self.v.socket_path)
        self.assertTrue(stat.S_ISSOCK(sock_st.st_mode))
        self.assertEqual(stat.S_IMODE(sock_st.st_mode), 0o600)
        for d in (os.path.dirname(self.v.socket_path), self.v.data_dir):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        self.assertEqual(stat.S_IMODE(os.stat(self.v.lock_path).st_mode), 0o600)
        self.assertIn(f"start pid={pid} version=0.6.0 socket={self.v.socket_path} exe=", self.log())
        self.assertTrue(os.path.isdir(os.path.join(self.v.data_dir, "spill", str(pid))))
        # Detached: parent is not us, stdio on /dev/null, own session.
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
        self.assertNotEqual(os.getsid(pid), os.getsid(0))

        again = self.v.run("run", "--detach")
        self.assertEqual(again.returncode, 0, again.stderr)
        fg = self.v.run("run")
        self.assertEqual(fg.returncode, 2)
        self.assertEqual(fg.stderr, b"vornd: another vornd is already running for this user\n")
        self.assertEqual(self.v.lock_record()["pid"], pid)
        self.assertEqual(self.v.daemon_pids(), [pid])

    def test_concurrent_starts_leave_one_daemon(self):
        procs = [self.v.popen("run", "--detach", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(4)]
        for p in procs:
            _, err = p.communicate(timeout=30)
            self.assertEqual(p.returncode, 0, err)
        pids = self.v.daemon_pids()
        self.assertEqual(len(pids), 1, pids)
        self.assertEqual(self.v.lock_record()["pid"], pids[0])

    def test_lock_held_by_a_silent_process_is_not_success(self):
        os.makedirs(self.v.data_dir, mode=0o700)
        with open(self.v.lock_path, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            t0 = time.monotonic()
            r = self.v.run("run", "--detach")
            self.assertEqual(r.returncode, 2)
            self.assertIn(b"does not answer", r.stderr)
            self.assertGreater(time.monotonic() - t0, 3)

    def test_lock_that_comes_free_while_waiting_starts_a_daemon(self):
        os.makedirs(self.v.data_dir, mode=0o700)
        held = open(self.v.lock_path, "w")
        fcntl.flock(held, fcntl.LOCK_EX)
        threading.Timer(1.0, held.close).start()
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.v.daemon_pids()), 1)

    def test_runtime_that_cannot_start_leaves_no_daemon(self):
        # A state file that is not the state record stops the runtime's start.
        os.makedirs(self.v.data_dir, mode=0o700, exist_ok=True)
        with open(os.path.join(self.v.data_dir, "yonder-state.json"), "w") as f:
            f.write("{not json")
        self.v.write_config("yonder = true\nyonder-relay = http://127.0.0.1:9\n")
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 2)
        self.assertTrue(r.stderr.startswith(b"vornd: state: "), r.stderr)
        self.assertEqual(self.v.daemon_pids(), [])
        self.assertEqual(os.listdir(os.path.join(self.v.data_dir, "spill")), [])
        with open(self.v.lock_path, "a") as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)  # released

    def test_first_log_lines_in_order(self):
        path = self.v.write_config("nonsense = 1\n")
        stale = os.path.join(self.v.data_dir, "spill", "1")
        os.makedirs(stale)
        pid = self.start()
        lines = [l.split(" ", 1)[1] for l in self.log().splitlines()]
        self.assertTrue(lines[0].startswith(f"config {path}: "), lines)
        self.assertEqual(lines[1], f"removed stale spill directory {stale}")
        self.assertTrue(lines[2].startswith(f"start pid={pid} "), lines)
        self.assertFalse(os.path.exists(stale))

    def test_unusable_spill_directory_disables_spilling(self):
        os.makedirs(self.v.data_dir, mode=0o700)
        with open(os.path.join(self.v.data_dir, "spill"), "w"):
            pass
        self.start()
        self.wait_log("spill disabled: create ")
        s, _, _ = self.greeted()
        s.close()

    def test_stale_socket_file_is_replaced(self):
        os.makedirs(os.path.dirname(self.v.socket_path), mode=0o700)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(self.v.socket_path)
        stale.close()
        self.start()
        s, _, _ = self.greeted()
        s.close()


class ProtocolTest(DaemonCase):
    def setUp(self):
        super().setUp()
        self.pid = self.start()

    def test_hello_welcome_pane_list_ping(self):
        s, welcome, panes = self.greeted(platform="plan9")
        self.assertEqual(welcome["proto"], 1)
        self.assertEqual(welcome["version"], "0.6.0")
        self.assertEqual(welcome["os"], "linux")
        self.assertEqual(welcome["arch"], "x86_64")
        self.assertEqual(welcome["user"], self.v.env["USER"])
        self.assertEqual(welcome["caps"], [
            "sessions", "input_seq", "resize_latest", "spill", "host_call:queue",
            "host_call:daemon.quic.bootstrap", "host_call:daemon.sessions",
            "host_call:daemon.who", "host_call:daemon.info"])
        self.assertEqual(panes, {"panes": []})
        # Unassigned types, a second hello and a malformed body are skipped;
        # the ping after them is answered.
        s.sendall(frame(14, b"x") + frame(255) + frame(D_HELLO, hello_body()) +
                  frame(D_HELLO, b"{not json") + frame(D_PING))
        self.assertEqual(read_frame(s), (D_PONG, b""))
        self.wait_log("connect e2e (plan9, c1)")
        s.close()
        self.wait_log("disconnect e2e (plan9, c1)")

    def test_first_message_must_be_hello(self):
        s = self.connect()
        s.sendall(frame(D_PING) + frame(D_HELLO, hello_body()))
        t, body = read_json_frame(s)
        self.assertEqual(t, D_ERROR)
        self.assertEqual(body, {"code": "bad_hello", "message": "the first message must be D_HELLO"})
        self.assertTrue(at_eof(s))

    def test_proto_mismatch(self):
        s = self.connect()
        s.sendall(frame(D_HELLO, hello_body(proto=2)))
        t, body = read_json_frame(s)
        self.assertEqual(t, D_ERROR)
        self.assertEqual(body, {"code": "proto_mismatch", "message": "this vornd speaks proto 1, the client 2"})
        self.assertTrue(at_eof(s))

    def test_oversized_frame_drops_connection(self):
        s, _, _ = self.greeted()
        s.sendall(struct.pack(">I", 16777217))
        self.assertTrue(at_eof(s))
        other, _, _ = self.greeted()
        other.close()

    def test_request_then_half_close_is_answered(self):
        s = self.connect()
        s.sendall(frame(D_HELLO, hello_body()) + frame(D_PING))
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(read_json_frame(s)[0], D_WELCOME)
        self.assertEqual(read_json_frame(s)[0], PANE_LIST)
        self.assertEqual(read_frame(s), (D_PONG, b""))
        self.assertTrue(at_eof(s))

    def test_silent_client_dropped_at_hello_timeout(self):
        s = self.connect()
        t0 = time.monotonic()
        self.assertTrue(at_eof(s, timeout=30))
        self.assertGreater(time.monotonic() - t0, 8)

    def test_other_uid_is_refused(self):
        for d in (self.v.root, self.v.runtime, os.path.dirname(self.v.socket_path)):
            os.chmod(d, 0o711)
        os.chmod(self.v.socket_path, 0o666)
        client = (
            "import socket, struct, sys, json\n"
            "s = socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(sys.argv[1])\n"
            "body = json.dumps({'proto':1,'client':'x','platform':'linux','client_id':'n'}).encode()\n"
            "try:\n"
            "    s.sendall(struct.pack('>I', len(body) + 1) + bytes([112]) + body)\n"
            "except OSError:\n"
            "    pass\n"
            "try:\n"
            "    print(len(s.recv(100)))\n"
            "except OSError:\n"
            "    print(0)\n")
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            sys.executable, "-c", client, self.v.socket_path],
                           capture_output=True, timeout=30)
        self.assertEqual(r.stdout.strip(), b"0", r.stderr)
        self.wait_log("refused connection from uid 65534")


class SignalTest(DaemonCase):
    def test_sigterm_logs_and_removes_socket(self):
        pid = self.start()
        os.kill(pid, signal.SIGTERM)
        os.kill(pid, signal.SIGTERM)
        self.wait_gone(pid)
        log = self.log()
        self.assertEqual(log.count("shutdown on signal 15: ending 0 session(s)"), 1, log)
        self.assertTrue(log.rstrip("\n").endswith(" exit"), log)
        self.assertFalse(os.path.exists(self.v.socket_path))
        self.assertTrue(os.path.exists(self.v.lock_path))
        self.assertFalse(os.path.exists(os.path.join(self.v.data_dir, "spill", str(pid))))

    def test_foreground_daemon_stops_on_sigint(self):
        p = self.v.popen("run", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        rec = self.v.wait_for(self.v.lock_record)
        self.assertEqual(rec["pid"], p.pid)
        self.v.wait_for(lambda: os.path.exists(self.v.socket_path))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=15)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("shutdown on signal 2: ending 0 session(s)", self.log())

    def test_sighup_reloads_config(self):
        path = self.v.write_config("exit-after = 600\nbogus = 1\n")
        pid = self.start()
        self.wait_log(f"config {path}: ")
        before = self.log().count(f"config {path}: ")
        os.kill(pid, signal.SIGHUP)
        self.wait_log("reloaded config")
        self.assertEqual(self.log().count(f"config {path}: "), 2 * before)

    def test_sigusr2_reexecs_on_the_same_lock(self):
        copy = install_copy(self.v)
        pid = self.start(binary=copy)
        started = self.v.lock_record()["started"]
        time.sleep(0.01)
        os.kill(pid, signal.SIGUSR2)
        self.wait_log(" (re-exec)")
        log = self.log()
        self.assertIn("restart requested: ending 0 session(s)", log)
        self.assertIn(f"re-exec {copy} (restart)", log)
        rec = self.v.wait_for(lambda: (r := self.v.lock_record()) and r["started"] != started and r)
        self.assertEqual(rec["pid"], pid)
        self.assertNotIn("reexec_failed", rec)
        self.v.wait_for(lambda: os.path.exists(self.v.socket_path))
        s, _, _ = self.greeted()
        s.close()
        self.assertEqual(self.v.daemon_pids(), [pid])
        # A child of the new image (the version probe) sees neither the
        # variable nor the lock file's descriptor.
        probe_out = os.path.join(self.v.root, "probe.txt")
        write_script(copy, f"env > {probe_out}; ls -l /proc/$$/fd >> {probe_out}; echo 0.5.9")
        os.kill(pid, signal.SIGUSR1)
        self.wait_log("older than this 0.6.0")
        with open(probe_out) as f:
            seen = f.read()
        self.assertNotIn("VORND_LOCK_FD", seen)
        self.assertNotIn("vornd.lock", seen)

    def test_failed_exec_carries_on(self):
        copy = install_copy(self.v)
        pid = self.start(binary=copy)
        os.unlink(copy)
        os.kill(pid, signal.SIGUSR2)
        self.wait_log(f"re-exec {copy} failed: No such file or directory (os error 2); continuing on 0.6.0")
        rec = self.v.wait_for(lambda: (r := self.v.lock_record()) and "reexec_failed" in r and r)
        self.assertEqual(rec["reexec_failed"], "No such file or directory (os error 2)")
        self.assertEqual(rec["pid"], pid)
        self.v.wait_for(lambda: os.path.exists(self.v.socket_path))
        s, _, _ = self.greeted()
        s.close()

    def test_idle_exit(self):
        self.v.write_config("exit-after-ms = 500\n")
        pid = self.start()
        self.wait_gone(pid, timeout=15)
        self.assertTrue(self.log().rstrip("\n").endswith(" exit"))

    def test_client_keeps_daemon_from_idling_out(self):
        self.v.write_config("exit-after-ms = 500\n")
        pid = self.start()
        s, _, _ = self.greeted()
        time.sleep(2)
        s.sendall(frame(D_PING))
        self.assertEqual(read_frame(s), (D_PONG, b""))
        s.close()
        self.wait_gone(pid, timeout=15)

    def test_vanished_socket_is_bound_again(self):
        self.start()
        kept, _, _ = self.greeted()
        os.unlink(self.v.socket_path)
        self.wait_log(f"socket {self.v.socket_path} was gone; bound it again")
        s, _, _ = self.greeted()
        s.close()
        kept.sendall(frame(D_PING))
        self.assertEqual(read_frame(kept), (D_PONG, b""))


class BinaryWatchTest(DaemonCase):
    def install_copy(self):
        return install_copy(self.v)

    def replace_with_script(self, path, version):
        write_script(path, f"echo {version}")

    def test_newer_binary_becomes_pending_and_takes_over(self):
        copy = self.install_copy()
        pid = self.start(binary=copy)
        self.replace_with_script(copy, "0.7.0")
        os.kill(pid, signal.SIGUSR1)
        self.wait_log(f"update to 0.7.0 installed at {copy}; it takes over when the last of 0 session(s) ends")
        self.wait_log(f"re-exec {copy} (update to 0.7.0)")
        self.wait_log(" (re-exec)")
        self.assertEqual(self.v.wait_for(self.v.lock_record)["pid"], pid)

    def test_older_binary_is_refused(self):
        copy = self.install_copy()
        pid = self.start(binary=copy)
        self.replace_with_script(copy, "0.5.9")
        os.kill(pid, signal.SIGUSR1)
        self.wait_log(f"{copy} is now 0.5.9, older than this 0.6.0: not switching (`vornd restart` does)")
        self.assertIsNone(self.v.lock_record()["pending"])


VORND_REAL = os.path.realpath(VORND)

if __name__ == "__main__":
    unittest.main()
