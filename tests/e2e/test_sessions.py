"""Sessions end to end through the real binary: creating, attaching and
typing, sequenced input, flow control, resync, detaching and resuming, late
snapshots and their readers, terminal query replies, the end of a session, kill, size claims
and the daemon's host calls."""

import base64
import json
import os
import select
import socket
import struct
import threading
import time
import unittest

from harness import *  # noqa: F401,F403 (type codes, SessionClient, VorndTestCase)

class SessionCase(VorndTestCase):
    def setUp(self):
        super().setUp()
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))

    def client(self, client_id="c1"):
        return SessionClient(self, client_id)


class CreateAttachType(SessionCase):
    def test_new_session_is_listed_attached_and_typed_into(self):
        a, b = self.client("a"), self.client("b")
        opened = a.new_session(name="work")
        pane_id = opened["pane_id"]
        self.assertRegex(pane_id, r"^[0-9a-f]{16}$")
        for c in (a, b):
            panes = c.take(PANE_LIST, lambda body: body["panes"])["panes"]
            self.assertEqual([(p["pane_id"], p["tab_title"], p["cols"], p["rows"]) for p in panes],
                             [(pane_id, "work", 80, 24)])
        ok = a.attach(pane_id)
        self.assertEqual((ok["cols"], ok["rows"], ok["input_seq"]), (80, 24, 0))
        a.type(0, "echo $((6*7))\r")
        a.wait_output(0, b"42\r\n")
        self.wait_log(f"new session {pane_id} name=work pid=")
        self.wait_log(f"attach session {pane_id} by e2e (linux, a)")

    def test_names_are_checked(self):
        a = self.client()
        self.assertEqual(a.new_session(name="-x")["error"],
                         'invalid session name "-x": expected [A-Za-z0-9_.-]{1,64}')
        self.assertEqual(a.new_session(name="a b")["error"],
                         'invalid session name "a b": expected [A-Za-z0-9_.-]{1,64}')
        first = a.new_session(name="dup")["pane_id"]
        self.assertEqual(a.new_session(name="dup")["error"], "a session named dup exists")
        self.assertEqual(a.new_session(name="dup", if_exists="attach")["pane_id"], first)
        self.assertEqual(a.new_session(cwd="relative")["error"],
                         'cwd: path "relative" must be absolute or start with ~/')
        # An unnamed session gets the first free number.
        unnamed = a.new_session()["pane_id"]
        rows = a.host_call("daemon.sessions")["result"]
        self.assertEqual({r["id"]: r["name"] for r in rows}, {first: "dup", unnamed: "0"})

    def test_a_title_change_reaches_every_client_as_pane_state(self):
        a, b = self.client("a"), self.client("b")
        pane_id = a.new_session(name="titled", command=r"sleep 1; printf '\033]2;my title\007'; sleep 60")["pane_id"]
        for c in (a, b):
            st = c.take(PANE_STATE, lambda body: body.get("title") == "my title", timeout=30)
            self.assertEqual(st["pane_id"], pane_id)
        self.assertEqual(a.host_call("daemon.sessions")["result"][0]["title"], "my title")

    def test_attach_to_an_unknown_session_is_told_gone(self):
        a = self.client()
        a.send(ATTACH, {"pane_id": "nosuch"})
        self.assertEqual(a.take(DETACH), {"pane_id": "nosuch", "reason": "gone"})

    def test_session_environment(self):
        a = self.client()
        pane_id = a.new_session(name="envy", env={"EXTRA": "yes"})["pane_id"]
        a.attach(pane_id)
        a.type(0, 'echo "[$VORN_SESSION|$VORN_SESSION_ID|$TERM|$EXTRA]"\r')
        a.wait_output(0, f"[envy|{pane_id}|xterm-256color|yes]".encode())


