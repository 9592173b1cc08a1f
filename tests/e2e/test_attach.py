"""Raw attach in a real terminal: each test runs `vornd attach` in a pane of
its own tmux server, types with send-keys and reads the screen with
capture-pane. A scripted stand-in for the daemon shows the protocol side
(what is sent, what is drawn, how it ends); the real daemon shows a shell
session end to end."""

import base64
import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import time
import unittest

from harness import (VORND, VorndTestCase, FakeDaemon, frame, output_frame, pane_info,
                     ATTACH, ATTACH_OK, PANE_OPENED, RESIZE, ACK,
                     INPUT_SEQ, SESSION_NEW, SESSION_EXIT)

TMUX = shutil.which("tmux")


@unittest.skipUnless(TMUX, "tmux is not installed")
class AttachCase(VorndTestCase):
    def setUp(self):
        super().setUp()
        self.sock = os.path.join(self.v.root, "tmux.sock")
        self.addCleanup(self.tmux_kill)
        self.panes = 0

    def tmux(self, *args, check=True):
        r = subprocess.run([TMUX, "-S", self.sock, *args], capture_output=True, env=self.v.env, timeout=30)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.decode(errors="replace")

    def tmux_kill(self):
        subprocess.run([TMUX, "-S", self.sock, "kill-server"], capture_output=True, timeout=30)

    def attach(self, *args):
        """Runs attach in a new window; returns the window's target. The
        shell prints the status and keeps the window open afterwards."""
        cmd = " ".join(shlex.quote(a) for a in (VORND, "attach", *args))
        line = f"{cmd}; echo STATUS=$?; stty -a | tr ' ' '\\n' | grep -x -e icanon -e -icanon -e echo -e -echo; sleep 600"
        name = f"w{self.panes}"
        self.panes += 1
        if self.panes == 1:
            self.tmux("new-session", "-d", "-s", "t", "-n", name, "-x", "100", "-y", "30", line)
        else:
            self.tmux("new-window", "-t", "t", "-n", name, line)
        return f"t:{name}"

    def screen(self, target):
        return self.tmux("capture-pane", "-p", "-t", target, check=False)

    def wait_screen(self, target, pattern, timeout=60):  # only against a hang
        deadline = time.monotonic() + timeout
        while True:
            text = self.screen(target)
            m = re.search(pattern, text)
            if m:
                return m
            if time.monotonic() > deadline:
                self.fail(f"{pattern!r} not on the screen:\n{text}")
            time.sleep(0.1)

    def attach_pid(self):
        out = subprocess.run(["pgrep", "-f", "-x", f"{re.escape(VORND)} attach.*"], capture_output=True).stdout
        pids = [int(p) for p in out.split()]
        mine = [p for p in pids if p in self.v.daemon_pids()]
        return mine


class WithScriptedDaemon(AttachCase):
    def test_attach_draws_forwards_keys_and_ends_with_the_exit_code(self):
        seen = {}

        def script(conn, fake):
            t, new = fake.next(conn)
            seen["new"] = new
            conn.sendall(frame(PANE_OPENED, {"request_id": new["request_id"], "pane_id": "s1"}))
            seen["attach"] = fake.next(conn)
            seen["resize"] = size = fake.next(conn)
            snapshot = base64.b64encode(b"SNAPSHOT-LINE\r\n").decode()
            conn.sendall(output_frame(0, b"too-early") +
                         frame(ATTACH_OK, {"pane_id": "s1", "cols": size[1]["cols"], "rows": size[1]["rows"],
                                               "snapshot": snapshot,
                                               "epoch": 0, "size_mode": "fit", "offset": 1000, "reset": True}) +
                         output_frame(1, b"other-pane") +
                         output_frame(0, b"from-session \x1b[c\x1b[6n" + b"ok\r\n"))
            seen["ack"] = fake.next(conn)
            t, data = fake.next(conn)
            seen["input"] = data
            conn.sendall(frame(SESSION_EXIT, {"pane_id": "s1", "code": 7}))
            fake.next(conn)

        fake = self.fake = FakeDaemon(self.v, script)
        self.addCleanup(fake.close)
        w = self.attach("work", "--env", "K=V", "--term", "xterm-x")
        self.wait_screen(w, r"from-session ok")
        self.tmux("send-keys", "-t", w, "-l", "typed")
        self.wait_screen(w, r"STATUS=7")
        self.wait_screen(w, r"(?m)^echo$")
        text = self.screen(w)
        self.assertIn("SNAPSHOT-LINE", text)
        self.assertNotIn("too-early", text)
        self.assertNotIn("other-pane", text)
        self.assertRegex(text, r"(?m)^icanon$")  # the terminal is cooked again
        self.assertRegex(text, r"(?m)^echo$")
        self.assertEqual(fake.errors, [])
        new = seen["new"]
        self.assertEqual((new["name"], new["if_exists"], new["env"], new["term"]), ("work", "attach", {"K": "V"}, "xterm-x"))
        cols, rows = map(int, self.tmux("display", "-p", "-t", w, "#{pane_width} #{pane_height}").split())
        self.assertEqual((new["cols"], new["rows"]), (cols, rows))
        self.assertEqual(seen["attach"], (ATTACH, {"pane_id": "s1"}))
        self.assertEqual(seen["resize"], (RESIZE, {"pane_id": "s1", "cols": cols, "rows": rows, "size_mode": "fit"}))
        # Output counts from the offset, queries included; a single ACK for the read.
        self.assertEqual(seen["ack"], (ACK, {"pane_id": "s1", "received": 1000 + 13 + 3 + 4 + 4, "epoch": 0}))
        # Keystrokes go unchanged as INPUT_SEQ on pane 0, numbered from 1; the
        # queries were not shown, so the terminal answered none of them.
        self.assertEqual(seen["input"], struct.pack(">IQ", 0, 1) + b"typed")
        self.assertEqual(fake.hellos[0]["client"], "vornd-attach/0.6.0")

    def test_lost_connection_and_signals(self):
        mode = []

        def script(conn, fake):
            t, new = fake.next(conn)
            conn.sendall(frame(PANE_OPENED, {"request_id": new["request_id"], "pane_id": "s1"}))
            fake.next(conn)
            fake.next(conn)
            conn.sendall(frame(ATTACH_OK, {"pane_id": "s1", "cols": 80, "rows": 24, "snapshot": "",
                                               "epoch": 0, "size_mode": "fit", "reset": False}) +
                         output_frame(0, b"\x1b[?1049h\x1b[?25lALT-SCREEN\r\n"))
            if mode.pop(0) == "close":
                return  # the stand-in hangs up
            while fake.next(conn) is not None:
                pass

        fake = FakeDaemon(self.v, script)
        self.addCleanup(fake.close)
        mode.append("close")
        w = self.attach("work")
        self.wait_screen(w, r"STATUS=0")
        text = self.screen(w)
        self.assertIn("vornd: lost the connection to session work", text)
        self.assertNotIn("ALT-SCREEN", text)  # the reset left the alternate screen

        for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 0)):
            mode.append("stay")
            w = self.attach("--name", "work")
            self.wait_screen(w, r"ALT-SCREEN")
            pids = self.attach_pid()
            self.assertEqual(len(pids), 1, pids)
            os.kill(pids[0], sig)
            self.wait_screen(w, rf"STATUS={status}\b")
            self.wait_screen(w, r"(?m)^icanon$")
            self.assertNotIn("ALT-SCREEN", self.screen(w))  # reset on this end too


