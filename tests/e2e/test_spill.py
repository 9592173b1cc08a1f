"""Spilling end to end through the real binary: a session nobody watches
moves its output to disk, and a client that attaches again reads every byte
from offset 0 back, older than the ring included."""

import base64
import json
import os
import struct
import time
import unittest

from harness import VorndTestCase, connect, frame, read_frame

ATTACH, ATTACH_OK, DETACH, PANE_OPENED = 6, 7, 8, 10
OUTPUT, INPUT, ACK = 16, 17, 21
D_HELLO, D_WELCOME, SESSION_NEW = 112, 113, 115

# Lines of a known stream, several MiB in all: more than the 4 MiB ring.
LINES = 90000


def expected_stream():
    # The terminal turns each LF into CR LF.
    return b"".join(b"%08d the known stream, spilled and read back\r\n" % i for i in range(LINES))


class Conn:
    def __init__(self, case):
        self.case = case
        self.sock = connect(case.v.socket_path)
        case.addCleanup(self.sock.close)
        self.held = []
        self.received = b""
        self.send(D_HELLO, {"proto": 1, "client": "e2e", "platform": "linux", "client_id": "spill"})
        self.take(D_WELCOME)

    def send(self, t, body=b""):
        self.sock.sendall(frame(t, body))

    def take(self, t, timeout=15.0):
        for i, (ft, body) in enumerate(self.held):
            if ft == t:
                del self.held[i]
                return body
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = read_frame(self.sock, max(0.01, deadline - time.monotonic()))
            if got is None:
                raise EOFError
            ft, body = got
            if ft == OUTPUT:
                self.received += body[4:]
                continue
            body = json.loads(body) if body else None
            if ft == t:
                return body
            self.held.append((ft, body))
        self.case.fail(f"no frame of type {t}")

    def read_until(self, pane_id, needle, timeout=60.0):
        """Reads output, acknowledging it, until `needle` has arrived."""
        deadline = time.monotonic() + timeout
        acked = 0
        while needle not in self.received[-len(needle) - 65536:]:
            self.case.assertLess(time.monotonic(), deadline, f"{needle!r} did not arrive")
            try:
                got = read_frame(self.sock, 1.0)
            except (TimeoutError, OSError):
                continue
            if got is None:
                raise EOFError
            ft, body = got
            if ft == OUTPUT:
                self.received += body[4:]
            else:
                self.held.append((ft, json.loads(body) if body else None))
            if len(self.received) - acked >= 65536 or needle in self.received[-len(needle) - 65536:]:
                acked = len(self.received)
                self.send(ACK, {"pane_id": pane_id, "received": self.base + acked, "epoch": 0})
        return self.received

    def attach(self, pane_id, start):
        self.received = b""
        self.base = start
        self.send(ATTACH, {"pane_id": pane_id, "from": start})
        return self.take(ATTACH_OK)


class SpillAndRestore(VorndTestCase):
    def setUp(self):
        super().setUp()
        self.v.write_config("spill-after-ms = 300\nspill-max-lines = 1000000\n")
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))

    def row(self, pane_id):
        r = self.v.run("ls", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [x for x in json.loads(r.stdout) if x.get("id") == pane_id]
        return rows[0] if rows else None

    def test_unwatched_output_spills_and_reads_back_byte_for_byte(self):
        c = Conn(self)
        c.send(SESSION_NEW, {"request_id": 1, "cols": 80, "rows": 24, "name": "spilly"})
        pane_id = c.take(PANE_OPENED)["pane_id"]
        ok = c.attach(pane_id, 0)
        self.assertEqual(ok["offset"], 0)
        done = os.path.join(self.v.home, "done")
        script = ("import sys\n"
                  f"for i in range({LINES}):\n"
                  "    sys.stdout.write('%08d the known stream, spilled and read back\\n' % i)\n")
        with open(os.path.join(self.v.home, "gen.py"), "w") as f:
            f.write(script)
        # The stream starts once the session has spilled: the test says when.
        go = os.path.join(self.v.home, "go")
        cmd = (f"while [ ! -e {go} ]; do sleep 0.1; done; python3 {self.v.home}/gen.py; echo END-$((6*7)); "
               f"touch {done}\r")
        c.send(INPUT, struct.pack(">I", 0) + cmd.encode())
        c.read_until(pane_id, b"touch")
        c.send(DETACH, {"pane_id": pane_id})

        self.assertTrue(self.v.wait_for(lambda: (self.row(pane_id) or {}).get("spilled") is True, timeout=30),
                        self.row(pane_id))
        open(go, "w").close()
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(done), timeout=60))
        row = self.row(pane_id)
        self.assertTrue(row["spilled"])
        self.assertGreater(row["spill_bytes"], 0)

        self.assertGreater(row["spilled_rows"], 0)

        # A client without an offset gets a snapshot whose history starts
        # with rows the VT worker moved to disk.
        late = Conn(self)
        late.send(ATTACH, {"pane_id": pane_id})
        snap = base64.b64decode(late.take(ATTACH_OK)["snapshot"])
        self.assertIn(b"00000000 the known stream", snap)
        self.assertIn(b"%08d the known stream" % (LINES - 1), snap)
        self.assertLess(snap.index(b"00000000 the known"), snap.index(b"%08d the known" % (LINES - 1)))

        back = Conn(self)
        ok = back.attach(pane_id, 0)
        self.assertEqual((ok["offset"], ok.get("reset", False), ok.get("snapshot", "")), (0, False, ""))
        got = back.read_until(pane_id, b"END-42\r\n")
        stream = expected_stream()
        self.assertGreater(len(stream), 4 << 20)
        at = got.find(stream[:200])
        self.assertGreaterEqual(at, 0, got[:2000])
        self.assertTrue(got[at:at + len(stream)] == stream, "the stream read back differs")
        self.assertFalse(self.row(pane_id)["spilled"])

        # A second client from an offset in the middle gets exactly the rest.
        mid = Conn(self)
        ok = mid.attach(pane_id, at + 1234567)
        self.assertEqual((ok["offset"], ok.get("reset", False)), (at + 1234567, False))
        rest = mid.read_until(pane_id, b"END-42\r\n")
        self.assertTrue(rest == got[at + 1234567:at + 1234567 + len(rest)])


if __name__ == "__main__":
    unittest.main()
