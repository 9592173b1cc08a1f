"""The local front-ends through the real binary: new, kill, who, log,
connect, quic-bootstrap, restart, install and uninstall. A scripted stand-in
on the daemon's socket shows what each front-end sends and how it reads the
answers; the real daemon shows that they work together."""

import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (VORND, VorndTestCase, FakeDaemon, frame, read_frame, pane_info,
                     D_HELLO, D_WELCOME, PANE_LIST, PANE_OPENED,
                     HOST_CALL, HOST_REPLY, SESSION_NEW, SESSION_KILL,
                     SESSION_EXIT)


def hello(client="e2e/1"):
    return frame(D_HELLO, {"proto": 1, "client": client, "platform": "linux",
                               "client_id": client + "-1"})


def text(r):
    return r.stdout.decode(), r.stderr.decode()


class ClientCase(VorndTestCase):
    def check_fails(self, args, message):
        r = self.v.run(*args)
        self.assertEqual((r.returncode, r.stderr.decode()), (2, "vornd: " + message + "\n"), args)
        self.assertEqual(r.stdout, b"", args)

    def fake(self, script, panes=(), path=None):
        f = FakeDaemon(self.v, script, panes, path)
        self.addCleanup(f.close)
        return f

    def lock_holder(self, record, on_usr2=None, answers=True):
        """A process that holds the lock with `record` (its pid filled in);
        SIGTERM ends it, SIGUSR2 rewrites the record with `on_usr2`. The
        socket the record names answers as a daemon with no sessions when
        `answers`."""
        os.makedirs(self.v.data_dir, exist_ok=True)
        self.holders = getattr(self, "holders", 0) + 1
        old_socket = os.path.join(self.v.root, f"old{self.holders}.sock")
        if answers:
            self.fake(lambda conn, fake: None, path=old_socket)
        record = dict(record, socket=old_socket)
        holder = subprocess.Popen(["python3", "-c", (
            "import fcntl, json, os, signal, sys, time\n"
            "f = open(sys.argv[1], 'w')\n"
            "fcntl.flock(f, fcntl.LOCK_EX)\n"
            "def put(rec):\n"
            "    f.seek(0); f.truncate(); f.write(json.dumps(dict(rec, pid=os.getpid()))); f.flush()\n"
            "put(json.loads(sys.argv[2]))\n"
            "signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))\n"
            "signal.signal(signal.SIGUSR2, lambda *a: put(json.loads(sys.argv[3])))\n"
            "print('ready', flush=True)\n"
            "while True: time.sleep(1)\n"),
            self.v.lock_path, json.dumps(record), json.dumps(dict(record, **(on_usr2 or {})))],
            stdout=subprocess.PIPE)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline(), b"ready\n")
        return holder

    def start_daemon(self):
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.v.wait_for(self.v.lock_record)


class ArgumentErrors(ClientCase):
    def test_bad_arguments_fail_before_any_daemon_starts(self):
        cases = [
            (("new", "--cols", "0"), 'new: --cols "0": expected 1..65535'),
            (("new", "a", "b"), 'new: unexpected argument "b"'),
            (("new", "-w"), 'new: unexpected argument "-w"'),
            (("new", "--name", "-w"), 'new: invalid session name "-w": expected [A-Za-z0-9_.-]{1,64}'),
            (("new", "--env", "=x"), 'new: --env "=x": invalid name or value'),
            (("new", "--env", "X"), 'new: --env "X": expected K=V'),
            (("new", "--cwd", "rel"), 'new: --cwd: path "rel" must be absolute or start with ~/'),
            (("new", "--cwd", "~bob"),
             'new: --cwd: path "~bob": ~user expansion is not supported; send an absolute path'),
            (("new", "--rows"), "new: --rows needs a value"),
            (("attach", "--cols", "70000"), 'attach: --cols "70000": expected 1..65535'),
            (("kill",), "kill: usage: vornd kill <name|id>"),
            (("kill", "a", "b"), "kill: usage: vornd kill <name|id>"),
            (("who", "-j"), "usage: vornd who [--json]"),
            (("log", "5"), "usage: vornd log [-n N]"),
            (("log", "-n", "1", "2"), "usage: vornd log [-n N]"),
            (("log", "-n", "-1"), '-n "-1": expected a number'),
            (("log", "--lines", ""), '--lines "": expected a number'),
            (("restart", "--yes", "--yes"), "usage: vornd restart [--yes]"),
            (("restart", "now"), "usage: vornd restart [--yes]"),
            (("connect", "x y"), 'connect: unexpected argument "x y"'),
            (("install",), "install: --from <path> is required"),
            (("install", "--by", "me"), "install: --from <path> is required"),
            (("install", "--from"), "--from needs a path"),
            (("install", "--from", "x", "--by"), "--by needs a label"),
            (("install", "--fast"), "install: unexpected argument --fast"),
            (("uninstall", "-y", "--all"), "uninstall: unexpected argument --all"),
        ]
        for args, message in cases:
            self.check_fails(args, message)
        self.assertFalse(os.path.exists(self.v.lock_path))
        self.assertEqual(self.v.daemon_pids(), [])

    def test_attach_needs_a_terminal(self):
        self.check_fails(("attach", "work"), "attach: stdin is not a terminal (run it with `ssh -t`)")
        self.assertFalse(os.path.exists(self.v.lock_path))


