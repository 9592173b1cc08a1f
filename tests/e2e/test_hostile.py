"""The daemon against hostile surroundings through the real binary: signals
during a re-execution, links planted where its private files and directories
go, a settings file that is a FIFO, a device or huge, centuries of exit-after,
sizes no emulator can hold, clients that do not read at a restart, and a
umask of 000. Every link and file lives inside the test's private home."""

import base64
import os
import resource
import signal
import stat
import struct
import subprocess
import threading
import time
import unittest

from harness import (ACK, ATTACH, DETACH, D_HELLO, INPUT, RESIZE, SESSION_EXIT, VORND, SessionClient, connect,
                     frame, process_gone, read_frame)
from test_daemon import DaemonCase


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class HostileCase(DaemonCase):
    def detach(self, env=None, preexec_fn=None):
        """`run --detach`; returns the completed process."""
        full_env = dict(self.v.env)
        full_env.update(env or {})
        return subprocess.run([VORND, "run", "--detach"], capture_output=True, timeout=30, env=full_env,
                              cwd=self.v.home, preexec_fn=preexec_fn)

    def started(self, **kw):
        r = self.detach(**kw)
        self.assertEqual(r.returncode, 0, r.stderr)
        rec = self.v.wait_for(self.v.lock_record)
        self.assertTrue(rec, "no lock record")
        return rec["pid"]

    def alive(self, pid):
        return not process_gone(pid)

    def answers(self):
        c = SessionClient(self, f"probe-{time.monotonic_ns()}")
        c.sock.close()
        return True


class SignalsAcrossReexec(HostileCase):
    def test_sighup_flood_during_restarts(self):
        pid = self.started()
        stop = threading.Event()

        def flood():
            while not stop.is_set():
                try:
                    os.kill(pid, signal.SIGHUP)
                except ProcessLookupError:
                    return
                time.sleep(0.001)

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        self.addCleanup(stop.set)
        for round_no in range(1, 4):
            os.kill(pid, signal.SIGUSR2)
            self.assertTrue(self.v.wait_for(lambda: self.log().count(" (re-exec)") >= round_no, timeout=15),
                            self.log()[-2000:])
            time.sleep(0.3)
            self.assertTrue(self.alive(pid), self.log()[-2000:])
        stop.set()
        flooder.join()
        self.assertEqual(self.v.lock_record()["pid"], pid)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
        self.assertTrue(self.answers())


class PlantedLinks(HostileCase):
    def make_precious(self, name, text="keep me\n"):
        path = os.path.join(self.v.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def test_spill_link_leaves_its_target_alone(self):
        thesis = os.path.join(self.v.root, "thesis")
        for sub in ("chapter1", "4242"):
            os.makedirs(os.path.join(thesis, sub))
        os.chmod(thesis, 0o755)
        os.makedirs(self.v.data_dir)
        os.symlink(thesis, os.path.join(self.v.data_dir, "spill"))
        self.started()
        self.wait_log("spill disabled: ")
        self.assertIn("symbolic link", self.log())
        self.assertNotIn("removed stale spill directory", self.log())
        self.assertEqual(sorted(os.listdir(thesis)), ["4242", "chapter1"])
        self.assertEqual(mode_of(thesis), 0o755)

    def test_stale_scan_removes_only_names_it_made(self):
        spill = os.path.join(self.v.data_dir, "spill")
        for sub in ("notes", "99999"):
            os.makedirs(os.path.join(spill, sub))
        self.started()
        self.wait_log(f"removed stale spill directory {spill}/99999")
        self.assertTrue(os.path.isdir(os.path.join(spill, "notes")))
        self.assertNotIn("notes", self.log())

    def test_lock_file_link_is_refused(self):
        precious = self.make_precious("precious")
        os.makedirs(self.v.data_dir)
        os.symlink(precious, self.v.lock_path)
        r = self.detach()
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(),
                         f"vornd: {self.v.lock_path} is a symbolic link; vornd does not follow it\n")
        with open(precious) as f:
            self.assertEqual(f.read(), "keep me\n")

    def test_log_link_is_not_written_through(self):
        diary = self.make_precious("diary")
        os.makedirs(self.v.data_dir)
        os.symlink(diary, self.v.log_path)
        self.started()
        self.assertTrue(self.answers())
        with open(diary) as f:
            self.assertEqual(f.read(), "keep me\n")
        self.assertTrue(os.path.islink(self.v.log_path))

    def test_linked_private_directories_are_refused(self):
        cases = [
            ("data directory", self.v.data_dir),
            ("socket directory", os.path.join(self.v.runtime, "vornd")),
        ]
        for what, link in cases:
            with self.subTest(what):
                shared = os.path.join(self.v.root, "shared-" + what.split()[0])
                os.makedirs(shared)
                os.chmod(shared, 0o755)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(shared, link)
                r = self.detach()
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.decode(), f"vornd: {link} is a symbolic link; vornd does not follow it\n")
                self.assertEqual(mode_of(shared), 0o755)
                self.assertEqual(os.listdir(shared), [])
                os.unlink(link)


