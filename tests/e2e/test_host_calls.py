"""Host calls of a paired device through the real daemon: the daemon's own
calls, offered from start-up on; `exec` with its exit codes, output,
truncation and time limit (nothing it started in the background outlives the
limit), refused to view-only devices and share guests, and audited without
its text; tunnels to a loopback port that carry
10 MiB both ways byte-exact, and that stop reading a fast local service while
the device takes nothing."""

import base64
import hashlib
import os
import socket
import struct
import threading
import time
import unittest

import test_hosting as hosting
from device import TestDevice
from harness import SessionClient, process_gone, rss_kib, serve_connections
from hosted import HostedCase

MIB = 1024 * 1024


def pattern(seed, size):
    """The test device's tunnel pattern: block n is SHA-256(seed, n)."""
    out = bytearray()
    n = 0
    while len(out) < size:
        out += hashlib.sha256(struct.pack("<QQ", seed, n)).digest()
        n += 1
    return bytes(out[:size])


class LoopbackServer:
    """A TCP server on 127.0.0.1 that runs `serve(conn, self)` per connection."""

    def __init__(self, case, serve):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        self.written = 0
        self.errors = []
        threading.Thread(target=serve_connections, args=(self.sock, self._one), daemon=True).start()
        case.addCleanup(self.sock.close)

    def _one(self, conn):
        try:
            self.serve(conn, self)
        except OSError as e:
            self.errors.append(repr(e))
        finally:
            conn.close()


def echo(conn, server):
    while data := conn.recv(65536):
        conn.sendall(data)


