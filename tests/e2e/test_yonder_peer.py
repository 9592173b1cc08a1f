"""This device joining a host: a second remote-access runtime (vorn-test-peer)
acting as a device joins a hosting daemon through the loopback relay double,
races the direct candidate the host offers on 127.0.0.1 and switches to it;
then it attaches a pane, types into the shell, paces the host's output by its
ACKs, hears of a session started after it joined, asks for a fresh screen,
uploads a file, opens a session and detaches."""

import json
import os
import subprocess
import time
import unittest

from harness import *  # noqa: F401,F403 (VorndTestCase)
from test_yonder import RelayDouble

TEST_PEER = os.environ.get("VORN_TEST_PEER") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "tests", "vorn-test-peer")


class TestPeer:
    """vorn-test-peer, one JSON command per line."""

    def __init__(self, case):
        self.proc = subprocess.Popen([TEST_PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        case.addCleanup(self.stop)

    def cmd(self, name, **args):
        self.proc.stdin.write(json.dumps(dict(cmd=name, **args)) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.cmd("quit")
            except (OSError, ValueError):
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class PeerJoinTest(VorndTestCase):
    def setUp(self):
        super().setUp()
        self.trace = os.path.join(self.v.root, "yonder-trace.log")
        self.v.env["VORND_YONDER_TRACE"] = self.trace

    def host_lines(self):
        """The host runtime's lines: vornd.log keeps warnings, the trace the rest."""
        text = ""
        for path in (self.trace, self.v.log_path):
            try:
                with open(path, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def output_until(self, peer, pane, marker, consume=True):
        got = peer.cmd("take_output", pane_id=pane, until=marker, consume=consume)
        self.assertTrue(got.get("found"), (got, self.host_lines()[-2000:]))
        return got["bytes"]

    def commands_over_the_direct_leg(self, peer, pane):
        # Attach: the screen first, then the shell's output.
        self.assertTrue(peer.cmd("attach", pane_id=pane).get("ok"))
        attached = peer.cmd("recv", type="attached", timeout=15)
        self.assertTrue(attached.get("ok"), (attached, self.host_lines()[-2000:]))
        self.assertEqual(attached["event"]["pane_id"], pane)
        self.assertGreater(attached["event"]["snapshot"], 0)
        self.assertGreater(attached["event"]["cols"], 0)
        self.assertIn("ATTACH → pane " + pane + " over direct",
                      [e.get("text") for e in peer.cmd("events")["events"]])

        # Typed input reaches the shell.
        self.assertTrue(peer.cmd("input", pane_id=pane, text="echo typed-$((6*7))\r").get("ok"))
        self.output_until(peer, pane, "typed-42")

        # Under 64 KiB consumed: only the half-second rule acknowledges it, on
        # the runtime's once-a-second tick. Then nearly a whole window of
        # output, not consumed: had that ACK not gone out, the two together
        # would pass the host's 512 KiB window (plus one 16 KiB batch) and
        # throttle the pane.
        peer.cmd("input", pane_id=pane, text="head -c 60000 /dev/zero | tr '\\0' a; echo; echo small-$((2+3))\r")
        self.output_until(peer, pane, "small-5")
        time.sleep(1.6)
        peer.cmd("input", pane_id=pane, text="head -c 500000 /dev/zero | tr '\\0' b; echo; echo large-$((3+4))\r")
        held = self.output_until(peer, pane, "large-7", consume=False)
        self.assertGreater(held, 500000)
        time.sleep(0.5)
        self.assertNotIn(f"pane {pane} throttled", self.host_lines())

        # Consumed at last: more than 65535 bytes at once go out as one ACK,
        # and output flows on: a megabyte, twice the window, arrives whole
        # under the device's ACKs, without a resynchronisation.
        self.assertTrue(peer.cmd("consumed", pane_id=pane, bytes=held).get("ok"))
        peer.cmd("input", pane_id=pane,
                 text="for i in 1 2 3 4 5 6 7 8 9 10; do head -c 100000 /dev/zero | tr '\\0' c; sleep 0.05; done;"
                      " echo; echo paced-$((4+5))\r")
        self.assertGreater(self.output_until(peer, pane, "paced-9"), 1000000)
        self.assertNotIn("dropping OUTPUT, resyncing", self.host_lines())
        self.assertEqual([e for e in peer.cmd("events")["events"] if e["type"] == "resync"], [])

        # A session started now reaches the joined device as a new pane list.
        SessionClient(self, "maker2").new_session(name="later")
        listed = peer.cmd("recv", type="pane_list", timeout=15)
        self.assertTrue(listed.get("ok"), (listed, self.host_lines()[-2000:]))
        self.assertEqual(listed["event"]["panes"], 2, listed)
        self.assertIn(pane, listed["event"]["pane_ids"])

        # A fresh screen on request, in the next epoch; output goes on after it.
        self.assertTrue(peer.cmd("resync", pane_id=pane).get("ok"))
        resync = peer.cmd("recv", type="resync", timeout=15)
        self.assertTrue(resync.get("ok"), (resync, self.host_lines()[-2000:]))
        self.assertEqual(resync["event"]["epoch"], attached["event"]["epoch"] + 1)
        peer.cmd("input", pane_id=pane, text="echo again-$((5+6))\r")
        self.output_until(peer, pane, "again-11")

        # An upload lands in the host's inbox.
        self.assertTrue(peer.cmd("upload", transfer_id=7, file_name="notes.txt", text="from the device\n").get("ok"))
        done = peer.cmd("recv", type="upload_done", timeout=15)
        self.assertTrue(done.get("ok"), (done, self.host_lines()[-2000:]))
        self.assertEqual(done["event"]["transfer_id"], 7)
        self.assertIsNone(done["event"]["error"], done)
        with open(done["event"]["path"]) as f:
            self.assertEqual(f.read(), "from the device\n")

        # A hosting daemon opens sessions for its paired devices: the new pane
        # comes back by id, and in the next pane list.
        self.assertTrue(peer.cmd("pane_open", request_id=5).get("ok"))
        opened = peer.cmd("recv", type="pane_opened", timeout=15)
        self.assertTrue(opened.get("ok"), (opened, self.host_lines()[-2000:]))
        self.assertEqual(opened["event"]["request_id"], 5)
        self.assertIsNone(opened["event"]["error"], opened)
        new_pane = opened["event"]["pane_id"]
        self.assertTrue(new_pane, opened)
        self.assertNotEqual(new_pane, pane)
        self.assertTrue(self.v.wait_for(lambda: new_pane in peer.cmd("recv", type="pane_list", timeout=1)
                                        .get("event", {}).get("pane_ids", []), timeout=15))

        # Detached, the pane takes no more input: what is still typed at it
        # is dropped by the host.
        self.assertTrue(peer.cmd("detach", pane_id=pane).get("ok"))
        self.assertTrue(peer.cmd("input", pane_id=pane, text="echo gone\r").get("ok"))
        self.assertTrue(self.v.wait_for(
            lambda: "dropped input (not-attached)" in self.host_lines(), timeout=10),
            self.host_lines()[-2000:])

    def hosting_daemon_and_peer(self):
        """A hosting daemon and a seeded, started vorn-test-peer; gives the
        relay double, the peer and the peer's state file."""
        relay = RelayDouble(self)
        # The host's account as the peer seeds it, so that the host's account
        # fetch keeps it trusted.
        relay.cmd("set", replies={"/v1/me": {"device_id": "x", "account": {
            "role": "host", "trust": "trusted", "email": "owner@example.test", "tier": "free"}}})
        peer = TestPeer(self)
        os.makedirs(self.v.data_dir, mode=0o700, exist_ok=True)
        peer_dir = os.path.join(self.v.root, "peer")
        os.makedirs(peer_dir, mode=0o700)
        peer_state = os.path.join(peer_dir, "yonder-state.json")
        seeded = peer.cmd("seed", state=peer_state, secrets=os.path.join(peer_dir, "yonder-secrets.json"),
                          host_state=os.path.join(self.v.data_dir, "yonder-state.json"),
                          host_secrets=os.path.join(self.v.data_dir, "yonder-secrets.json"))
        self.assertTrue(seeded.get("ok"), seeded)

        self.v.write_config(f"yonder = true\nyonder-relay = {relay.url}\nyonder-takeover = always\n")
        r = self.v.run("run", "--detach", env={"VORND_DIRECT_LOOPBACK": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)
        inbox = relay.cmd("ws_wait", kind="inbox", timeout=20)
        self.assertTrue(inbox.get("ok"), inbox)
        self.assertEqual(inbox["conns"][0]["device"], seeded["host_device_id"])

        # A session, published before the device joins: JOIN_OK lists it.
        SessionClient(self, "maker").new_session(name="work")
        self.assertTrue(peer.cmd("start", relay_url=relay.url).get("ok"))
        return relay, peer, peer_state

    def test_without_prefer_direct_the_device_stays_on_the_relay_and_types_there(self):
        relay, peer, _ = self.hosting_daemon_and_peer()
        self.assertTrue(peer.cmd("join").get("ok"))
        joined = peer.cmd("recv", type="joined", timeout=20)
        self.assertTrue(joined.get("ok"), joined)
        self.assertEqual(joined["event"]["transport"], "relay")
        pane = joined["event"]["pane_ids"][0]
        self.assertTrue(peer.cmd("attach", pane_id=pane).get("ok"))
        self.assertTrue(peer.cmd("recv", type="attached", timeout=15).get("ok"))
        logs = [e.get("text") for e in peer.cmd("events")["events"]]
        self.assertIn("ATTACH → pane " + pane + " over relay", logs)
        self.assertFalse([t for t in logs if t and t.startswith("direct: racing ")], logs)
        self.assertTrue(peer.cmd("input", pane_id=pane, text="echo relayed-$((6*7))\r").get("ok"))
        self.output_until(peer, pane, "relayed-42")
        self.assertTrue(peer.cmd("leave").get("ok"))
        self.assertEqual(peer.cmd("recv", type="ended", timeout=10)["event"]["reason"], "left")
        closed = relay.cmd("ws_wait", kind="peer", closed=True, timeout=10)
        self.assertTrue(closed.get("ok"), closed)

    def test_joins_switches_to_the_loopback_listener_and_works_a_pane(self):
        relay, peer, peer_state = self.hosting_daemon_and_peer()
        self.assertTrue(peer.cmd("join", prefer_direct=True).get("ok"))
        joined = peer.cmd("recv", type="joined", timeout=20)
        self.assertTrue(joined.get("ok"), joined)
        self.assertEqual(joined["event"]["transport"], "direct")
        self.assertEqual(joined["event"]["panes"], 1)

        events = peer.cmd("events")["events"]
        logs = [e["text"] for e in events if e["type"] == "log"]
        self.assertIn("relay: connected ?peer= — HELLO → JOIN", logs)
        racing = [t for t in logs if t.startswith("direct: racing ")]
        self.assertEqual(len(racing), 1, logs)
        switched = [t for t in logs if t.startswith("switched to direct ")]
        self.assertEqual(len(switched), 1, logs)
        addr = switched[0][len("switched to direct "):]
        # The host offers its own interface addresses, loopback among them;
        # the first to answer wins, and every one of them is this machine's.
        port = addr.rsplit(":", 1)[1]
        self.assertIn(f"127.0.0.1:{port}", racing[0])
        self.assertIn(addr, racing[0])
        self.assertEqual(logs.count("BYE → relay leg released with reason=switched"), 1, logs)
        # The relay leg is gone: the peer's connection at the relay closed.
        closed = relay.cmd("ws_wait", kind="peer", closed=True, timeout=10)
        self.assertTrue(closed.get("ok"), closed)

        self.commands_over_the_direct_leg(peer, joined["event"]["pane_ids"][0])

        # Leaving ends the driver; the address it switched to is remembered.
        self.assertTrue(peer.cmd("leave").get("ok"))
        ended = peer.cmd("recv", type="ended", timeout=10)
        self.assertEqual(ended["event"]["reason"], "left")
        peer.stop()
        with open(peer_state) as f:
            rows = json.load(f)["pairs"]
        self.assertEqual([row.get("direct_addrs") for row in rows], [[addr]])


if __name__ == "__main__":
    unittest.main()
