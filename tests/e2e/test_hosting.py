"""Hosting through the real daemon: paired devices (tests/test-device) reach
it over a relay stream of the relay double and straight to its direct
listener, see its sessions, and are cut off as the transports go away and
the runtime stops."""

import os
import signal
import unittest

from device import RelayDouble, TestDevice
from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase)


ACCOUNT = {"id": "acct-1", "email": "owner@example.test", "role": "host", "trust": "trusted", "tier": "free"}


class Hosting:
    """What every hosting test case has: the relay double answering for a
    trusted account, the runtime's trace file, and the daemon's calls."""

    def setUp(self):
        super().setUp()
        self.relay = RelayDouble(self)
        self.trace = os.path.join(self.v.root, "yonder-trace.log")
        self.v.env["VORND_YONDER_TRACE"] = self.trace
        self.relay.cmd("set", replies={"/v1/me": {"device_id": "x", "account": ACCOUNT}})

    def start(self, takeover="always"):
        self.v.write_config(f"yonder = true\nyonder-takeover = {takeover}\nyonder-relay = {self.relay.url}\n")
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(self.v.lock_record))
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
        self.client = SessionClient(self, "hosting-e2e")
        return self.v.lock_record()["pid"]

    def call(self, command, args=None):
        params = {"command": command}
        if args is not None:
            params["args"] = args
        reply = self.client.host_call("daemon.yonder.call", params)
        self.assertTrue(reply["ok"], reply)
        return reply["result"]

    def direct_port(self):
        port = []

        def up():
            d = self.call("remote.status").get("direct") or {}
            if d.get("port"):
                port.append(d["port"])
            return bool(port)

        self.assertTrue(self.v.wait_for(up, timeout=15), self.call("remote.status"))
        return port[0]

    def new_session(self, name):
        c = SessionClient(self, "maker-" + name)
        return c.new_session(name=name)

    def inbox_up(self):
        r = self.relay.cmd("ws_wait", kind="inbox", timeout=20)
        self.assertTrue(r.get("ok"), r)
        self.assertTrue(self.v.wait_for(lambda: self.call("remote.status")["relay"]["connected"], timeout=15))

    def expect_panes(self, device, leg, sessions):
        """The panes offered in JOIN_OK name the daemon's sessions."""
        ok = device.event("JOIN_OK", leg)
        self.assertIn("event", ok, ok)
        ids = sorted(p["pane_id"] for p in ok["event"]["body"]["panes"])
        self.assertEqual(ids, sorted(sessions))

    def paired(self, **seed):
        d = TestDevice(self)
        d.seed(self.v.data_dir, **seed)
        return d


class HostingCase(Hosting, VorndTestCase):
    def test_paired_devices_join_over_the_relay_and_directly_and_strangers_are_kicked(self):
        phone = self.paired(name="Phone")
        pid = self.start()
        self.assertTrue(self.v.wait_for(lambda: "Yonder: hosting: device " in read_text(self.trace), timeout=15),
                        read_text(self.trace))
        host_id = self.call("remote.status")["device"]["id"]
        self.assertIn(f"Yonder: hosting: device {host_id[:8]}… takeover always", read_text(self.trace))
        self.inbox_up()
        port = self.direct_port()
        sessions = [self.new_session(n)["pane_id"] for n in ("one", "two")]
        self.call("remote.status")  # the call hands the runtime the pane list

        relay_leg = phone.ok("relay", url=self.relay.url)["leg"]
        relay_stream = [c for c in self.relay.cmd("ws_list")["conns"] if c["kind"] == "peer"][0]["stream"]
        self.expect_panes(phone, relay_leg, sessions)
        direct_leg = phone.ok("direct", port=port)["leg"]
        self.expect_panes(phone, direct_leg, sessions)
        self.assertTrue(self.v.wait_for(
            lambda: "authenticated as " + phone.device_id[:8] in read_text(self.trace), timeout=10))

        # A new session reaches both legs as PANE_LIST.
        sessions.append(self.new_session("three")["pane_id"])
        self.call("remote.status")
        for leg in (relay_leg, direct_leg):
            listed = phone.event("PANE_LIST", leg)
            self.assertIn("event", listed, listed)
            self.assertEqual(sorted(p["pane_id"] for p in listed["event"]["body"]["panes"]), sorted(sessions))

        # A device the host never paired reaches the relay but not the host.
        stranger = TestDevice(self)
        stranger.seed(self.v.data_dir, paired=False, account=False)
        r = stranger.cmd("relay", url=self.relay.url)
        # The host may kick the leg before the device's first frame is out.
        self.assertTrue(r.get("ok") or r.get("error") == "the leg is closed", r)
        self.assertTrue(self.v.wait_for(lambda: any(k.get("t") == "kick" and "all" not in k
                                                    for k in self.relay.cmd("kicks")["kicks"]), timeout=10))
        closed = stranger.cmd("recv", timeout=10)
        self.assertTrue(closed.get("closed"), closed)
        log = read_text(self.v.log_path)
        self.assertIn(f"{stranger.device_id[:8]}… is not in this host's pair list; kicking", log)

        # A direct peer the host does not know is refused after its HELLO.
        r = stranger.cmd("direct", port=port)
        self.assertTrue(r.get("ok"), r)
        self.assertTrue(stranger.cmd("recv", timeout=10).get("closed"))
        self.assertTrue(self.v.wait_for(lambda: "HELLO did not verify against any of the 1 known pair(s); refusing"
                                        in read_text(self.v.log_path), timeout=10))

        # Dropping the relay inbox ends the relay stream, not the direct leg.
        inbox = self.relay.cmd("ws_wait", kind="inbox")["conns"][0]["id"]
        self.relay.cmd("ws_drop", id=inbox)
        self.assertTrue(self.v.wait_for(lambda: f"relay/{relay_stream}: Phone [{phone.device_id[:8]}…] gone "
                                        "(relay connection lost)" in read_text(self.trace), timeout=10),
                        read_text(self.trace))
        self.assertNotIn("direct/1: Phone", read_text(self.trace))
        state = phone.ok("session", leg=direct_leg)
        self.assertTrue(state["joined"], state)
        self.assertFalse(state["closed"], state)

        # Stopping the runtime closes the rest with "stopped".
        self.v.write_config(f"yonder = false\nyonder-relay = {self.relay.url}\n")
        os.kill(pid, signal.SIGHUP)
        bye = phone.event("BYE", direct_leg)
        self.assertEqual(bye["event"]["body"]["reason"], "stopped", bye)

    def test_replays_and_plaintext_after_the_handshake_drop_the_connection(self):
        phone = self.paired(name="Phone")
        self.start()
        port = self.direct_port()
        for attack in ("replay", "plaintext"):
            leg = phone.ok("direct", port=port)["leg"]
            self.assertTrue(phone.event("JOIN_OK", leg).get("event"))
            if attack == "replay":
                phone.ok("replay", leg=leg)
                reason = "replayed_frame"
            else:
                phone.ok("replay", leg=leg, index=0)  # the HELLO, in plaintext as it went first
                reason = "unexpected_plaintext"
            self.assertTrue(phone.cmd("recv", leg=leg, type="BYE", timeout=10).get("closed"), attack)
            self.assertTrue(self.v.wait_for(lambda: f"dropping the connection: {reason}" in read_text(self.v.log_path),
                                            timeout=10), attack)


if __name__ == "__main__":
    unittest.main()