class HostCallCase(HostedCase):
    def setUp(self):
        super().setUp()
        self.request = 0

    def joined(self, device, port):
        return super().joined(device, port)[0]

    def exec(self, device, leg, timeout=30, pane_id=None, **params):
        self.request += 1
        body = {"request_id": self.request, "method": "exec", "params": params}
        if pane_id:
            body["pane_id"] = pane_id
        device.ok("send", leg=leg, type="HOST_CALL", body=body)
        reply = device.event("HOST_REPLY", leg, timeout=timeout)
        self.assertIn("event", reply, reply)
        body = reply["event"]["body"]
        self.assertEqual(body["request_id"], self.request, body)
        return body

    def result(self, body):
        self.assertTrue(body["ok"], body)
        r = body["result"]
        return (r["exit_code"], base64.b64decode(r["stdout_b64"]), base64.b64decode(r["stderr_b64"]),
                r["truncated"], r["timed_out"])

    def test_exec_results_limits_refusals_and_audit(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone", pair_id="pair-phone")
        viewer = TestDevice(self)
        viewer.seed(self.v.data_dir, name="Viewer", pair_id="pair-viewer", allow_typing=False)
        guest = TestDevice(self)
        guest.seed(self.v.data_dir, name="Guest", pair_id="pair-guest", kind="guest", account=False)
        guest.ok("share", code="SHARE-1", pane_id="not-yet", pair_id="pair-guest", **self.state_files())
        # Commands get the PATH of the user's login shell.
        with open(os.path.join(self.v.home, ".profile"), "w") as f:
            f.write('PATH="/opt/vorn-login-path:$PATH"; export PATH\n')
        self.start()
        port = self.direct_port()
        leg = self.joined(phone, port)
        work = os.path.join(self.v.root, "work dir")
        os.makedirs(work)
        path = self.result(self.exec(phone, leg, command='printf %s "$PATH"'))[1].decode()
        self.assertTrue(path.startswith("/opt/vorn-login-path:"), path)

        # Exit code and both streams; standard input; the working directory.
        cases = [
            (dict(command="printf out-$((2*3)); printf err-7 >&2; exit 3"), (3, b"out-6", b"err-7", False, False)),
            (dict(command="tr a-z A-Z", stdin_b64=base64.b64encode(b"piped in").decode()),
             (0, b"PIPED IN", b"", False, False)),
            (dict(command="pwd", cwd=work), (0, work.encode() + b"\n", b"", False, False)),
            # Ended by a signal of its own: -1, not a time-out.
            (dict(command="kill -9 $$"), (-1, b"", b"", False, False)),
        ]
        for params, want in cases:
            self.assertEqual(self.result(self.exec(phone, leg, **params)), want, params)

        # Input the command never reads does not hold it up.
        self.assertEqual(self.result(self.exec(phone, leg, command="exit 0",
                                               stdin_b64=base64.b64encode(os.urandom(4 * MIB)).decode())),
                         (0, b"", b"", False, False))
        # Called from a pane, it runs where that pane is.
        c = SessionClient(self, "maker")
        pane = c.new_session(name="work", cwd=work)["pane_id"]
        self.call("remote.status")  # hands the runtime the pane list
        phone.ok("attach", leg=leg, pane_id=pane)
        self.assertIn("event", phone.event("ATTACH_OK", leg))
        self.assertEqual(self.result(self.exec(phone, leg, command="pwd", pane_id=pane))[1], work.encode() + b"\n")

        # Output past the capture limit is cut at 8 MiB and flagged; the exit
        # code still comes through.
        code, out, err, truncated, timed_out = self.result(
            self.exec(phone, leg, command="head -c 10485760 /dev/zero; exit 4"))
        self.assertEqual((code, len(out), truncated, timed_out), (4, 8 * MIB, True, False))

        # Errors of the request and of the directory.
        a_file = os.path.join(work, "file")
        open(a_file, "w").close()
        for params, error in ((dict(command=""), "exec needs a command"),
                              (dict(command="true", stdin_b64="***"), "stdin_b64 is not base64"),
                              (dict(command="true", cwd=a_file), f"no such directory: {a_file}")):
            body = self.exec(phone, leg, **params)
            self.assertEqual((body["ok"], body.get("error")), (False, error), params)

        # At the time limit the whole command goes, with what it started in the
        # background, and the answer comes within the grace.
        pid_file = os.path.join(self.v.root, "child.pid")
        began = time.monotonic()
        code, out, _, _, timed_out = self.result(self.exec(
            phone, leg, timeout_ms=1000,
            command=f"sleep 600 & echo $! > '{pid_file}'; echo started; wait"))
        took = time.monotonic() - began
        self.assertEqual((code, out, timed_out), (-1, b"started\n", True))
        self.assertLess(took, 20, took)
        with open(pid_file) as f:
            child = int(f.read())
        self.assertTrue(self.v.wait_for(lambda: process_gone(child), timeout=10), child)

        # A background process that keeps the output open does not hold the
        # answer past the readers' grace.
        began = time.monotonic()
        code, out, _, _, timed_out = self.result(self.exec(phone, leg, command="(sleep 120 &); echo quick"))
        self.assertEqual((code, out, timed_out), (0, b"quick\n", False))
        self.assertLess(time.monotonic() - began, 20)

        # A view-only device and a share guest may not run anything.
        v_leg = self.joined(viewer, port)
        body = self.exec(viewer, v_leg, command=f"touch '{work}/viewer-ran'")
        self.assertEqual((body["ok"], body.get("error")), (False, "read-only"), body)
        g_leg = self.joined(guest, port)
        body = self.exec(guest, g_leg, command=f"touch '{work}/guest-ran'")
        self.assertFalse(body["ok"], body)
        self.assertEqual(body.get("error"), "unsupported", body)
        self.assertEqual(sorted(os.listdir(work)), ["file"])

        # One audit line per exec in vornd.log, with who and where; the text of
        # a command never reaches a log.
        log = hosting.read_text(self.v.log_path)
        short = phone.device_id[:8]
        self.assertIn(f"exec by {short}… (request 4) in {work}", log)
        self.assertEqual(log.count(f"exec by {short}…"), len(cases) + 7, log)
        for text in ("out-$((2*3))", "tr a-z A-Z", "sleep 600", "viewer-ran", "guest-ran", "head -c"):
            self.assertNotIn(text, log)
            self.assertNotIn(text, hosting.read_text(self.trace))

    def host_call(self, device, leg, method, pane_id=None, params=None):
        self.request += 1
        body = {"request_id": self.request, "method": method, "params": params or {}}
        if pane_id:
            body["pane_id"] = pane_id
        device.ok("send", leg=leg, type="HOST_CALL", body=body)
        reply = device.event("HOST_REPLY", leg)
        self.assertIn("event", reply, reply)
        self.assertEqual(reply["event"]["body"]["request_id"], self.request, reply)
        return reply["event"]["body"]

    def test_daemon_calls_are_offered_from_the_start(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone")
        self.start()
        pane = self.new_session("work")["pane_id"]
        self.call("remote.status")  # hands the runtime the pane list
        # No reload: the list the daemon started the runtime with is offered.
        leg, join_ok = HostedCase.joined(self, phone, self.direct_port())
        self.assertEqual(join_ok["host_calls"],
                         ["exec", "daemon.sessions", "daemon.who", "queue.get", "queue.add", "queue.update",
                          "queue.remove", "queue.move", "queue.pause", "queue.resume", "queue.send_now"])
        sessions = self.host_call(phone, leg, "daemon.sessions")
        self.assertTrue(sessions["ok"], sessions)
        self.assertEqual([r["id"] for r in sessions["result"]], [pane])
        who = self.host_call(phone, leg, "daemon.who")
        self.assertTrue(who["ok"], who)
        # Each call reaches its own checks, and a queue its pane.
        for method, pane_id, error in (("queue.get", None, "pane_id is required"),
                                       ("queue.get", pane, "not_attached"),
                                       ("daemon.info", None, "unsupported")):
            body = self.host_call(phone, leg, method, pane_id)
            self.assertEqual((body["ok"], body.get("error")), (False, error), (method, pane_id))
        phone.ok("attach", leg=leg, pane_id=pane)
        self.assertIn("event", phone.event("ATTACH_OK", leg))
        queue = self.host_call(phone, leg, "queue.get", pane)
        self.assertTrue(queue["ok"], queue)

    def test_tunnel_round_trips_10_mib_and_refused_ports_are_reported(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone")
        server = LoopbackServer(self, echo)
        self.start()
        leg = self.joined(phone, self.direct_port())

        phone.ok("tunnel_open", leg=leg, tunnel_id=1, port=server.port)
        opened = phone.event("TUNNEL_OPENED", leg)["event"]["body"]
        self.assertEqual((opened["tunnel_id"], opened["ok"]), (1, True), opened)
        size = 10 * MIB
        self.assertEqual(phone.ok("tunnel_send", leg=leg, tunnel_id=1, size=size, seed=26)["sent"], size)
        got = phone.ok("tunnel_read", leg=leg, tunnel_id=1, size=size, seed=26, timeout=120)
        self.assertEqual((got["received"], got["equal"]), (size, True), got)

        log = hosting.read_text(self.v.log_path)
        self.assertIn(f"tunnel 1 by {phone.device_id[:8]}… to 127.0.0.1:{server.port}", log)

        # A close after data reaches the service after that data.
        received = []

        def sink(conn, _):
            got = b""
            while data := conn.recv(65536):
                got += data
            received.append(got)

        sink_server = LoopbackServer(self, sink)
        phone.ok("tunnel_open", leg=leg, tunnel_id=3, port=sink_server.port)
        self.assertTrue(phone.event("TUNNEL_OPENED", leg)["event"]["body"]["ok"])
        phone.ok("tunnel_send", leg=leg, tunnel_id=3, size=MIB, seed=9)
        phone.ok("tunnel_close", leg=leg, tunnel_id=3)
        self.assertTrue(self.v.wait_for(lambda: received, timeout=15))
        self.assertEqual(received[0], pattern(9, MIB))

        # The service closing its side closes the tunnel at the device.
        def hello_and_go(conn, _):
            conn.sendall(b"bye")

        closer = LoopbackServer(self, hello_and_go)
        phone.ok("tunnel_open", leg=leg, tunnel_id=4, port=closer.port)
        self.assertTrue(phone.event("TUNNEL_OPENED", leg)["event"]["body"]["ok"])
        closed = phone.event("TUNNEL_CLOSE", leg)
        self.assertEqual(closed["event"]["body"]["tunnel_id"], 4, closed)
        self.assertEqual(phone.ok("tunnel_read", leg=leg, tunnel_id=4, size=3, timeout=1)["received"], 3)

        # Nobody listens: the refusal comes back at once.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        dead = closed.getsockname()[1]
        closed.close()
        phone.ok("tunnel_open", leg=leg, tunnel_id=2, port=dead)
        opened = phone.event("TUNNEL_OPENED", leg, timeout=10)["event"]["body"]
        self.assertEqual((opened["tunnel_id"], opened["ok"]), (2, False), opened)
        self.assertIn("refused", opened.get("error", "").lower(), opened)
        self.assertEqual(server.errors, [])

    def test_tunnel_stops_reading_while_the_device_takes_nothing(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone")
        size = 96 * MIB
        data = pattern(5, size)

        def source(conn, server):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
            view = memoryview(data)
            while server.written < size:
                n = conn.send(view[server.written:server.written + 65536])
                server.written += n

        server = LoopbackServer(self, source)
        pid = self.start()
        leg = self.joined(phone, self.direct_port())
        before = rss_kib(pid)

        phone.ok("pause", leg=leg)
        phone.ok("tunnel_open", leg=leg, tunnel_id=1, port=server.port)
        # The service writes until the host stops taking: then nothing moves.
        last, still = -1, 0
        deadline = time.monotonic() + 60
        while still < 4 and time.monotonic() < deadline:
            time.sleep(0.5)
            still = still + 1 if server.written == last else 0
            last = server.written
        self.assertEqual(still, 4, f"the service never stopped: {server.written} B")
        # About 1 MiB in the daemon; the rest is what the socket buffers hold.
        self.assertLess(server.written, 64 * MIB, server.written)
        # What it wrote sits in socket buffers, not in the daemon. (Under ASan
        # freed buffers wait in quarantine, so there RSS tells nothing.)
        if "address" not in os.environ.get("VORN_TEST_SANITIZE", ""):
            self.assertLess(rss_kib(pid) - before, 48 * 1024, (before, rss_kib(pid)))

        phone.ok("resume", leg=leg)
        self.assertTrue(phone.event("TUNNEL_OPENED", leg)["event"]["body"]["ok"])
        got = phone.ok("tunnel_read", leg=leg, tunnel_id=1, size=size, seed=5, timeout=240)
        self.assertEqual((got["received"], got["equal"]), (size, True), got)
        self.assertEqual(server.errors, [])


if __name__ == "__main__":
    unittest.main()