class SequencedInput(SessionCase):
    def test_a_sequence_is_applied_once_and_acknowledged(self):
        a = self.client()
        pane_id = a.new_session(name="seq")["pane_id"]
        a.attach(pane_id, input_seq=0)
        a.send(INPUT_SEQ, struct.pack(">IQ", 0, 1) + b"echo one-$((1+1))\r")
        a.send(INPUT_SEQ, struct.pack(">IQ", 0, 1) + b"echo dup-$((1+1))\r")
        a.send(INPUT_SEQ, struct.pack(">IQ", 0, 2) + b"echo two-$((1+1))\r")
        self.assertEqual(a.take(INPUT_ACK, lambda b: b["seq"] == 2), {"pane_id": pane_id, "seq": 2})
        out = a.wait_output(0, b"two-2")
        self.assertIn(b"one-2", out)
        self.assertNotIn(b"dup-2", out)
        # A reconnection that resumes its sequences learns the highest delivered.
        b = self.client("c1")
        self.assertEqual(b.attach(pane_id, input_seq=7)["input_seq"], 2)


def pump_until(client, done, timeout):
    """Reads frames until `done()` holds or `timeout` seconds have passed;
    whether it holds."""
    deadline = time.monotonic() + timeout
    while not done() and time.monotonic() < deadline:
        client.pump(0.05)
    return done()


class FlowControl(SessionCase):
    def test_output_pauses_at_one_mib_unacknowledged_and_resumes_on_ack(self):
        a = self.client()
        total, limit = 3 * 1024 * 1024, 1024 * 1024
        pane_id = a.new_session(name="flow", command=f"head -c {total} /dev/zero | tr '\\0' x; sleep 60")["pane_id"]
        a.attach(pane_id, **{"from": 0})

        def received():
            return len(a.output.get(0, b""))
        # However slowly a loaded machine makes the output, it stops at the limit.
        pump_until(a, lambda: received() >= limit, 60)
        got = received()
        self.assertEqual(got, limit)
        a.pump(1.0)
        self.assertEqual(received(), got, "output went on without an ACK")
        a.ack(pane_id, got)
        self.assertTrue(pump_until(a, lambda: received() > got, 30), "no output after the ACK")
        # Acknowledging as it goes, the client gets everything.
        deadline = time.monotonic() + 60
        while received() < total and time.monotonic() < deadline:
            a.ack(pane_id, received())
            a.pump(0.2)
        self.assertEqual(a.output[0][:total], b"x" * total)


def read_at_pace(client, pane_id, done, timeout, rate=None):
    """A client like `vornd attach`: reads the socket as it comes and shows
    the output on a terminal that takes `rate` bytes per second (None: all at
    once), acknowledging what was shown; a RESYNC drops what is not shown yet.
    Runs until `done(shown, resyncs)` holds, at most `timeout` seconds;
    returns the output shown and the RESYNC frames."""
    shown, pending, resyncs, acked = bytearray(), bytearray(), [], 0
    offset = 0  # session offset of what has been shown
    buf = bytearray()
    client.sock.setblocking(False)
    last = start = time.monotonic()
    try:
        while (now := time.monotonic()) < start + timeout and not done(shown, resyncs):
            if select.select([client.sock], [], [], 0.01)[0]:
                chunk = client.sock.recv(1 << 20)
                if not chunk:
                    break
                buf += chunk
            while len(buf) >= 4 and len(buf) >= 4 + struct.unpack_from(">I", buf)[0]:
                n = struct.unpack_from(">I", buf)[0]
                t, body = buf[4], bytes(buf[5:4 + n])
                del buf[:4 + n]
                if t == RESYNC:
                    resyncs.append(json.loads(body))
                    pending.clear()
                    offset = acked = resyncs[-1]["offset"]
                elif t == OUTPUT:
                    pending += body[4:]
            take = len(pending) if rate is None else min(len(pending), int((now - last) * rate))
            last = now
            shown += pending[:take]
            del pending[:take]
            offset += take
            if offset > acked:
                client.ack(pane_id, offset)
                acked = offset
    finally:
        client.sock.setblocking(True)
    return bytes(shown), resyncs


