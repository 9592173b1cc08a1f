"""Hostile peers against the real daemon's direct listener and a relay that
announces stream after stream: floods of silent connections, messages that
are not session frames before a HELLO, replayed HELLOs, strangers' first
frames and thousands of `client.attached`. An honest device still joins,
nothing stays open for good, the audit log stays readable and the runtime
keeps answering. Every connection goes to 127.0.0.x."""

import base64
import os
import re
import resource
import socket
import struct
import threading
import unittest

from device import TestDevice
from harness import SessionClient, VorndTestCase, read_text
from test_hosting import Hosting


def tcp(port, source="127.0.0.2"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def ws_frame(opcode, payload, fin=True):
    """One client frame, masked as a client must."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def ws_open(port, source="127.0.0.2"):
    """A raw WebSocket to the listener, upgraded; None when it was refused."""
    s = tcp(port, source)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(f"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n\r\n".encode())
    s.settimeout(15)
    head = b""
    try:
        while b"\r\n\r\n" not in head:
            got = s.recv(4096)
            if not got:
                s.close()
                return None
            head += got
    except OSError:
        s.close()
        return None
    return s if head.startswith(b"HTTP/1.1 101") else None


def closed_by_host(s, timeout=30):
    """Whether the host ends the connection within `timeout` (reading and
    dropping whatever it sends before that)."""
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except OSError:
        return False


class HostilePeers(Hosting, VorndTestCase):
    def setUp(self):
        super().setUp()
        self.phone = self.paired(name="Phone")
        self.socks = []
        self.addCleanup(self.close_all)

    def close_all(self):
        for s in self.socks:
            s.close()

    def keep(self, s):
        if s is not None:
            self.socks.append(s)
        return s

    def phone_joins(self, port):
        leg = self.phone.cmd("direct", port=port)
        self.assertTrue(leg.get("ok"), leg)
        ok = self.phone.event("JOIN_OK", leg["leg"], timeout=20)
        self.assertIn("event", ok, ok)
        return leg["leg"]

    def test_a_flood_of_silent_connections_leaves_room_for_a_device(self):
        self.start()
        port = self.direct_port()
        stop = threading.Event()
        flood = []

        def reopen():
            # The attacker keeps forty silent connections open, reopening
            # each one the host closes, until the test is over.
            while not stop.is_set():
                for i, s in enumerate(flood):
                    s.settimeout(0)
                    try:
                        gone = s.recv(1) == b""
                    except BlockingIOError:
                        gone = False
                    except OSError:
                        gone = True
                    if gone:
                        s.close()
                        try:
                            flood[i] = tcp(port)
                        except OSError:
                            pass
                stop.wait(0.05)

        for _ in range(40):
            flood.append(tcp(port))
        attacker = threading.Thread(target=reopen, daemon=True)
        attacker.start()

        def finish():
            stop.set()
            attacker.join()
            for s in flood:
                s.close()

        self.addCleanup(finish)
        self.assertTrue(self.v.wait_for(lambda: "too many connections waiting for a handshake"
                                        in read_text(self.trace), timeout=15), read_text(self.trace)[-2000:])
        self.phone_joins(port)

    def test_nothing_but_a_session_frame_counts_as_a_first_message(self):
        # A daemon with few descriptors: the listener must leave it its own.
        limits = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, limits[1]))
        try:
            self.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
        port = self.direct_port()
        cases = [
            ("text", ws_frame(0x1, b"hello")),
            ("control frame", ws_frame(0x2, b"\x01\x01\x00\x00\x00\x00{}")),
            ("one byte", ws_frame(0x2, b"a")),
            ("ping", ws_frame(0x9, b"p")),
            ("unfinished fragments", ws_frame(0x2, b"\x01\x02\x00\x00\x00\x00" + b"x" * 2000, fin=False)
             + ws_frame(0x0, b"x" * 2000, fin=False) + ws_frame(0x0, b"x" * 2000, fin=False)),
        ]
        for name, data in cases:
            with self.subTest(name):
                s = self.keep(ws_open(port))
                self.assertIsNotNone(s, name)
                s.sendall(data)
                self.assertTrue(closed_by_host(s), name)
        # Hundreds of them at once take neither the daemon's descriptors nor
        # a device's place.
        held = []
        for i in range(300):
            s = ws_open(port)
            if s is None:
                break
            try:
                s.sendall(ws_frame(0x2, b"a"))
            except OSError:
                pass
            held.append(self.keep(s))
        c = SessionClient(self, "after-the-flood")
        c.sock.close()
        r = self.v.run("ls", timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.phone_joins(port)

    def test_a_replayed_hello_does_not_hold_a_connection(self):
        self.start()
        port = self.direct_port()
        leg = self.phone_joins(port)
        hello = bytes.fromhex(self.phone.ok("sent", leg=leg, index=0)["hex"])
        s = self.keep(ws_open(port))
        self.assertIsNotNone(s)
        s.sendall(ws_frame(0x2, hello))
        self.assertTrue(self.v.wait_for(lambda: read_text(self.trace).count("authenticated as " + self.phone.device_id[:8])
                                        >= 2, timeout=15), read_text(self.trace)[-2000:])
        # It verifies, but never opens a sealed frame: gone at the deadline.
        self.assertTrue(closed_by_host(s, timeout=40))
        self.assertTrue(self.v.wait_for(lambda: "gone (handshake interrupted)" in read_text(self.trace), timeout=15),
                        read_text(self.trace)[-2000:])
        state = self.phone.ok("session", leg=leg)
        self.assertTrue(state["joined"], state)

    def test_refusals_of_strangers_are_counted_not_each_written(self):
        for i in range(3):
            TestDevice(self).seed(self.v.data_dir, pair_id=f"p-other-{i}", name=f"Other {i}")
        self.start()
        port = self.direct_port()
        stranger = TestDevice(self)
        stranger.seed(self.v.data_dir, paired=False, account=False)
        strangers = 60
        for i in range(strangers):
            r = stranger.cmd("direct", port=port)
            self.assertTrue(r.get("ok"), r)
            self.assertTrue(stranger.cmd("recv", leg=r["leg"], timeout=20).get("closed"))
        line = "HELLO did not verify against any of the 4 known pair(s); refusing"

        def accounted():
            log = read_text(self.v.log_path)
            told = log.count(line)
            counted = sum(int(n) for n in re.findall(r"direct: (\d+) more refusal\(s\) like the last", log))
            return told + counted == strangers and told < strangers

        # The count of the last window comes with a tick after the window.
        self.assertTrue(self.v.wait_for(accounted, timeout=40), read_text(self.v.log_path)[-3000:])
        self.phone_joins(port)

    def test_a_relay_flood_of_attachments_is_capped_and_ends(self):
        self.start()
        self.inbox_up()
        inbox = self.relay.cmd("ws_wait", kind="inbox")["conns"][0]["id"]
        streams = list(range(5000, 8000))
        device = {"device_id": self.phone.device_id, "name": "Phone", "platform": "linux"}
        r = self.relay.cmd("ws_send", id=inbox, controls=[{"t": "client.attached", "stream_id": n, "device": device}
                                                          for n in streams])
        self.assertTrue(r.get("ok"), r)
        # Requests are answered while the announcements are handled.
        self.assertIn("relay", self.call("remote.status"))

        def all_kicked():
            kicked = {k.get("stream_id") for k in self.relay.cmd("kicks")["kicks"] if k.get("t") == "kick"}
            return kicked.issuperset(streams)

        # The oldest go as newer ones come; the newest few at the deadline.
        self.assertTrue(self.v.wait_for(all_kicked, timeout=60))
        self.assertTrue(self.v.wait_for(lambda: "too many streams" in read_text(self.trace), timeout=5))
        relay_leg = self.phone.ok("relay", url=self.relay.url)["leg"]
        self.assertIn("event", self.phone.event("JOIN_OK", relay_leg, timeout=20))


if __name__ == "__main__":
    unittest.main()