class SettingsFile(HostileCase):
    def config_path(self):
        path = os.path.join(self.v.config, "vorn", "vornd.toml")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def test_fifo_device_and_huge_files_are_refused(self):
        path = self.config_path()
        makers = [
            ("fifo", lambda: os.mkfifo(path), "not a regular file"),
            ("device", lambda: os.symlink("/dev/zero", path), "not a regular file"),
            ("huge", lambda: self.v.write_config("\n" * (1048576 + 1)), "larger than 1048576 bytes"),
        ]
        for what, make, reason in makers:
            with self.subTest(what):
                make()
                t0 = time.monotonic()
                pid = self.started()
                self.assertLess(time.monotonic() - t0, 10)
                self.wait_log(f"config {path}: {path}: {reason}")
                # A reload reads it the same way, without wedging the loop.
                os.kill(pid, signal.SIGHUP)
                self.wait_log("reloaded config")
                self.assertEqual(self.log().count(f"config {path}: {path}: {reason}"), 2)
                self.assertTrue(self.answers())
                os.kill(pid, signal.SIGTERM)
                self.wait_gone(pid)
                os.unlink(path)
                os.unlink(self.v.log_path)


class ExitAfter(HostileCase):
    def context_switches(self, pid):
        n = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
        return n

    def test_centuries_do_not_make_the_loop_spin(self):
        for value in ("10000000000", "18446744073709551615"):
            with self.subTest(value):
                self.v.write_config(f"exit-after = {value}\n")
                pid = self.started()
                time.sleep(0.5)
                before = self.context_switches(pid)
                time.sleep(2)
                # An idle loop wakes about once a second; a wrapped deadline every millisecond.
                self.assertLess(self.context_switches(pid) - before, 50)
                os.kill(pid, signal.SIGTERM)
                self.wait_gone(pid)