class SlowAndFastClients(SessionCase):
    def test_a_slow_client_is_brought_to_the_present_and_a_fast_one_misses_nothing(self):
        burst = 4 * 1024 * 1024
        fast = self.client("fast")
        pane_id = fast.new_session(name="burst", command=f"sleep 1; head -c {burst} /dev/zero | tr '\\0' f; "
                                                          "printf END; sleep 60")["pane_id"]
        fast.attach(pane_id, **{"from": 0})
        # Read until the end marker, then a moment more for a late RESYNC.
        out, resyncs = read_at_pace(fast, pane_id, lambda shown, _: shown.endswith(b"END"), 120)
        more, late = read_at_pace(fast, pane_id, lambda *_: False, 0.5)
        self.assertEqual(resyncs + late, [])
        self.assertEqual(out + more, b"f" * burst + b"END")

        # At most 500 KB/s: the ring holds the slow client's place for seconds.
        steady = "while :; do head -c 10000 /dev/zero | tr '\\0' s; sleep 0.02; done"
        slow, keeping_up = self.client("slow"), self.client("keeping-up")
        pane_id = slow.new_session(name="steady", command=steady)["pane_id"]
        slow.attach(pane_id, **{"from": 0})
        keeping_up.attach(pane_id, **{"from": 0})
        slow_done = threading.Event()
        beside = {}

        def keep_up():
            # Beside the slow one for as long as it reads, and for 100 KB at least.
            beside["r"] = read_at_pace(keeping_up, pane_id,
                                       lambda shown, _: slow_done.is_set() and len(shown) > 100_000, 120)
        reader = threading.Thread(target=keep_up)
        reader.start()
        try:
            _, resyncs = read_at_pace(slow, pane_id, lambda _, resyncs: bool(resyncs), 60, rate=20_000)
        finally:
            slow_done.set()
            reader.join()
        self.assertTrue(resyncs, "the slow client was fed old output")
        # Resynced on its pace, long before the ring would have dropped its place.
        self.assertLess(resyncs[0]["offset"], 4 * 1024 * 1024)
        self.assertTrue(base64.b64decode(resyncs[0]["snapshot"]))
        out, resyncs = beside["r"]
        self.assertEqual(resyncs, [])
        self.assertGreater(len(out), 100_000)
        self.assertEqual(out, b"s" * len(out))


class ResyncDetachResume(SessionCase):
    def test_resync_request_gets_a_snapshot_at_the_end(self):
        a = self.client()
        pane_id = a.new_session(name="rs")["pane_id"]
        a.attach(pane_id)
        a.type(0, "echo marker-$((2*3))\r")
        a.wait_output(0, b"marker-6\r\n")
        time.sleep(0.3)
        a.send(RESYNC_REQUEST, {"pane_id": pane_id})
        r = a.take(RESYNC)
        self.assertEqual((r["pane_id"], r["cols"], r["rows"]), (pane_id, 80, 24))
        self.assertIn(b"marker-6", base64.b64decode(r["snapshot"]))
        self.assertGreaterEqual(r["offset"], len(a.output[0]))

    def test_detach_leaves_the_session_and_from_resumes_without_loss(self):
        watcher, a = self.client("w"), self.client("a")
        pane_id = a.new_session(name="resume")["pane_id"]
        watcher.attach(pane_id, **{"from": 0})
        ok = a.attach(pane_id, **{"from": 0})
        self.assertEqual((ok["offset"], ok.get("reset", False)), (0, False))
        a.type(0, "echo before-$((1+1))\r")
        a.wait_output(0, b"before-2\r\n")
        a.pump(0.5)
        have = a.output[0]
        a.send(DETACH, {"pane_id": pane_id})
        watcher.type(0, "echo while-away-$((1+2))\r")
        watcher.wait_output(0, b"while-away-3\r\n")
        self.assertIn(pane_id, [r["id"] for r in a.host_call("daemon.sessions")["result"]])
        ok = a.attach(pane_id, **{"from": len(have)})
        self.assertEqual((ok["offset"], ok.get("reset", False), ok["snapshot"]), (len(have), False, ""))
        a.type(1, "echo after-$((2+2))\r")
        a.wait_output(1, b"after-4\r\n")
        watcher.wait_output(0, b"after-4\r\n")
        watcher.pump(0.5)
        a.pump(0.5)
        self.assertEqual(have + a.output[1], watcher.output[0])

    def test_a_late_client_gets_the_screen_as_a_snapshot(self):
        a = self.client()
        script = r"printf '\033[2J\033[H\033[1;31mRED\033[0m\033[5;10Hmiddle \346\227\245\346\234\254'; sleep 60"
        pane_id = a.new_session(name="late", command=script)["pane_id"]

        def drawn():
            row = a.host_call("daemon.sessions")["result"][0]
            return row["output"] >= 40 and row["vt_backlog"] == 0
        self.assertTrue(self.v.wait_for(drawn, timeout=30))
        ok = a.attach(pane_id)
        self.assertTrue(ok["reset"])
        snap = base64.b64decode(ok["snapshot"])
        self.assertIn(b"RED", snap)
        self.assertIn("middle 日本".encode(), snap)
        self.assertIn(b"\x1b[5;1H", snap)


