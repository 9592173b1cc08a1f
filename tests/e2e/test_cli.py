"""The command line: usage, unknown verbs, version, argument errors, and `ls`
when no daemon runs."""

import fcntl
import json
import os
import signal
import socket
import subprocess
import time
import unittest

import threading

from harness import VORND, VorndTestCase, frame, read_frame

USAGE = (
    'vornd — the Vorn Daemon: terminal sessions that outlive the connection\n'
    '\n'
    'USAGE:\n'
    '    vornd run [--detach]                The daemon (one per user). --detach forks\n'
    '                                        into the background once it is listening\n'
    "    vornd connect                       stdin/stdout <-> the daemon's socket, for a\n"
    '                                        client over `ssh -T`; starts the daemon\n'
    '    vornd attach [--raw] [<name|id>] [--cols N --rows N] [--term T]\n'
    '                 [--cwd DIR] [--env K=V]... [--command CMD]\n'
    '                                        Join (or create) a session on this terminal\n'
    '                                        (`ssh -t`); closing the connection detaches\n'
    '    vornd ls [--json]                   Sessions\n'
    '    vornd new [<name>] [--cwd DIR] [--command CMD] [--cols N --rows N] [--term T]\n'
    '                 [--env K=V]...         Start a session without attaching; prints its id\n'
    "    vornd kill <name|id>                Hang a session's shell up\n"
    '    vornd who [--json]                  Connected clients and their sessions\n'
    '    vornd log [-n N]                    The audit log\n'
    '    vornd serve                         Newline-delimited JSON-RPC 2.0 on stdin/stdout\n'
    '                                        (host stats, read-only file browsing)\n'
    '    vornd install --from <path> [--by <label>] [--force]\n'
    '                                        Install into ~/.local/share/vorn/; refuses to\n'
    '                                        replace a newer version without --force. A\n'
    '                                        running daemon switches to it when its last\n'
    '                                        session ends\n'
    '    vornd restart [--yes]               Re-exec the running daemon now (on the installed\n'
    '                                        binary); ends every session, so it asks first\n'
    '    vornd uninstall [--yes]             Print the removal plan; remove with --yes\n'
    '    vornd join [- | <account-link>]     Join as a managed Remote Host (yonder build);\n'
    '                                        `-` reads the link from stdin (keeps it out of\n'
    '                                        shell history)\n'
    '    vornd leave                        Sign the live daemon out of Yonder\n'
    '    vornd devices [<pair-id> view|type]  List devices or update permission\n'
    '    vornd shares [new <id> view|type | revoke <code>]\n'
    '    vornd quic-bootstrap                SSH-authenticated QUIC connection offer\n'
    '    vornd version\n'
    '\n'
    '    --command runs `$SHELL -l -c CMD` instead of the login shell when the\n'
    '    session is created; an existing session ignores it.\n'
    '\n'
    'Files: ~/.local/share/vorn/{bin/vornd, bin/vorn -> vornd, vornd.json, daemon/}\n'
    'Socket: $XDG_RUNTIME_DIR/vornd/vornd.sock (else ~/.local/share/vorn/daemon/vornd.sock)\n'
    'Config: $XDG_CONFIG_HOME/vorn/vornd.toml (default ~/.config/vorn/vornd.toml)\n'
)


class UsageTest(VorndTestCase):
    def test_bare_invocation_and_help_print_the_usage_text(self):
        for args in ((), ("help",), ("-h",), ("--help", "extra")):
            r = self.v.run(*args)
            self.assertEqual(r.returncode, 0, args)
            self.assertEqual(r.stdout.decode(), USAGE, args)
            self.assertEqual(r.stderr, b"", args)

    def test_unknown_verbs_print_the_usage_text_on_stderr(self):
        # Matching is exact and case-sensitive.
        for verb in ("frobnicate", "Help", "LS", "lS", "--json", ""):
            r = self.v.run(verb)
            self.assertEqual(r.returncode, 2, verb)
            self.assertEqual(r.stdout, b"", verb)
            self.assertEqual(r.stderr.decode(),
                             "vornd: unknown command " + verb + "\n\n" + USAGE + "\n", verb)

    def test_version_ignores_its_arguments(self):
        for args in (("version",), ("-V", "x", "y"), ("--version", "--help")):
            r = self.v.run(*args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"0.6.0\n", b""), args)