class Sizes(HostileCase):
    def test_largest_sizes_are_clamped_and_snapshots_stay_quick(self):
        # Under an address-space limit a reservation for the whole area of
        # such a screen fails; without one it takes long. Neither may happen.
        # ASan's shadow memory alone is far beyond any such limit: there the
        # daemon runs without one and only the rest is checked.
        limit = 4 << 30
        if "address" in os.environ.get("VORN_TEST_SANITIZE", ""):
            self.started()
        else:
            self.started(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        a = SessionClient(self, "a")
        pane_id = a.new_session(cols=65535, rows=65535)["pane_id"]
        self.wait_log(f"new session {pane_id} name=0 pid=")
        self.assertRegex(self.log(), f"new session {pane_id} name=0 pid=[0-9]+ 4096x2048 ")
        ok = a.attach(pane_id)
        self.assertEqual((ok["cols"], ok["rows"]), (4096, 2048))
        a.type(0, "echo first-$((1+1))\r")
        a.wait_output(0, b"first-2")
        a.send(RESIZE, {"pane_id": pane_id, "cols": 100, "rows": 30, "size_mode": "host"})
        self.assertEqual(a.take(RESIZE)["cols"], 100)
        a.send(RESIZE, {"pane_id": pane_id, "cols": 65535, "rows": 65535, "size_mode": "host"})
        r = a.take(RESIZE)
        self.assertEqual((r["cols"], r["rows"]), (4096, 2048))
        a.type(0, "echo second-$((2+2)); stty size\r")
        a.wait_output(0, b"2048 4096")
        for name in ("b", "c"):
            t0 = time.monotonic()
            ok = SessionClient(self, name).attach(pane_id)
            self.assertLess(time.monotonic() - t0, 10)
            snap = base64.b64decode(ok["snapshot"])
            self.assertIn(b"first-2", snap)
            self.assertIn(b"second-4", snap)
        self.assertNotIn("the VT stopped", self.log())


class ClientsAtRestart(HostileCase):
    def raw_attached(self, pane_id, client_id):
        s = connect(self.v.socket_path)
        self.addCleanup(s.close)
        s.sendall(frame(D_HELLO, {"proto": 1, "client": "e2e", "platform": "linux", "client_id": client_id}))
        s.sendall(frame(ATTACH, {"pane_id": pane_id}))
        return s

    def test_clients_that_do_not_read_cost_one_deadline(self):
        pid = self.started()
        a = SessionClient(self, "a")
        pane_id = a.new_session(command="yes vorn-flood")["pane_id"]
        silent = [self.raw_attached(pane_id, f"silent-{i}") for i in range(10)]
        self.wait_log("by e2e (linux, silent-9)")
        time.sleep(1)  # every silent socket fills up
        t0 = time.monotonic()
        r = self.v.run("restart", "--yes", timeout=60)
        took = time.monotonic() - t0
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"did not come back", r.stdout + r.stderr)
        self.wait_log(" (re-exec)")
        # Grace for the session, then one flush deadline for all ten.
        self.assertLess(took, 12, self.log()[-2000:])
        self.assertEqual(self.v.lock_record()["pid"], pid)
        for s in silent:
            s.close()

    def test_unread_acknowledgements_end_in_a_clean_end_of_stream(self):
        self.started()
        a = SessionClient(self, "a")
        pane_id = a.new_session(command="trap '' HUP; stty raw -echo; echo ready; sleep 600")["pane_id"]
        a.attach(pane_id)
        a.wait_output(0, b"ready")
        # The sleeping program reads no input: once 1 MiB of it waits for
        # the PTY the daemon stops reading this client, so what follows stays
        # unread in the socket. The program outlives the restart's grace, so
        # the daemon is still not reading this client when it closes it.
        chunk = b"x" * 32768
        a.sock.sendall(b"".join(frame(INPUT, struct.pack(">I", 0) + chunk) for _ in range(34)))
        time.sleep(0.5)
        a.sock.sendall(b"".join(frame(ACK, {"pane_id": pane_id, "received": i, "epoch": 0})
                                for i in range(200)))
        time.sleep(0.3)
        os.kill(self.v.lock_record()["pid"], signal.SIGUSR2)
        seen = []
        while True:
            try:
                got = read_frame(a.sock, timeout=20)
            except ConnectionResetError:
                self.fail(f"connection reset after {seen[-3:]}")
            if got is None:
                break
            seen.append(got[0])
        self.assertIn(SESSION_EXIT, seen)
        self.assertIn(DETACH, seen)


class Umask(HostileCase):
    def test_directories_have_their_own_modes_under_umask_000(self):
        pid = self.started(preexec_fn=lambda: os.umask(0))
        local = os.path.join(self.v.home, ".local")
        want = {
            local: 0o755,
            os.path.join(local, "share"): 0o755,
            os.path.join(local, "share", "vorn"): 0o755,
            self.v.data_dir: 0o700,
            os.path.join(self.v.data_dir, "spill"): 0o700,
            os.path.join(self.v.data_dir, "spill", str(pid)): 0o700,
            os.path.join(self.v.runtime, "vornd"): 0o700,
            self.v.lock_path: 0o600,
            self.v.log_path: 0o600,
            self.v.socket_path: 0o600,
        }
        self.assertEqual({p: mode_of(p) for p in want}, want)


if __name__ == "__main__":
    unittest.main()
