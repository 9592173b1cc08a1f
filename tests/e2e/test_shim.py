"""The `vorn` shim: the request it writes to the terminal, and what it refuses."""

import base64
import fcntl
import json
import os
import select
import subprocess
import termios
import unittest

from harness import VORND, VorndTestCase

HANDED = b"Handed to Vorn on your computer.\n"
WARNING = b"vorn: this session does not look like a Vorn one; sending anyway.\n"


def decode_sequence(data):
    """The request inside one ESC ] 8801 ; vorn ; ... BEL sequence."""
    prefix = b"\x1b]8801;vorn;"
    assert data.startswith(prefix), data
    end = data.index(b"\x07")
    body = data[len(prefix):end]
    assert b"=" not in body and b"+" not in body and b"/" not in body, body
    text = base64.urlsafe_b64decode(body + b"=" * (-len(body) % 4))
    return text, data[end + 1:]


class ShimTest(VorndTestCase):
    def setUp(self):
        super().setUp()
        bindir = os.path.join(self.v.root, "bin")
        os.makedirs(bindir)
        self.shim = os.path.join(bindir, "vorn")
        os.symlink(os.path.abspath(VORND), self.shim)
        self.proj = os.path.join(self.v.home, "proj")
        os.makedirs(self.proj)

    def run_shim(self, *args, env=None, cwd=None, **kw):
        """Runs the shim in a new session, so it has no controlling terminal."""
        full = dict(self.v.env)
        full.update(env or {})
        return subprocess.run([self.shim, *args], capture_output=True, timeout=30, env=full,
                              cwd=cwd or self.proj, start_new_session=True, **kw)

    def test_request_goes_to_stdout_without_a_terminal(self):
        r = self.run_shim("view", "a.txt", "b.txt", env={"PWD": self.proj})
        self.assertEqual(r.returncode, 0, r.stderr)
        text, rest = decode_sequence(r.stdout)
        self.assertEqual(text, ('{"args":["a.txt","b.txt"],"cmd":"view","cwd":"%s","v":1}'
                                % self.proj).encode())
        self.assertEqual(rest, HANDED)
        self.assertEqual(r.stderr, WARNING)

    def test_quotes_backslashes_and_empty_args(self):
        r = self.run_shim("edit", 'say "hi"\\.txt', "caf\u00e9")
        text, _ = decode_sequence(r.stdout)
        self.assertEqual(json.loads(text)["args"], ['say "hi"\\.txt', "caf\u00e9"])
        self.assertIn(b'\\"hi\\"\\\\', text)
        r = self.run_shim("jump")
        text, _ = decode_sequence(r.stdout)
        self.assertEqual(json.loads(text), {"args": [], "cmd": "jump", "cwd": self.proj, "v": 1})

    def test_pwd_through_a_link_is_kept_and_a_stale_one_ignored(self):
        link = os.path.join(self.v.root, "link")
        os.symlink(self.proj, link)
        r = self.run_shim("learn", ".", cwd=link, env={"PWD": link})
        self.assertEqual(json.loads(decode_sequence(r.stdout)[0])["cwd"], link)
        r = self.run_shim("learn", ".", cwd=link, env={"PWD": self.v.home})
        self.assertEqual(json.loads(decode_sequence(r.stdout)[0])["cwd"], os.path.realpath(self.proj))

    def test_control_characters_are_refused_before_anything_is_written(self):
        for arg in ("a\tb", "line\nbreak", "del\x7f", "nel\u0085", "esc\x1b[2J"):
            r = self.run_shim("view", "ok", arg)
            self.assertEqual(r.returncode, 1, repr(arg))
            self.assertEqual(r.stdout, b"", repr(arg))
            self.assertEqual(r.stderr, b"vorn: control characters cannot be sent.\n", repr(arg))

    def test_other_words_are_not_available(self):
        for word in ("attach", "ls", "View"):
            r = self.run_shim(word, "x")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(), "vorn %s is not available on a remote host: only view, "
                             "edit, jump, learn and ignore travel over the terminal.\n" % word)
            self.assertEqual(r.stdout, b"")

    def test_help(self):
        r = self.run_shim()
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertTrue(r.stderr.startswith(b"vorn - hand a request to the Vorn terminal"))
        self.assertEqual(len(r.stderr), 366)
        for word in ("-h", "help", "--help"):
            r = self.run_shim(word)
            self.assertEqual((r.returncode, len(r.stdout), r.stderr), (0, 366, b""), word)

    def test_warning_is_suppressed_only_in_vorn_sessions(self):
        cases = (({"TERM_PROGRAM": "vorn"}, b""), ({"VORN_REMOTE": "1"}, b""),
                 ({"VORN_REMOTE": ""}, WARNING), ({"TERM_PROGRAM": "xterm"}, WARNING))
        for env, want in cases:
            r = self.run_shim("ignore", "/tmp", env=env)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, want, env)

    def test_request_goes_to_the_controlling_terminal(self):
        master, slave = os.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST  # keep the bytes as written
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        try:
            full = dict(self.v.env, TERM_PROGRAM="vorn", PWD=self.proj)
            r = subprocess.run([self.shim, "view", "x"], capture_output=True, timeout=30, env=full,
                               cwd=self.proj, preexec_fn=take_terminal, pass_fds=(slave,))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, HANDED)
            data = b""
            while select.select([master], [], [], 1.0)[0]:
                chunk = os.read(master, 4096)
                if not chunk:
                    break
                data += chunk
                if b"\x07" in data:
                    break
            text, _ = decode_sequence(data)
            self.assertEqual(json.loads(text)["args"], ["x"])
        finally:
            os.close(master)
            os.close(slave)


if __name__ == "__main__":
    unittest.main()