def verb_usage(verb):
    """The lines of USAGE that describe `verb`, under its heading."""
    lines = USAGE.splitlines(keepends=True)
    start = next(i for i, line in enumerate(lines) if line.startswith(f"    vornd {verb} ")
                 or line == f"    vornd {verb}\n")
    end = start + 1
    while lines[end].startswith("     "):
        end += 1
    block = "USAGE:\n" + "".join(lines[start:end])
    if verb in ("attach", "new"):
        note = USAGE.index("\n    --command runs")
        block += USAGE[note:USAGE.index("\n\n", note + 1) + 1]
    return block


VERBS = {"run": "run", "connect": "connect", "attach": "attach", "ls": "ls", "list": "ls", "new": "new",
         "kill": "kill", "who": "who", "log": "log", "serve": "serve", "install": "install",
         "uninstall": "uninstall", "restart": "restart", "join": "join", "pair": "join", "leave": "leave",
         "unpair": "leave", "devices": "devices", "shares": "shares", "quic-bootstrap": "quic-bootstrap"}


class VerbHelpTest(VorndTestCase):
    def setUp(self):
        super().setUp()
        # Should a verb run after all, it reaches no relay but a closed port.
        self.v.write_config("yonder-relay = http://127.0.0.1:1\n")

    def test_every_verb_prints_its_usage_and_does_nothing_else(self):
        for verb, described in VERBS.items():
            for args in (("-h",), ("--help",), ("x", "--help"), ("--help", "--yes")):
                with self.subTest(verb=verb, args=args):
                    r = self.v.run(verb, *args, input=b'{"jsonrpc":"2.0","id":1,"method":"host.stats"}\n')
                    self.assertEqual((r.returncode, r.stdout.decode(), r.stderr),
                                     (0, verb_usage(described), b""))
        # No daemon was started for any of them, nor anything written.
        self.assertFalse(os.path.exists(os.path.join(self.v.home, ".local")))
        self.assertFalse(os.path.exists(os.path.join(self.v.runtime, "vornd")))

    def test_help_to_a_running_daemon_changes_nothing(self):
        r = self.v.run("new", "keep", "--command", "sleep 600")
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = self.v.lock_record()["pid"]
        for args in (("kill", "keep", "--help"), ("kill", "-h", "keep"), ("restart", "--yes", "--help"),
                     ("join", "--help"), ("join", "-", "-h"), ("quic-bootstrap", "--help"), ("serve", "-h")):
            with self.subTest(args=args):
                r = self.v.run(*args, input=b"vorn://yonder/pair?x=1\n")
                self.assertEqual((r.returncode, r.stderr), (0, b""), args)
                self.assertTrue(r.stdout.startswith(b"USAGE:\n    vornd "), r.stdout)
                self.assertNotIn(b"token", r.stdout)
        listed = json.loads(self.v.run("ls", "--json").stdout)
        self.assertEqual([row["name"] for row in listed], ["keep"])
        self.assertEqual(self.v.lock_record()["pid"], pid)
        # Nobody asked the daemon for remote access or a QUIC offer.
        self.assertNotIn("Yonder", self.v.audit_log())


class VerbArgumentsTest(VorndTestCase):
    def check_error(self, args, text):
        r = self.v.run(*args)
        self.assertEqual(r.returncode, 2, args)
        self.assertEqual(r.stdout, b"", args)
        self.assertEqual(r.stderr.decode(), "vornd: " + text + "\n", args)

    def test_usage_errors(self):
        self.check_error(("run", "--detach", "more"), "usage: vornd run [--detach]")
        self.check_error(("run", "-d"), "usage: vornd run [--detach]")
        self.check_error(("connect", "x"), 'connect: unexpected argument "x"')
        self.check_error(("ls", "--json", "x"), "usage: vornd ls [--json]")
        self.check_error(("list", "-j"), "usage: vornd ls [--json]")

    def test_arguments_that_are_not_utf8_are_refused(self):
        r = self.v.run(b"ls\xff".decode("utf-8", "surrogateescape"))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"UTF-8", r.stderr)


