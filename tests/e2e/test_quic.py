"""The QUIC listener through the real daemon, with quic-go as the client.

The peer (quicpeer/main.go) is built once, offline, from Debian's Go sources
in setUpModule. It pins the offer's certificate and reports each connection as
JSON lines: handshake, answer, frames, and the close it saw."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import VorndTestCase, frame, D_HELLO, D_WELCOME, PANE_LIST

HERE = os.path.dirname(os.path.abspath(__file__))
CERT_NAME = "vorn-daemon-quic.invalid"


def build_peer(workdir):
    """go build with no network: GOPATH reaches Debian's packaged sources."""
    env = dict(os.environ, GO111MODULE="off", GOPROXY="off", GOFLAGS="",
               GOPATH=os.path.join(workdir, "gopath") + ":/usr/share/gocode",
               GOCACHE=os.path.join(workdir, "gocache"))
    out = os.path.join(workdir, "quicpeer")
    subprocess.run(["go", "build", "-o", out, os.path.join(HERE, "quicpeer", "main.go")],
                   env=env, check=True, capture_output=True, timeout=240)
    return out


def hello_hex(client="quic/1"):
    return frame(D_HELLO, {"proto": 1, "client": client, "platform": "linux",
                           "client_id": client + "-1"}).hex()


PEER = {}


def setUpModule():
    PEER["dir"] = tempfile.mkdtemp(prefix="vornd-quicpeer-")
    PEER["bin"] = build_peer(PEER["dir"])


def tearDownModule():
    shutil.rmtree(PEER.pop("dir"), ignore_errors=True)


class QuicCase(VorndTestCase):
    def setUp(self):
        super().setUp()
        self.peer_bin = PEER["bin"]
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(self.v.lock_record))

    def offer_line(self):
        r = self.v.run("quic-bootstrap")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout.count(b"\n"), 1)
        return r.stdout.decode().strip()

    def offer(self):
        return json.loads(self.offer_line())

    def peer(self, offer, *args, timeout="15s", stdin=None, wait=60):
        r = subprocess.run([self.peer_bin, "-offer", json.dumps(offer), "-timeout", timeout, *args],
                           capture_output=True, timeout=wait, input=stdin)
        self.assertEqual(r.stderr, b"")
        return [json.loads(line) for line in r.stdout.decode().splitlines()]

    def who(self):
        r = self.v.run("who", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def assert_refused(self, events, what):
        self.assertNotIn("answer", [e["event"] for e in events], what)
        self.assertEqual(self.who(), [], what)

    AUTH_FAILED = {"event": "closed", "kind": "application", "code": 1,
                   "reason": "authorization failed", "remote": True}


class OfferAndCertificate(QuicCase):
    def test_offer_fields_certificate_and_dual_stack_port(self):
        line = self.offer_line()
        self.assertEqual(re.findall(r'"(\w+)":', line), ["certificate", "port", "resume", "token", "version"])
        first = json.loads(line)
        self.assertEqual(first["version"], 1)
        for key in ("token", "resume"):
            self.assertEqual(len(first[key]), 44)
            self.assertTrue(first[key].endswith("=") and not first[key].endswith("=="))
            self.assertEqual(len(base64.b64decode(first[key])), 32)

        der = os.path.join(self.v.root, "cert.der")
        with open(der, "wb") as f:
            f.write(base64.b64decode(first["certificate"]))
        text = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-text"],
                              capture_output=True, check=True).stdout.decode()
        self.assertIn("Signature Algorithm: ecdsa-with-SHA256", text)
        self.assertIn("ASN1 OID: prime256v1", text)
        self.assertIn("Not Before: Jan  1 00:00:00 1975 GMT", text)
        self.assertIn("Not After : Jan  1 00:00:00 4096 GMT", text)
        self.assertEqual(re.findall(r"DNS:([^\s,]+)", text), [CERT_NAME])
        self.assertEqual(len(CERT_NAME), 24)

        second = self.offer()
        self.assertEqual((second["port"], second["certificate"]), (first["port"], first["certificate"]))
        self.assertNotEqual(second["token"], first["token"])
        self.assertNotEqual(second["resume"], first["resume"])

        # One socket carries both families.
        for addr, offer in (("127.0.0.1", first), ("::1", second)):
            events = self.peer(offer, "-addr", addr, "-send", hello_hex(), "-frames", "1")
            self.assertEqual([e["event"] for e in events], ["handshake", "answer", "frame"], addr)
            self.assertEqual(events[1]["hex"], "01")