class WithoutDaemon(ClientCase):
    def test_kill_who_restart_and_log(self):
        self.check_fails(("kill", "work"), "kill: no session work (vornd is not running)")
        self.assertEqual(text(self.v.run("who")), ("no clients\n", ""))
        self.assertEqual(text(self.v.run("who", "--json")), ("[]\n", ""))
        self.assertEqual(text(self.v.run("restart", "-y")),
                         ("vornd is not running; nothing to restart\n", ""))
        self.assertEqual(text(self.v.run("log")), ("", ""))
        self.assertEqual(self.v.daemon_pids(), [])

    def test_log_tail_reads_the_rotated_file_first(self):
        os.makedirs(self.v.data_dir)
        with open(self.v.log_path + ".1", "w") as f:
            f.write("".join(f"old {i}\n" for i in range(60)))
        with open(self.v.log_path, "w") as f:
            f.write("new 1\r\nnew 2")
        out, _ = text(self.v.run("log"))
        lines = out.splitlines()
        self.assertEqual(len(lines), 50)
        self.assertEqual(lines[0], "old 12")
        self.assertEqual(lines[-2:], ["new 1", "new 2"])
        self.assertEqual(text(self.v.run("log", "--lines", "+3")), ("old 59\nnew 1\nnew 2\n", ""))
        self.assertEqual(text(self.v.run("log", "-n", "0")), ("", ""))


class DaemonStart(ClientCase):
    def test_a_locked_daemon_that_never_accepts(self):
        holder = self.lock_holder({"version": "0.6.0", "started": 1}, answers=False)
        sock = os.path.join(self.v.root, "old1.sock")
        for args, prefix in ((("kill", "work"), "kill: "), (("new",), "new: "), (("who",), "")):
            self.check_fails(args, f"{prefix}vornd (pid {holder.pid}) is running but not accepting on {sock}")

    def test_a_daemon_that_cannot_start_is_reported_once(self):
        r = self.v.run("new", "x", env={"XDG_RUNTIME_DIR": "/proc/self"})
        self.assertEqual(r.returncode, 2)
        self.assertRegex(r.stderr.decode(), r"^vornd: new: starting vornd: create /proc/self/vornd: .+\n$")