class SnapshotStreams(SessionCase):
    def big_session(self, a):
        """A session whose snapshot is far larger than a socket buffers."""
        script = ("seq 1 10000 | while read i; do printf '\\033[1;3%dm%06d the quick brown fox\\033[0m "
                  "\\033[4mjumps over the lazy dog\\033[0m \\033[3;35m0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ\\033[0m %s\\n' "
                  "$((i % 8)) $i $i; done; exec cat")
        pane_id = a.new_session(name="big", command=script, cols=120, rows=40)["pane_id"]

        def drawn():
            row = a.host_call("daemon.sessions")["result"][0]
            return row["history"] >= 9900 and row["vt_backlog"] == 0
        self.assertTrue(self.v.wait_for(drawn, timeout=60))
        return pane_id

    def test_a_stalled_reader_holds_up_nobody_and_every_attach_gets_the_same_snapshot(self):
        a = self.client()
        pane_id = self.big_session(a)
        stalled = self.client("stalled")
        stalled.send(ATTACH, {"pane_id": pane_id})
        quitter = self.client("quitter")
        quitter.send(ATTACH, {"pane_id": pane_id})
        quitter.sock.close()  # in the middle of its frame

        b = self.client("b")
        ok = b.attach(pane_id)
        snap = base64.b64decode(ok["snapshot"])
        self.assertGreater(len(snap), 1 << 20)
        self.assertIn(b"010000 the quick brown fox", snap)
        b.type(0, "typed-42\r")
        b.wait_output(0, b"typed-42\r\ntyped-42")  # the terminal's echo, then cat's

        # The stalled client reads at last: the same snapshot, then what came after it.
        late = stalled.take(ATTACH_OK, timeout=30)
        self.assertEqual((late["offset"], late["snapshot"] == ok["snapshot"]), (ok["offset"], True))
        stalled.wait_output(0, b"typed-42\r\ntyped-42")
        self.assertEqual(len(a.host_call("daemon.sessions")["result"]), 1)

    def test_a_client_that_shuts_its_side_after_attach_still_reads_the_whole_answer(self):
        pane_id = self.big_session(self.client())
        s = connect(self.v.socket_path)
        self.addCleanup(s.close)
        s.sendall(frame(D_HELLO, {"proto": 1, "client": "e2e", "platform": "linux", "client_id": "half"})
                  + frame(ATTACH, {"pane_id": pane_id}))
        s.shutdown(socket.SHUT_WR)
        frames = []
        while (got := read_frame(s, timeout=30)) is not None:
            frames.append(got)
        answers = [json.loads(body) for t, body in frames if t == ATTACH_OK]
        self.assertEqual(len(answers), 1, [t for t, _ in frames])
        self.assertIn(b"010000 the quick brown fox", base64.b64decode(answers[0]["snapshot"]))