class ProcessSetupTest(VorndTestCase):
    def test_a_closed_stdout_pipe_does_not_kill_the_process(self):
        rd, wr = os.pipe()
        os.close(rd)
        try:
            p = subprocess.run([VORND, "help"], stdout=wr, stderr=subprocess.PIPE,
                               env=self.v.env, timeout=30)
        finally:
            os.close(wr)
        self.assertNotEqual(p.returncode, -signal.SIGPIPE)
        self.assertEqual(p.returncode, 0)

    def test_closed_standard_descriptors_are_reopened_on_dev_null(self):
        # serve reads standard input; a closed descriptor 0 reads as /dev/null.
        p = subprocess.run([VORND, "serve"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=self.v.env, timeout=30, preexec_fn=lambda: os.close(0))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"")


class ShimPersonalityTest(VorndTestCase):
    def test_a_link_named_vorn_runs_the_shim(self):
        bindir = os.path.join(self.v.root, "bin")
        os.makedirs(bindir)
        link = os.path.join(bindir, "vorn")
        os.symlink(os.path.abspath(VORND), link)
        for args in ((), ("version",), ("ls",)):
            r = self.v.run(*args, binary=link, argv0=link)
            self.assertEqual(r.returncode, 1, args)
            self.assertNotIn(b"0.6.0", r.stdout)
        r = self.v.run(binary=link, argv0=link)
        self.assertTrue(r.stderr.startswith(b"vorn - hand a request"))
        # Any other name is the daemon personality.
        r = self.v.run("version", argv0="/somewhere/vorn-not")
        self.assertEqual(r.stdout, b"0.6.0\n")
        r = self.v.run("version", argv0="vorn/")
        self.assertEqual(r.returncode, 1)


class LsWithoutDaemonTest(VorndTestCase):
    def assert_nothing_started(self):
        time.sleep(0.2)
        self.assertFalse(os.path.exists(self.v.socket_path))
        self.assertFalse(os.path.exists(self.v.lock_path))
        self.assertEqual([p for p in self.v.daemon_pids() if p != os.getpid()], [])

    def test_ls_prints_no_sessions_and_starts_nothing(self):
        r = self.v.run("ls")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"no sessions\n", b""))
        self.assert_nothing_started()

    def test_json_form_prints_an_empty_array(self):
        for verb in ("ls", "list"):
            r = self.v.run(verb, "--json")
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"[]\n", b""), verb)
        self.assert_nothing_started()

    def test_stale_socket_and_stale_lock_record_mean_no_daemon(self):
        os.makedirs(os.path.dirname(self.v.socket_path), exist_ok=True)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.v.socket_path)
        s.close()  # the file stays; connecting is refused
        os.makedirs(self.v.data_dir, exist_ok=True)
        with open(self.v.lock_path, "w") as f:
            json.dump({"pid": os.getpid(), "socket": self.v.socket_path, "version": "0.6.0",
                       "started": 1, "pending": "0.7.0"}, f)
        r = self.v.run("ls")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"no sessions\n", b""))

    def test_socket_in_data_dir_without_runtime_dir(self):
        r = self.v.run("ls", env={"XDG_RUNTIME_DIR": "relative"})
        self.assertEqual(r.stdout, b"no sessions\n")

    def test_held_lock_without_a_listening_socket_is_reported(self):
        os.makedirs(self.v.data_dir, exist_ok=True)
        sock = os.path.join(self.v.runtime, "elsewhere.sock")
        with open(self.v.lock_path, "w") as f:
            json.dump({"pid": os.getpid(), "socket": sock, "version": "0.6.0"}, f)
        fd = os.open(self.v.lock_path, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            start = time.monotonic()
            r = self.v.run("ls")
            took = time.monotonic() - start
        finally:
            os.close(fd)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(),
                         "vornd: vornd (pid %d) is running but not accepting on %s\n" % (os.getpid(), sock))
        self.assertGreaterEqual(took, 4.5)

    def test_no_home_directory(self):
        env = dict(self.v.env)
        del env["HOME"]
        p = subprocess.run([VORND, "ls"], capture_output=True, timeout=30, env=env,
                           cwd=self.v.root, preexec_fn=_become_unlisted_uid)
        if p.returncode == 99:
            self.skipTest("cannot switch to a uid without a passwd entry")
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stderr, b"vornd: cannot determine the home directory: "
                                   b"$HOME is unset and this uid has no passwd entry\n")