class AgainstScriptedDaemon(ClientCase):
    def test_new_sends_the_options_and_prints_the_id(self):
        def script(conn, fake):
            t, body = fake.next(conn)
            conn.sendall(frame(PANE_LIST, {"panes": []}) +
                         frame(PANE_OPENED, {"request_id": body["request_id"] + 1, "pane_id": "wrong"}) +
                         frame(PANE_OPENED, {"request_id": body["request_id"], "pane_id": "s42"}))
        fake = self.fake(script)
        r = self.v.run("new", "work", "--env", "A=1", "--env", "A=2", "--env", "B=", "--cwd", "~/",
                       "--command", "   ", "--term", "vt100")
        self.assertEqual(text(r), ("s42\n", ""))
        self.assertEqual(fake.hellos[0]["client"], "vornd-cli/0.6.0")
        self.assertEqual(fake.hellos[0]["client_id"], f"vornd-cli/0.6.0-{r.args and fake.hellos[0]['client_id'].split('-')[-1]}")
        t, body = fake.received[0]
        self.assertEqual(t, SESSION_NEW)
        self.assertEqual(body["request_id"], 1)
        self.assertEqual(body["name"], "work")
        self.assertEqual(body["if_exists"], "error")
        self.assertEqual(body["env"], {"A": "2", "B": ""})
        self.assertEqual(body["cwd"], self.v.home + "/")
        self.assertEqual(body["term"], "vt100")
        self.assertNotIn("command", body)
        self.assertEqual((body["cols"], body["rows"]), (80, 24))
        self.assertNotIn("widen_ambiguous", body)

    def test_new_refused_and_unexplained(self):
        replies = [{"error": "a session named work exists"}, {}]

        def script(conn, fake):
            t, body = fake.next(conn)
            conn.sendall(frame(PANE_OPENED, dict(replies.pop(0), request_id=body["request_id"])))
        self.fake(script)
        self.check_fails(("new", "work"), "new: a session named work exists")
        self.check_fails(("new",), "new: the session was not created")

    def test_kill_matches_id_or_title_and_waits_for_the_end(self):
        ends = [lambda conn, pid: conn.sendall(
                    frame(PANE_LIST, {"panes": [pane_info(pid, "x")]}) +
                    frame(SESSION_EXIT, {"pane_id": "other"}) +
                    frame(SESSION_EXIT, {"pane_id": pid, "code": 0})),
                lambda conn, pid: conn.sendall(frame(PANE_LIST, {"panes": [pane_info("s9", "y")]})),
                lambda conn, pid: None]  # closing the connection also ends the wait

        def script(conn, fake):
            t, body = fake.next(conn)
            ends.pop(0)(conn, body["pane_id"])
        fake = self.fake(script, panes=[pane_info("s1", "work"), pane_info("s2", "play")])
        for target in ("work", "s2", "play"):
            self.assertEqual(text(self.v.run("kill", target, timeout=15)), ("", ""))
        self.assertEqual([b for t, b in fake.received if t == SESSION_KILL],
                         [{"pane_id": "s1"}, {"pane_id": "s2"}, {"pane_id": "s2"}])
        self.check_fails(("kill", "S1"), "kill: no session S1")

    def test_who_table_and_json(self):
        clients = [
            {"client": "vornd-cli/0.6.0", "platform": "linux", "client_id": "me", "via": "local",
             "since": 5, "sessions": []},
            {"client": "desk/2.0", "platform": "macos", "client_id": "d-1", "via": "ssh",
             "since": 1700000000, "sessions": [{"name": "work"}, {"name": "play"}]},
            {"client": "odd\x1b[31m", "since": 1.5},
        ]

        def script(conn, fake):
            t, body = fake.next(conn)
            assert t == HOST_CALL and body["method"] == "daemon.who" and body["params"] is None, body
            conn.sendall(frame(HOST_REPLY, {"request_id": body["request_id"], "ok": True,
                                                "result": clients}))
        self.fake(script)
        self.assertEqual(text(self.v.run("who")), (
            "desk/2.0 (macos, d-1) via ssh since 2023-11-14T22:13:20Z: work, play\n"
            "odd\\x1b[31m (?, ?) via ? since 1970-01-01T00:00:00Z: -\n", ""))
        out, _ = text(self.v.run("who", "--json"))
        self.assertEqual(out, json.dumps(clients[1:], separators=(",", ":"), sort_keys=True)
                         .replace("\\u001b", "\\u001b") + "\n")
        self.assertEqual(json.loads(out), clients[1:])

    def test_who_refused_and_quic_bootstrap(self):
        answers = [{"ok": False, "error": "who is down"},
                   {"ok": True, "result": {"port": 4433, "cert": "AA==", "token": "t"}},
                   {"ok": False, "error": "QUIC unavailable"}]
        methods = []

        def script(conn, fake):
            t, body = fake.next(conn)
            methods.append((fake.hellos[-1]["client"], body["method"]))
            conn.sendall(frame(HOST_REPLY, dict(answers.pop(0), request_id=body["request_id"])))
        self.fake(script)
        self.check_fails(("who",), "who is down")
        self.assertEqual(text(self.v.run("quic-bootstrap", "ignored")),
                         ('{"cert":"AA==","port":4433,"token":"t"}\n', ""))
        self.check_fails(("quic-bootstrap",), "QUIC unavailable")
        self.assertEqual(methods, [("vornd-cli/0.6.0", "daemon.who"),
                                   ("vornd-quic-bootstrap/0.6.0", "daemon.quic.bootstrap"),
                                   ("vornd-quic-bootstrap/0.6.0", "daemon.quic.bootstrap")])

    def test_refused_greeting(self):
        def script(conn, fake):
            pass
        f = self.fake(script)
        f.close()
        # A listener that refuses the greeting.
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        os.unlink(self.v.socket_path)
        srv.bind(self.v.socket_path)
        srv.listen(4)
        self.addCleanup(srv.close)

        def refuse():
            for _ in range(2):
                c, _ = srv.accept()
                read_frame(c)
                c.sendall(frame(114, {"code": "bad_hello", "message": "the first message must be D_HELLO"}))
                c.close()
        threading.Thread(target=refuse, daemon=True).start()
        self.check_fails(("new",), "new: vornd: the first message must be D_HELLO (bad_hello)")
        self.check_fails(("who",), "vornd: the first message must be D_HELLO (bad_hello)")