class Spilling(SessionCase):
    def setUp(self):
        self.v = None
        VorndTestCase.setUp(self)
        self.v.write_config("spill-after-ms = 200\n")
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))

    def test_an_unwatched_session_spills_and_a_client_resumes_from_the_start(self):
        # 80,000 lines: more than the spilled ring holds, within the spill's line budget.
        a = self.client()
        pane_id = a.new_session(name="spill", command="sleep 2; seq 1 80000; sleep 60")["pane_id"]

        def row():
            return a.host_call("daemon.sessions")["result"][0]
        self.assertTrue(self.v.wait_for(lambda: row()["spilled"], timeout=30))
        expected = "".join(f"{i}\r\n" for i in range(1, 80001)).encode()
        self.assertTrue(self.v.wait_for(lambda: row()["output"] >= len(expected), timeout=60))
        late = self.client("late")
        snap = base64.b64decode(late.attach(pane_id)["snapshot"])
        # History read back from the spill, then the screen.
        self.assertTrue(b"\r\n50000\r\n" in snap and b"80000" in snap, "history missing from the snapshot")
        ok = a.attach(pane_id, **{"from": 0})
        self.assertEqual((ok["offset"], ok.get("reset", False)), (0, False))
        deadline = time.monotonic() + 60
        while len(a.output.get(0, b"")) < len(expected) and time.monotonic() < deadline:
            a.ack(pane_id, len(a.output.get(0, b"")))
            a.pump(0.2)
        self.assertTrue(a.output[0][:len(expected)] == expected, "the output read back from the spill differs")


class TerminalQueries(SessionCase):
    def test_programs_get_answers_to_device_attributes_and_cursor_position(self):
        a = self.client()
        prog = ("import os,sys,termios,tty,select\n"
                "fd=sys.stdin.fileno(); tty.setraw(fd)\n"
                "def ask(q):\n"
                "    os.write(1,q); got=b''\n"
                "    while select.select([fd],[],[],5)[0]:\n"
                "        got+=os.read(fd,100)\n"
                "        if got[-1:] in (b'c',b'R'): break\n"
                "    return got\n"
                "da=ask(b'\\033[c'); cpr=ask(b'\\033[3;7H\\033[6n')\n"
                "os.write(1,b'\\r\\nDA=%r CPR=%r\\r\\n'%(da,cpr))\n")
        path = os.path.join(self.v.home, "ask.py")
        with open(path, "w") as f:
            f.write(prog)
        pane_id = a.new_session(name="q", command=f"python3 {path}; sleep 60")["pane_id"]
        a.attach(pane_id, **{"from": 0})
        out = a.wait_output(0, b"CPR=")
        a.wait_output(0, b"'\r\n")
        line = a.output[0][a.output[0].index(b"DA="):]
        self.assertRegex(line.decode(), r"DA=b'\\x1b\[\?[0-9;]+c' CPR=b'\\x1b\[3;7R'")
        del out


class SessionEnd(SessionCase):
    def test_exit_tells_attached_clients_the_code_and_others_the_exit(self):
        a, b = self.client("a"), self.client("b")
        pane_id = a.new_session(name="ending")["pane_id"]
        a.attach(pane_id)
        a.type(0, "echo bye-$((3*3)); exit 3\r")
        self.assertEqual(a.take(SESSION_EXIT), {"pane_id": pane_id, "code": 3})
        self.assertEqual(a.take(DETACH), {"pane_id": pane_id, "reason": "exited"})
        self.assertIn(b"bye-9", a.output[0])
        self.assertEqual(b.take(SESSION_EXIT), {"pane_id": pane_id, "code": 3})
        self.assertEqual(b.take(PANE_LIST, lambda body: not body["panes"]), {"panes": []})
        self.wait_log(f"session {pane_id} name=ending ended (exited, code 3)")

    def test_kill_escalates_to_sigkill_for_a_shell_that_ignores_hangups(self):
        a = self.client()
        pane_id = a.new_session(name="stubborn", command="trap '' HUP; echo ready; while :; do sleep 1; done")["pane_id"]
        a.attach(pane_id, **{"from": 0})
        a.wait_output(0, b"ready")
        a.send(SESSION_KILL, {"pane_id": "stubborn"})
        self.wait_log(f"kill session {pane_id} by e2e (linux, c1)")
        exit_msg = a.take(SESSION_EXIT, timeout=20)
        self.assertEqual(exit_msg, {"pane_id": pane_id, "code": 137})
        self.assertEqual(a.take(DETACH), {"pane_id": pane_id, "reason": "killed"})
        self.wait_log(f"session {pane_id} name=stubborn ended (killed, code 137)")