class FakeDaemon:
    """Holds the lock, listens on the socket and answers the greeting and one
    "daemon.sessions" host call per connection with `sessions`."""

    def __init__(self, env, sessions, pending=None):
        self.sessions = sessions
        self.calls = []
        os.makedirs(os.path.dirname(env.socket_path), exist_ok=True)
        os.makedirs(env.data_dir, exist_ok=True)
        self.lock_fd = os.open(env.lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(self.lock_fd, fcntl.LOCK_EX)
        record = {"pid": os.getpid(), "socket": env.socket_path, "version": "0.6.0",
                  "started": 1, "pending": pending}
        os.write(self.lock_fd, json.dumps(record, separators=(",", ":")).encode())
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(env.socket_path)
        self.listener.listen(4)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                hello = read_frame(conn)
                self.calls.append(("hello", hello[0], json.loads(hello[1])))
                conn.sendall(frame(5, {"panes": []}))  # before the welcome: ignored
                conn.sendall(frame(113, {"proto": 1, "version": "0.6.0", "hostname": "h", "os": "linux",
                                         "arch": "x86_64", "user": "u", "caps": []}))
                conn.sendall(frame(5, {"panes": []}))
                call = read_frame(conn)
                body = json.loads(call[1])
                self.calls.append(("call", call[0], body))
                conn.sendall(frame(81, {"request_id": body["request_id"] + 1, "ok": True, "result": 0}))
                conn.sendall(frame(81, {"request_id": body["request_id"], "ok": True,
                                        "result": self.sessions}))
                read_frame(conn)  # the client closes once it has the reply

    def close(self):
        self.listener.close()
        os.close(self.lock_fd)


class LsWithDaemonTest(VorndTestCase):
    SESSIONS = [
        {"name": "work", "id": "0123456789abcdef", "pid": 4242, "cols": 120, "rows": 40, "clients": 1,
         "cwd": "/home/u/proj", "title": "vim \x1b]0;x\x07main.c", "spilled": False},
        {"name": "top", "id": "fedcba9876543210", "pid": 7, "cols": 80, "rows": 24, "clients": 0,
         "cwd": "/tmp", "title": "", "command": "htop", "spilled": True},
    ]

    def start(self, sessions, pending=None):
        fake = FakeDaemon(self.v, sessions, pending)
        self.addCleanup(fake.close)
        return fake

    def test_table_escapes_titles_and_ends_with_the_update_notice(self):
        fake = self.start(self.SESSIONS, pending="0.7.0")
        r = self.v.run("ls")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "NAME             ID                    PID      SIZE CLIENTS  CWD / TITLE\n"
                         "work             0123456789abcdef     4242    120x40       1  "
                         "/home/u/proj  vim \\x1b]0;x\\x07main.c\n"
                         "top              fedcba9876543210        7     80x24       0  /tmp  [htop] (spilled)\n"
                         "\nupdate to 0.7.0 installed; it applies when the last session ends, "
                         "or run 'vornd restart'\n")
        kind, code, hello = fake.calls[0]
        self.assertEqual((code, hello["proto"], hello["client"], hello["platform"]),
                         (112, 1, "vornd-cli/0.6.0", "linux"))
        kind, code, call = fake.calls[1]
        self.assertEqual((code, call["method"], call["params"], call["request_id"]),
                         (80, "daemon.sessions", None, 1))

    def test_json_form_prints_the_reply_compact(self):
        self.start(self.SESSIONS[1:], pending="0.7.0")
        r = self.v.run("ls", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), self.SESSIONS[1:])
        self.assertNotIn(b" ", r.stdout.strip())
        self.assertNotIn(b"update", r.stdout)

    def test_empty_reply_is_no_sessions(self):
        self.start([])
        r = self.v.run("ls")
        self.assertEqual((r.returncode, r.stdout), (0, b"no sessions\n"))


def _become_unlisted_uid():
    try:
        os.setgid(54321)
        os.setuid(54321)
    except OSError:
        os._exit(99)


if __name__ == "__main__":
    unittest.main()