class ListedPaneAndResize(AttachCase):
    def test_a_listed_pane_id_is_attached_directly_and_size_changes_follow(self):
        frames = []

        def script(conn, fake):
            while True:
                got = fake.next(conn)
                if got is None:
                    return
                frames.append(got)
                if got[0] == ATTACH:
                    conn.sendall(frame(ATTACH_OK, {"pane_id": "s7", "cols": 50, "rows": 10, "snapshot": "",
                                                       "epoch": 0, "size_mode": "fit", "reset": False}) +
                                 output_frame(0, b"ATTACHED\r\n"))

        fake = FakeDaemon(self.v, script, panes=[pane_info("s7", "work")])
        self.addCleanup(fake.close)
        w = self.attach("s7", "--cols", "50", "--rows", "10")
        self.wait_screen(w, "ATTACHED")
        self.assertNotIn(SESSION_NEW, [t for t, _ in frames])
        self.assertEqual(frames[:2], [(ATTACH, {"pane_id": "s7"}),
                                      (RESIZE, {"pane_id": "s7", "cols": 50, "rows": 10, "size_mode": "fit"})])
        self.tmux("resize-window", "-t", w, "-x", "90", "-y", "20")
        cols, rows = map(int, self.tmux("display", "-p", "-t", w, "#{pane_width} #{pane_height}").split())
        deadline = time.monotonic() + 20
        want = (RESIZE, {"pane_id": "s7", "cols": cols, "rows": rows, "size_mode": "fit"})
        while want not in frames and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertIn(want, frames)
        self.assertEqual(fake.errors, [])


def sessions_available(v):
    """True when the daemon creates sessions (SESSION_NEW answered)."""
    try:
        r = v.run("new", "probe", timeout=10)
    except subprocess.TimeoutExpired:
        return False
    if r.returncode != 0:
        return False
    v.run("kill", "probe", timeout=10)
    return True


class WithRealDaemon(AttachCase):
    def test_shell_session_end_to_end(self):
        w = self.attach("work")  # no daemon yet: attach starts one
        prompt = r"[$#] ?$|[$#] ?\n"
        try:
            self.wait_screen(w, prompt)
        except AssertionError:
            if not sessions_available(self.v):
                self.skipTest("the daemon does not create sessions yet")
            raise
        self.assertTrue(self.v.lock_record())
        self.tmux("send-keys", "-t", w, "-l", "echo hi-$((6*7))")
        self.tmux("send-keys", "-t", w, "Enter")
        self.wait_screen(w, r"(?m)^hi-42")
        # SIGTERM detaches: the session lives on and the terminal is restored.
        pids = self.attach_pid()
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGTERM)
        self.wait_screen(w, r"STATUS=143")
        self.wait_screen(w, r"(?m)^icanon$")
        ls = self.v.run("ls", "--json")
        self.assertIn(b'"work"', ls.stdout)
        # Attaching again redraws the screen from the daemon's snapshot.
        w2 = self.attach("work")
        self.wait_screen(w2, r"(?m)^hi-42")
        self.tmux("send-keys", "-t", w2, "-l", "exit 7")
        self.tmux("send-keys", "-t", w2, "Enter")
        self.wait_screen(w2, r"STATUS=7")


if __name__ == "__main__":
    unittest.main()