class SizeClaims(SessionCase):
    def test_the_most_recently_active_client_sets_the_size(self):
        a, b = self.client("a"), self.client("b")
        pane_id = a.new_session(name="size")["pane_id"]
        a.attach(pane_id)
        b.attach(pane_id)
        a.send(RESIZE, {"pane_id": pane_id, "cols": 100, "rows": 30, "size_mode": "host"})
        for c in (a, b):
            r = c.take(RESIZE)
            self.assertEqual((r["cols"], r["rows"]), (100, 30))
        b.send(RESIZE, {"pane_id": pane_id, "cols": 120, "rows": 40, "size_mode": "host"})
        b.take(RESIZE, lambda r: r["cols"] == 120)
        b.type(0, "stty size\r")
        b.wait_output(0, b"40 120\r\n")
        # Typing gives the typist's size back to the session.
        a.type(0, "stty size\r")
        a.wait_output(0, b"30 100\r\n")
        a.take(RESIZE, lambda r: r["cols"] == 100)


class HostCalls(SessionCase):
    def test_daemon_methods(self):
        a = self.client("hc")
        info = a.host_call("daemon.info")
        self.assertTrue(info["ok"])
        self.assertEqual(list(info["result"]), ["exe", "pending", "pid", "started", "version"])
        self.assertEqual((info["result"]["pending"], info["result"]["version"]), (None, "0.6.0"))
        self.assertEqual(a.host_call("daemon.sessions")["result"], [])
        pane_id = a.new_session(name="rows")["pane_id"]
        a.attach(pane_id)
        row = a.host_call("daemon.sessions")["result"][0]
        self.assertEqual((row["id"], row["name"], row["clients"], row["cols"], row["spilled"]),
                         (pane_id, "rows", 1, 80, False))
        self.assertIsNone(row["command"])
        # The program in the terminal's foreground shows up within seconds.
        a.type(0, "sleep 30\r")
        self.assertTrue(self.v.wait_for(
            lambda: a.host_call("daemon.sessions")["result"][0]["command"] == "sleep", timeout=15))
        who = a.host_call("daemon.who")["result"]
        self.assertEqual(who[0]["sessions"], [{"id": pane_id, "name": "rows"}])
        self.assertEqual(who[0]["via"], "socket")
        for method, error in (("queue", "unsupported method queue"),
                              ("daemon.whoami", "unsupported method daemon.whoami")):
            self.assertEqual(a.host_call(method), {"request_id": a.next_request - 1, "ok": False, "error": error})
        offer = a.host_call("daemon.quic.bootstrap")
        self.assertTrue(offer["ok"], offer)
        self.assertEqual(sorted(offer["result"]), ["certificate", "port", "resume", "token", "version"])
        other = self.client("other")
        self.assertEqual(other.host_call("queue.add", {"text": "x"})["error"], "not_attached")
        # Queued while `sleep 30` runs: held, not typed.
        self.assertEqual([i["text"] for i in a.host_call("queue.add", {"text": "x"})["result"]["items"]], ["x"])
        status = a.host_call("daemon.yonder.call", {"command": "remote.status"})
        self.assertEqual(status["result"]["device"]["hostKind"], "daemon", status)


if __name__ == "__main__":
    unittest.main()
