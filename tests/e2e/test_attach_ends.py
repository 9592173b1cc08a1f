"""What attach leaves behind on the user's own terminal, with the real daemon
in a tmux pane: every end resets the terminal a full-screen program set up,
the first screen has the terminal's size whatever size the session had, and
a session cannot be attached from inside itself."""

import os
import re
import shlex
import signal
import time
import unittest

from harness import ATTACH, ATTACH_OK, VORND, SessionClient
from test_attach import TMUX, AttachCase, sessions_available

PROMPT = r"(?m)^[$#] ?$"
# Mouse on (SGR reports), application cursor keys and the alternate screen.
VIM = "vim -u NONE -N -i NONE -c 'set mouse=a ttymouse=sgr'"


@unittest.skipUnless(TMUX, "tmux is not installed")
class AttachEnds(AttachCase):
    def attach_sized(self, cols, rows, *args):
        """Runs attach in a tmux session of its own at cols x rows."""
        cmd = " ".join(shlex.quote(a) for a in (VORND, "attach", *args))
        name = f"s{self.panes}"
        self.panes += 1
        self.tmux("new-session", "-d", "-s", name, "-x", str(cols), "-y", str(rows),
                  f"{cmd}; echo STATUS=$?; sleep 600")
        return f"{name}:0"

    def flags(self, target):
        out = self.tmux("display", "-p", "-t", target,
                        "#{alternate_on} #{mouse_any_flag} #{keypad_cursor_flag}")
        return tuple(int(x) for x in out.split())

    def wait_flags(self, target, want, timeout=60):  # only against a hang
        deadline = time.monotonic() + timeout
        while self.flags(target) != want:
            if time.monotonic() > deadline:
                self.fail(f"pane modes {self.flags(target)}, wanted {want}:\n{self.screen(target)}")
            time.sleep(0.1)

    def type_line(self, target, text):
        self.tmux("send-keys", "-t", target, "-l", text)
        self.tmux("send-keys", "-t", target, "Enter")

    def start_shell(self, *args, cols=100, rows=30):
        w = self.attach_sized(cols, rows, *args)
        try:
            self.wait_screen(w, PROMPT)
        except AssertionError:
            if not sessions_available(self.v):
                self.skipTest("the daemon does not create sessions yet")
            raise
        return w

    def detach(self, target):
        pids = self.attach_pid()
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGTERM)
        self.wait_screen(target, r"STATUS=143")

    def test_a_session_ending_under_vim_leaves_the_terminal_reset(self):
        ends = (("kill", lambda name: self.v.run("kill", name)),
                ("restart", lambda name: self.v.run("restart", "--yes")))
        for how, end in ends:
            with self.subTest(how):
                name = f"vim-{how}"
                w = self.start_shell(name, "--term", "xterm-256color")
                self.assertEqual(self.flags(w), (0, 0, 0))
                self.type_line(w, VIM)
                self.wait_flags(w, (1, 1, 1))
                r = end(name)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.wait_screen(w, r"STATUS=\d+")
                self.assertEqual(self.flags(w), (0, 0, 0))
                # Back on the main screen, where vim was started, not vim's text.
                text = self.screen(w)
                self.assertNotRegex(text, r"(?m)^~\s*$")
                self.assertRegex(text, r"(?m)^[$#] vim -u NONE.*\n^STATUS=")

    def test_the_terminal_is_left_below_the_sessions_last_line(self):
        # A full-screen program came and went first, so the terminal holds a
        # saved cursor at the top: leaving an alternate screen the terminal
        # is not on must not bring it back.
        came_and_went = r"printf '\033[?1049h\033[?1049l'; seq 1 5"
        on_alt = came_and_went + r"; printf '\033[?1049hON-ALT\r\n'"

        def hang_up(name):
            pids = self.attach_pid()
            self.assertEqual(len(pids), 1, pids)
            os.kill(pids[0], signal.SIGHUP)

        ends = (
            ("the shell exits", came_and_went, None, r"^5$", "STATUS=0"),
            ("kill", came_and_went + "; sleep 600", lambda name: self.v.run("kill", name), r"^5$", None),
            ("restart", came_and_went + "; sleep 600", lambda name: self.v.run("restart", "--yes"), r"^5$", None),
            ("SIGHUP on the main screen", came_and_went + "; sleep 600", hang_up, r"^5$", "STATUS=0"),
            ("SIGHUP on the alternate screen", on_alt + "; sleep 600", hang_up, r"^ON-ALT$", "STATUS=0"),
        )
        for i, (how, command, end, shown, status) in enumerate(ends):
            with self.subTest(how):
                name = f"end{i}"
                w = self.attach_sized(100, 30, name, "--command", command)
                self.wait_screen(w, "(?m)" + shown)
                if end:
                    r = end(name)
                    if r is not None:
                        self.assertEqual(r.returncode, 0, r.stderr)
                m = self.wait_screen(w, r"(?m)^STATUS=\d+$")
                self.assertEqual(self.flags(w)[0], 0)
                lines = self.screen(w).split("\n")
                # The session's lines are all there, and what came after them
                # is below them, not over them.
                self.assertEqual(lines[:5], ["1", "2", "3", "4", "5"], "\n".join(lines))
                after = [line for line in lines[5:] if line]
                self.assertTrue(after and after[-1].startswith("STATUS="), "\n".join(lines))
                self.assertNotIn("ON-ALT", lines)
                if status:
                    self.assertEqual(after[-1], status)

    def test_reattaching_at_another_size_draws_the_session_at_that_size(self):
        w = self.start_shell("wrap", cols=80, rows=24)
        # Plain output, no program redrawing on SIGWINCH: short rows between
        # rows longer than 80 columns.
        self.type_line(w, "for i in 1 2 3; do echo short$i; printf '%0100d\\n' 0 | tr 0 a; done; echo DONE")
        self.wait_screen(w, r"(?m)^DONE")
        self.detach(w)

        wide = self.attach_sized(120, 40, "wrap")
        self.wait_screen(wide, r"(?m)^DONE")
        time.sleep(1)  # let anything late arrive
        reattached = self.screen(wide)
        self.detach(wide)

        fresh = self.attach_sized(120, 40, "wrap")
        self.wait_screen(fresh, r"(?m)^DONE")
        time.sleep(1)
        self.assertEqual(reattached, self.screen(fresh))
        # The long rows are whole at 120 columns, the short ones on their own.
        self.assertRegex(reattached, r"(?m)^short2$\n^a{100}$")

    def test_attaching_the_session_from_inside_it_is_refused(self):
        w = self.start_shell("loop")
        self.type_line(w, f"{shlex.quote(VORND)} attach loop; echo SELF=$?")
        self.wait_screen(w, r"(?m)^SELF=2$")
        self.assertIn("vornd: attach: already inside session loop", self.screen(w))
        self.type_line(w, f'{shlex.quote(VORND)} attach "$VORN_SESSION_ID"; echo ID=$?')
        self.wait_screen(w, r"(?m)^ID=2$")
        self.assertRegex(self.screen(w), r"already inside session [0-9a-f]{16}")
        self.assertEqual(len(self.attach_pid()), 1)  # only the outer attach runs

        # Nobody types: the session's output stays where it is.
        client = SessionClient(self, "watcher")

        def output_end():
            client.send(ATTACH, {"pane_id": "loop"})
            return client.take(ATTACH_OK)["offset"]

        before = output_end()
        time.sleep(1.5)
        self.assertEqual(output_end(), before)


if __name__ == "__main__":
    unittest.main()