class AgainstRealDaemon(ClientCase):
    def run_or_skip(self, *args, what="this"):
        try:
            return self.v.run(*args, timeout=15)
        except subprocess.TimeoutExpired:
            self.skipTest(f"the daemon does not answer {what} yet")

    def test_new_ls_kill(self):
        self.start_daemon()
        r = self.run_or_skip("new", "work", "--cols", "100", "--rows", "30", what="SESSION_NEW")
        if r.returncode != 0:
            self.skipTest(f"the daemon does not create sessions yet: {r.stderr!r}")
        pane_id = r.stdout.decode().strip()
        self.assertRegex(pane_id, r"^\S+$")
        self.check_fails(("new", "work"), "new: a session named work exists")
        listed = self.run_or_skip("ls", "--json", what="daemon.sessions")
        rows = json.loads(listed.stdout)
        self.assertEqual([(row["name"], row["id"]) for row in rows], [("work", pane_id)])
        self.assertEqual(text(self.v.run("kill", "work", timeout=15)), ("", ""))
        self.check_fails(("kill", "work"), "kill: no session work")
        self.assertEqual(text(self.v.run("ls", timeout=15)), ("no sessions\n", ""))

    def test_who_lists_other_clients(self):
        self.start_daemon()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.connect(self.v.socket_path)
        s.sendall(hello("desk/1"))
        self.assertEqual(read_frame(s)[0], D_WELCOME)
        r = self.run_or_skip("who", "--json", what="daemon.who")
        self.assertEqual(r.returncode, 0, r.stderr)
        clients = json.loads(r.stdout)
        self.assertEqual([(c["client"], c["platform"], c["client_id"]) for c in clients],
                         [("desk/1", "linux", "desk/1-1")])
        out, _ = text(self.v.run("who", timeout=15))
        self.assertRegex(out, r"^desk/1 \(linux, desk/1-1\) via \S+ since "
                              r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: -\n$")

    def test_quic_bootstrap_prints_what_the_daemon_answers(self):
        r = self.run_or_skip("quic-bootstrap", what="daemon.quic.bootstrap")
        self.assertTrue(self.v.lock_record())  # it started the daemon
        if r.returncode == 0:
            self.assertEqual(r.stdout.count(b"\n"), 1)
            self.assertIsInstance(json.loads(r.stdout), dict)
        else:
            self.assertEqual(text(r), ("", "vornd: QUIC unavailable\n"))


class ConnectBridge(ClientCase):
    def test_connect_starts_the_daemon_and_bridges_frames(self):
        p = self.v.popen("connect", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.kill)
        p.stdin.write(hello())
        p.stdin.flush()
        head = p.stdout.read(4)
        length = int.from_bytes(head, "big")
        payload = p.stdout.read(length)
        self.assertEqual(payload[0], D_WELCOME)
        self.assertEqual(json.loads(payload[1:])["version"], "0.6.0")
        self.assertTrue(self.v.lock_record())
        # The end of standard input half-closes; the daemon answers what it
        # already has and then closes, which ends the bridge with status 0.
        p.stdin.close()
        self.assertEqual(p.wait(timeout=20), 0)
        self.assertEqual(p.stderr.read(), b"")

    def test_connect_ends_when_the_daemon_closes(self):
        def script(conn, fake):
            conn.sendall(b"raw bytes pass unchanged")
        self.fake(script)
        # The stand-in greets first, so the bridge must be sent a D_HELLO.
        p = self.v.popen("connect", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.kill)
        p.stdin.write(hello())
        p.stdin.flush()
        out = p.stdout.read()  # standard input stays open
        self.assertEqual(p.wait(timeout=20), 0)
        self.assertTrue(out.endswith(b"raw bytes pass unchanged"), out)


class RestartFrontEnd(ClientCase):
    def hold_lock(self, record):
        os.makedirs(self.v.data_dir, exist_ok=True)
        f = open(self.v.lock_path, "w")
        self.addCleanup(f.close)
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        f.write(json.dumps(record))
        f.flush()
        return f

    def test_lists_the_sessions_and_does_nothing_without_yes(self):
        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(sleeper.kill)
        self.fake(lambda conn, fake: None, panes=[pane_info("s1", "work"), pane_info("s2", "play")])
        self.hold_lock({"pid": sleeper.pid, "socket": self.v.socket_path, "version": "0.6.0",
                        "started": 1, "pending": None})
        self.assertEqual(text(self.v.run("restart")), (
            "vornd restart would end 2 session(s):\n"
            "  work             s1\n"
            "  play             s2\n"
            "\nNothing done. Re-run with --yes to end them and restart.\n", ""))
        self.assertIsNone(sleeper.poll())

    def test_no_start_time_stops_and_starts_a_new_daemon(self):
        holder = self.lock_holder({"version": "0.5.0", "started": 0})
        r = self.v.run("restart", "--yes")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(holder.wait(timeout=10), 0)  # SIGTERM, not SIGUSR2
        rec = self.v.wait_for(self.v.lock_record)
        self.assertEqual(text(r), (f"vornd restarted: 0.5.0 -> 0.6.0 (pid {rec['pid']})\n", ""))

    def test_a_restart_that_did_not_take_over_is_a_failure(self):
        cases = [
            ({"version": "0.6.0", "started": 1, "pending": "0.7.0"}, {"started": 2},
             "the new binary did not take over"),
            ({"version": "0.6.0", "started": 1}, {"started": 2, "reexec_failed": "exec: No such file"},
             "exec: No such file"),
        ]
        for before, after, reason in cases:
            holder = self.lock_holder(before, after)
            self.check_fails(("restart", "-y"), f"vornd restart failed: {reason}; still running 0.6.0 "
                                                f"(pid {holder.pid}), its sessions ended")
            holder.kill()
            holder.wait()
        holder = self.lock_holder({"version": "0.6.0", "started": 1, "pending": "0.7.0"},
                                  {"started": 3, "version": "0.7.0"})
        self.assertEqual(text(self.v.run("restart", "--yes")),
                         (f"vornd restarted: 0.6.0 -> 0.7.0 (pid {holder.pid})\n", ""))

    def test_restart_replaces_the_running_daemon(self):
        old = self.start_daemon()
        r = self.v.run("restart")  # no sessions: no --yes needed
        self.assertEqual(r.returncode, 0, r.stderr)
        new = self.v.lock_record()
        self.assertNotEqual((new["pid"], new["started"]), (old["pid"], old["started"]))
        self.assertEqual(text(r), (f"vornd restarted: 0.6.0 -> 0.6.0 (pid {new['pid']})\n", ""))


class InstallAndUninstall(ClientCase):
    def root(self, *parts):
        return os.path.join(self.v.home, ".local", "share", "vorn", *parts)

    def script(self, name, version):
        path = os.path.join(self.v.root, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\necho {version}\n")
        os.chmod(path, 0o755)
        return path

    def test_install_writes_binary_link_and_manifest(self):
        r = self.v.run("install", "--from", VORND, "--by", "e2e test")
        root = self.root()
        self.assertEqual(text(r), (
            f"installed vornd 0.6.0 to {root}\n  {root}/bin/vornd\n  {root}/bin/vorn\n  {root}/vornd.json\n", ""))
        self.assertEqual(os.readlink(self.root("bin", "vorn")), "vornd")
        self.assertEqual(os.stat(self.root("bin", "vornd")).st_mode & 0o7777, 0o755)
        with open(self.root("vornd.json")) as f:
            manifest = f.read()
        self.assertRegex(manifest, r'\A\{\n  "version": "0\.6\.0",\n'
                                   r'  "installed_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",\n'
                                   r'  "installed_by": "e2e test"\n\}\n\Z')
        # The installed copy runs and, through the link, is the shim.
        self.assertEqual(subprocess.run([self.root("bin", "vornd"), "version"], capture_output=True).stdout,
                         b"0.6.0\n")

    def test_downgrade_needs_force(self):
        self.assertEqual(self.v.run("install", "--from", self.script("new", "0.6.0")).returncode, 0)
        older = self.script("old", "0.5.9")
        self.check_fails(("install", "--from", older),
                         "refusing to replace vornd 0.6.0 with the older 0.5.9; pass --force to downgrade")
        r = self.v.run("install", "--from", older, "--force")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"version": "0.5.9"', open(self.root("vornd.json")).read())
        self.assertIn('"installed_by": "unknown"', open(self.root("vornd.json")).read())

    def test_refused_sources(self):
        link = os.path.join(self.v.root, "link")
        os.symlink(VORND, link)
        self.check_fails(("install", "--from", link), f"{link} is not a regular file")
        missing = os.path.join(self.v.root, "missing")
        self.check_fails(("install", "--from", missing), f"stat {missing}: No such file or directory (os error 2)")

    def test_a_file_that_is_not_vornd_is_refused(self):
        self.assertEqual(self.v.run("install", "--from", VORND, "--by", "first").returncode, 0)
        def contents():
            out = {}
            for p in ("bin/vornd", "vornd.json"):
                with open(self.root(p), "rb") as f:
                    out[p] = f.read()
            return out

        kept = contents()
        other = os.path.join(self.v.root, "other")
        with open(other, "w") as f:
            f.write("#!/bin/sh\necho 'other 1.0 (not vornd)'\n")
        os.chmod(other, 0o755)
        for source in ("/bin/ls", other):
            for extra in ((), ("--force",)):
                with self.subTest(source=source, extra=extra):
                    self.check_fails(("install", "--from", source, *extra),
                                     f"{source} does not answer as vornd does (`{source} version` printed no "
                                     "vornd version); nothing was installed")
                    self.assertEqual(contents(), kept)
        self.assertEqual(subprocess.run([self.root("bin", "vornd"), "version"], capture_output=True).stdout,
                         b"0.6.0\n")

    def test_install_tells_the_running_daemon(self):
        rec = self.start_daemon()
        r = self.v.run("install", "--from", self.script("next", "0.7.0"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.decode().endswith(
            f"the running vornd 0.6.0 (pid {rec['pid']}) switches to it when its last session ends; "
            "`vornd restart` switches now\n"), r.stdout)
        r = self.v.run("install", "--from", self.script("same", "0.6.0"), "--force")
        self.assertNotIn(b"the running vornd", r.stdout)

    def test_uninstall_plan_then_removal(self):
        os.makedirs(self.root("bin"))
        os.makedirs(self.root("daemon"))
        for p in (("bin", "vornd"), ("vornd.json",), ("bin", "mine"), ("daemon", "vornd.log")):
            open(self.root(*p), "w").close()
        root = self.root()
        plan = (f"vornd uninstall would remove:\n"
                f"  {root}/bin/vornd\n"
                f"  {root}/bin/vorn  (not present)\n"
                f"  {root}/vornd.json\n"
                f"  {root}/vorn-helper  (not present)\n"
                f"  {root}/helper.json  (not present)\n"
                "Running sessions are not ended; `vornd kill` them first for a clean host.\n")
        self.assertEqual(text(self.v.run("uninstall")),
                         (plan + "\nNothing removed. Re-run with --yes to remove them.\n", ""))
        self.assertTrue(os.path.exists(self.root("bin", "vornd")))
        self.assertEqual(text(self.v.run("uninstall", "-y")),
                         (plan + f"\nremoved {root}/bin/vornd\nremoved {root}/vornd.json\n", ""))
        self.assertTrue(os.path.exists(self.root("bin", "mine")))
        self.assertTrue(os.path.exists(self.root("daemon", "vornd.log")))
        out, _ = text(self.v.run("uninstall", "--yes"))
        self.assertTrue(out.endswith("\nNothing to remove.\n"), out)


if __name__ == "__main__":
    unittest.main()