class Authorization(QuicCase):
    def test_token_bridges_hello_once(self):
        offer = self.offer()
        p = subprocess.Popen([self.peer_bin, "-offer", json.dumps(offer), "-send", hello_hex(),
                              "-frames", "2", "-hold", "-timeout", "30s"], stdout=subprocess.PIPE)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.addCleanup(p.stdout.close)
        events = [json.loads(p.stdout.readline()) for _ in range(4)]
        self.assertEqual([e["event"] for e in events], ["handshake", "answer", "frame", "frame"])
        self.assertEqual(events[1]["hex"], "01")
        self.assertEqual([e["type"] for e in events[2:]], [D_WELCOME, PANE_LIST])
        self.assertEqual(json.loads(events[2]["body"])["proto"], 1)
        self.assertEqual(json.loads(events[3]["body"]), {"panes": []})
        self.assertEqual([(c["client"], c["client_id"]) for c in self.who()], [("quic/1", "quic/1-1")])

        # The token is spent, also while its first connection lives.
        self.assertEqual(self.peer(offer, "-send", hello_hex("again/1"))[-1], self.AUTH_FAILED)
        self.assertEqual([c["client"] for c in self.who()], ["quic/1"])
        p.kill()

    def test_resume_rotation(self):
        offer = self.offer()
        unredeemed = self.offer()
        self.assertEqual(self.peer(unredeemed, "-mode", "resume")[-1], self.AUTH_FAILED)
        self.assertEqual([e["event"] for e in self.peer(offer, "-frames", "0", timeout="2s")][:2],
                         ["handshake", "answer"])

        events = self.peer(offer, "-mode", "resume", timeout="2s")
        answer = events[1]
        self.assertEqual(answer["event"], "answer")
        self.assertEqual(len(bytes.fromhex(answer["hex"])), 33)
        self.assertEqual(answer["hex"][:2], "01")
        self.assertNotEqual(answer["resume"], offer["resume"])

        self.assertEqual(self.peer(offer, "-mode", "resume")[-1], self.AUTH_FAILED)
        events = self.peer(offer, "-mode", "resume", "-secret", answer["resume"], "-send", hello_hex(),
                           "-frames", "1")
        self.assertEqual([e["event"] for e in events], ["handshake", "answer", "frame"])
        self.assertEqual(events[2]["type"], D_WELCOME)

    def test_refusals(self):
        offer = self.offer()
        cases = [
            ("wrong magic", ["-magic", "564f524e51310001"], "auth"),
            ("magic of six bytes", ["-magic", "564f524e5131"], "auth"),
            ("short preamble", ["-preamble", "20"], "auth"),
            ("unknown token", ["-secret", base64.b64encode(b"\x07" * 32).decode()], "auth"),
            ("ALPN h3", ["-alpn", "h3"], "tls"),
            ("no ALPN", ["-alpn", "none"], "tls"),
            ("TLS 1.2", ["-tls12"], "tls"),
        ]
        for what, args, kind in cases:
            events = self.peer(offer, *args, "-send", hello_hex())
            self.assert_refused(events, what)
            if kind == "auth":
                self.assertEqual(events[-1], self.AUTH_FAILED, what)
            else:
                self.assertNotIn("handshake", [e["event"] for e in events], what)
                self.assertEqual(events[-1]["kind"], "transport", what)
        # None of them used up the token.
        self.assertIn("answer", [e["event"] for e in self.peer(offer, "-frames", "0", timeout="2s")])

    def test_five_second_authorization_deadline(self):
        offer = self.offer()
        for what, args in (("no stream", ["-mode", "none"]), ("part of the preamble", ["-preamble", "20"])):
            start = time.monotonic()
            events = self.peer(offer, *args, timeout="20s")
            took = time.monotonic() - start
            self.assertEqual(events[-1], self.AUTH_FAILED, what)
            self.assertGreater(took, 4.5, what)
            self.assertLess(took, 12, what)
            self.assert_refused(events, what)


class Limits(QuicCase):
    def udp_sockets_of(self, pid):
        inodes = set()
        for table in ("/proc/net/udp", "/proc/net/udp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    inodes.add(line.split()[9])
        fds = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            m = re.fullmatch(r"socket:\[(\d+)\]", target)
            if m and m.group(1) in inodes:
                fds.append(fd)
        return fds

    def test_sixty_four_tasks_then_refused_and_all_end_at_shutdown(self):
        offers = "".join(self.offer_line() + "\n" for _ in range(64))
        p = subprocess.Popen([self.peer_bin, "-count", "64", "-send", hello_hex("many/1"), "-timeout", "40s"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.addCleanup(p.stdout.close)
        p.stdin.write(offers.encode())
        p.stdin.close()
        self.assertEqual(json.loads(p.stdout.readline()), {"event": "ready", "bridged": 64})
        extra = json.loads(p.stdout.readline())
        self.assertEqual((extra["event"], extra["kind"], extra["code"], extra["remote"]),
                         ("extra", "transport", 2, True))  # CONNECTION_REFUSED
        self.assertEqual(len(self.v.wait_for(lambda: len(self.who()) == 64 and self.who())), 64)

        pid = self.v.lock_record()["pid"]
        os.kill(pid, signal.SIGTERM)
        ended = json.loads(p.stdout.readline())
        self.assertEqual(ended["event"], "ended")
        # The daemon's final flush closes each bridge ("relay closed"); the
        # listener's shutdown closes whatever is left ("daemon shutdown").
        self.assertEqual(sum(ended["closes"].values()), 64)
        self.assertLessEqual(set(ended["closes"]),
                             {"application 0 relay closed", "application 0 daemon shutdown"})
        p.wait(timeout=10)

    def test_restart_gives_a_new_certificate_and_ends_the_old_port(self):
        old = self.offer()
        pid = self.v.lock_record()["pid"]
        self.assertEqual(len(self.udp_sockets_of(pid)), 1)
        started = self.v.lock_record()["started"]
        r = self.v.run("restart", "--yes")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: (self.v.lock_record() or {}).get("started", started) != started))
        new = self.offer()
        self.assertNotEqual(new["certificate"], old["certificate"])
        # The same process, one UDP socket: the old one did not survive the exec.
        self.assertEqual(self.v.lock_record()["pid"], pid)
        self.assertEqual(len(self.udp_sockets_of(pid)), 1)
        events = self.peer(old, timeout="6s")
        self.assert_refused(events, "offer from before the restart")
        self.assertIn("answer", [e["event"] for e in self.peer(new, "-frames", "0", timeout="2s")])


if __name__ == "__main__":
    unittest.main()
