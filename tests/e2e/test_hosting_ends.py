"""How host connections end, through the real daemon, the relay double and
the test device: each leg of a device that is connected over a relay stream
and directly at once ends alone, and hosting's stop, the daemon's stop and
the loss of the account end every connection, relay streams and direct ones
alike, each with its reason."""

import os
import signal
import unittest

import test_hosting as hosting
from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase)

read_text = hosting.read_text


class HostingEndsCase(hosting.Hosting, VorndTestCase):
    def both_legs(self, device, sessions):
        """One relay-stream leg and one direct leg, both joined."""
        self.inbox_up()
        relay_leg = device.ok("relay", url=self.relay.url)["leg"]
        self.expect_panes(device, relay_leg, sessions)
        direct_leg = device.ok("direct", port=self.direct_port())["leg"]
        self.expect_panes(device, direct_leg, sessions)
        return relay_leg, direct_leg

    def gone(self, conn, name, reason=""):
        """The connection's closing line, with the reason when one is named."""
        head, tail = f"{conn}: {name} [", f"gone ({reason})" if reason else "gone ("
        return self.v.wait_for(lambda: any(head in l and tail in l for l in read_text(self.trace).splitlines()),
                               timeout=10)

    def expect_bye(self, device, legs, reason):
        for leg in legs:
            bye = device.event("BYE", leg)
            self.assertIn("event", bye, (leg, bye))
            self.assertEqual(bye["event"]["body"]["reason"], reason, leg)
            self.assertTrue(self.closed(device, leg), leg)

    def closed(self, device, leg):
        """The leg ends, after whatever events it still holds."""
        while True:
            r = device.cmd("recv", leg=leg, timeout=10)
            if "event" not in r:
                return r.get("closed", False)

    def still_up(self, device, leg, sessions):
        state = device.ok("session", leg=leg)
        self.assertTrue(state["joined"] and not state["closed"], state)
        listed = device.event("PANE_LIST", leg)
        self.assertIn("event", listed, listed)
        self.assertEqual(sorted(p["pane_id"] for p in listed["event"]["body"]["panes"]), sorted(sessions))

    def viewers(self, pane_id):
        """(device, transport) of every connection that has the pane attached, per remote.status."""
        for share in self.call("remote.status")["shares"]:
            if share["paneId"] == pane_id:
                return sorted((j["deviceId"], j["transport"]) for j in share["joined"])
        return []

    def relay_stream(self):
        return [c for c in self.relay.cmd("ws_list")["conns"] if c["kind"] == "peer" and c["open"]][-1]["stream"]

    def test_each_leg_of_one_device_ends_alone(self):
        phone = self.paired(name="Phone")
        self.start()
        sessions = [self.new_session("one")["pane_id"]]
        relay_leg, direct_leg = self.both_legs(phone, sessions)
        stream = self.relay_stream()
        for leg in (relay_leg, direct_leg):
            phone.ok("attach", leg=leg, pane_id=sessions[0])
            self.assertIn("event", phone.event("ATTACH_OK", leg))
        # The status shows the device once per leg under the pane.
        self.assertEqual(self.viewers(sessions[0]), [(phone.device_id, "direct"), (phone.device_id, "relay")])

        # The direct leg closes: the relay stream stays and is served.
        phone.ok("close", leg=direct_leg)
        self.assertTrue(self.gone("direct/1", "Phone"), read_text(self.trace))
        self.assertEqual(self.viewers(sessions[0]), [(phone.device_id, "relay")])
        self.assertNotIn(f"relay/{stream}: Phone [", read_text(self.trace))
        sessions.append(self.new_session("two")["pane_id"])
        self.still_up(phone, relay_leg, sessions)

        # A new direct leg; then the relay leg closes and the direct one stays.
        direct_leg = phone.ok("direct", port=self.direct_port())["leg"]
        self.expect_panes(phone, direct_leg, sessions)
        phone.ok("close", leg=relay_leg)
        self.assertTrue(self.gone(f"relay/{stream}", "Phone", "detached"), read_text(self.trace))
        self.assertNotIn("direct/2: Phone [", read_text(self.trace))
        sessions.append(self.new_session("three")["pane_id"])
        self.still_up(phone, direct_leg, sessions)

    def test_hosting_off_and_the_daemon_stopping_end_every_connection(self):
        phone = self.paired(name="Phone")
        pid = self.start()
        sessions = [self.new_session("one")["pane_id"]]
        legs = self.both_legs(phone, sessions)
        stream = self.relay_stream()

        # Takeover off stops hosting: every connection gets BYE "disabled".
        self.v.write_config(f"yonder = true\nyonder-takeover = off\nyonder-relay = {self.relay.url}\n")
        os.kill(pid, signal.SIGHUP)
        self.expect_bye(phone, legs, "disabled")
        self.assertTrue(self.gone(f"relay/{stream}", "Phone", "disabled"), read_text(self.trace))
        self.assertTrue(self.gone("direct/1", "Phone", "disabled"), read_text(self.trace))
        self.assertTrue(self.v.wait_for(lambda: "Yonder: hosting stopped (disabled)" in read_text(self.trace)))

        # Hosting again; then the daemon stops: BYE "stopped" on both legs.
        self.v.write_config(f"yonder = true\nyonder-takeover = always\nyonder-relay = {self.relay.url}\n")
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(self.v.wait_for(lambda: read_text(self.trace).count("Yonder: hosting: device ") == 2,
                                        timeout=15), read_text(self.trace))
        legs = self.both_legs(phone, sessions)
        os.kill(pid, signal.SIGTERM)
        self.expect_bye(phone, legs, "stopped")
        # The daemon exits only once the runtime's stop is through: its last
        # line is in the trace, and "exit" is the log's last line.
        self.assertTrue(self.v.wait_for(lambda: not [p for p in self.v.daemon_pids() if p != os.getpid()],
                                        timeout=15))
        self.assertIn("Yonder: hosting stopped (stopped)", read_text(self.trace))
        log = read_text(self.v.log_path)
        self.assertTrue(log.rstrip("\n").endswith(" exit"), log)

    def test_losing_the_account_ends_every_connection(self):
        phone = self.paired(name="Phone")
        self.start()
        sessions = [self.new_session("one")["pane_id"]]
        legs = self.both_legs(phone, sessions)
        host_id = self.call("remote.status")["device"]["id"]

        # The relay tells the host that its account dropped it.
        inbox = self.relay.cmd("ws_wait", kind="inbox")["conns"][0]["id"]
        r = self.relay.cmd("ws_send", id=inbox, control={"t": "account.roster_changed", "removed": [host_id]})
        self.assertTrue(r.get("ok"), r)
        self.expect_bye(phone, legs, "removed from the account")
        # Two lines, logged one after the other.
        self.wait_log("account lost (removed)")
        self.wait_log("this device was removed from its account")

        # The account's pairings went with it: the device is refused now.
        r = phone.cmd("direct", port=self.direct_port())
        self.assertTrue(r.get("ok"), r)
        self.assertTrue(self.closed(phone, r["leg"]))
        self.assertTrue(self.v.wait_for(lambda: "HELLO did not verify against any of the 0 known pair(s); refusing"
                                        in read_text(self.v.log_path), timeout=10), read_text(self.v.log_path))


if __name__ == "__main__":
    unittest.main()
