"""Port mapping through the real daemon: vornd, the relay double and the
device (vorn-test-peer) all run inside a network namespace of the test's own,
whose router is the fake gateway in a second namespace. The host maps its
direct listener with PCP and offers the public address to the joining device
as a `mapped` candidate in JOIN_OK. Nothing leaves the two namespaces; without
CAP_NET_ADMIN the test skips."""

import ctypes
import json
import os
import subprocess
import unittest

from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase)
import test_yonder_peer as peer_e2e

FAKE_GATEWAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake-gateway", "fake_gateway.py")
CLONE_NEWNET = 0x40000000


def sh(*argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def setns(fd):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


class TestNetwork:
    """Two namespaces joined by a veth pair: the gateway's (10.27.0.1) and the
    client's (10.27.0.10, default route via 10.27.0.1), which this process
    enters so that everything it starts from then on lives there."""

    def __init__(self, case):
        tag = str(os.getpid())
        self.gw, self.client = f"vpe{tag}g", f"vpe{tag}c"
        if os.geteuid() != 0 or not sh("ip", "netns", "add", self.gw):
            raise unittest.SkipTest("port-mapping namespace tests need CAP_NET_ADMIN (ip netns add failed)")
        case.addCleanup(self.down)
        self.home = None
        self.gateway = None
        steps = [
            ["ip", "netns", "add", self.client],
            ["ip", "-n", self.client, "link", "add", "vc", "type", "veth", "peer", "name", "vg", "netns", self.gw],
            ["ip", "-n", self.gw, "addr", "add", "10.27.0.1/24", "dev", "vg"],
            ["ip", "-n", self.gw, "link", "set", "vg", "up"],
            ["ip", "-n", self.gw, "link", "set", "lo", "up"],
            ["ip", "-n", self.client, "addr", "add", "10.27.0.10/24", "dev", "vc"],
            ["ip", "-n", self.client, "link", "set", "vc", "up"],
            ["ip", "-n", self.client, "link", "set", "lo", "up"],
            ["ip", "-n", self.client, "route", "add", "default", "via", "10.27.0.1"],
        ]
        for step in steps:
            case.assertTrue(sh(*step), step)
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        target = os.open(f"/run/netns/{self.client}", os.O_RDONLY | os.O_CLOEXEC)
        try:
            setns(target)
        finally:
            os.close(target)

    def start_gateway(self, log_path, *extra):
        self.gateway = subprocess.Popen(["ip", "netns", "exec", self.gw, "/usr/bin/python3", FAKE_GATEWAY,
                                         "--log", log_path, "--addrs", "10.27.0.1", *extra])

    def down(self):
        if self.gateway and self.gateway.poll() is None:
            self.gateway.terminate()
            self.gateway.wait()
        if self.home is not None:
            setns(self.home)
            os.close(self.home)
            self.home = None
        sh("ip", "netns", "del", self.client)
        sh("ip", "netns", "del", self.gw)


class PortMapJoinTest(VorndTestCase):
    host_lines = peer_e2e.PeerJoinTest.host_lines

    def setUp(self):
        super().setUp()
        self.trace = os.path.join(self.v.root, "yonder-trace.log")
        self.v.env["VORND_YONDER_TRACE"] = self.trace

    def gateway_entries(self, kind):
        out = []
        try:
            with open(self.gateway_log) as f:
                for line in f:
                    try:
                        entry = json.loads(line)
                    except ValueError:
                        continue  # a line still being written
                    if entry.get("kind") == kind:
                        out.append(entry)
        except OSError:
            pass
        return out

    def test_the_routers_public_port_is_offered_to_the_joining_device(self):
        net = TestNetwork(self)
        self.gateway_log = os.path.join(self.v.root, "gateway.log")
        net.start_gateway(self.gateway_log)
        self.assertTrue(self.v.wait_for(lambda: self.gateway_entries("ready"), timeout=10), "no gateway")
        # This daemon may ask a router: the fake one is the only one it can reach.
        del self.v.env["VORND_NO_PORT_MAPPING"]

        relay, peer, _ = peer_e2e.PeerJoinTest.hosting_daemon_and_peer(self)
        mapped = self.v.wait_for(lambda: [line for line in self.host_lines().splitlines()
                                          if "port mapping: PCP maps 203.0.113.7:" in line], timeout=15)
        self.assertTrue(mapped, self.host_lines()[-2000:])
        # "… PCP maps 203.0.113.7:P → 10.27.0.10:P": the listener's own port.
        public = mapped[0].split(" maps ")[1].split(" → ")[0]
        port = public.rsplit(":", 1)[1]
        self.assertTrue(mapped[0].endswith(f" → 10.27.0.10:{port}"), mapped[0])
        pcp = self.gateway_entries("pcp")
        self.assertEqual(len(pcp), 1, pcp)
        self.assertEqual(pcp[0]["hex"][80:88], f"{int(port):04x}{int(port):04x}")

        # JOIN_OK carries the mapped candidate: the device races it with the
        # listener's own addresses, and one of those wins (the public address
        # leads nowhere from inside the namespace).
        self.assertTrue(peer.cmd("join", prefer_direct=True).get("ok"))
        joined = peer.cmd("recv", type="joined", timeout=20)
        self.assertTrue(joined.get("ok"), (joined, self.host_lines()[-2000:]))
        logs = [e["text"] for e in peer.cmd("events")["events"] if e["type"] == "log"]
        racing = [t for t in logs if t.startswith("direct: racing ")]
        self.assertEqual(len(racing), 1, logs)
        self.assertIn(public, racing[0])
        self.assertIn(f"10.27.0.10:{port}", racing[0])
        self.assertEqual(joined["event"]["transport"], "direct")
        self.assertTrue(peer.cmd("leave").get("ok"))


if __name__ == "__main__":
    unittest.main()
