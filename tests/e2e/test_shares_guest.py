"""A share from the guest's side, through the real daemon, the relay double
and a test device: the guest claims the share link at the relay, the host
confirms the claim and records the guest, the guest joins over a relay leg
with the PIN; three wrong PINs revoke the share, and a revoked or expired
share ends the guest's connection and keeps it out; a revoke the relay
failed is owed across a restart."""

import json
import os
import unittest

from device import RelayDouble, TestDevice
from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase)


class GuestCase(VorndTestCase):
    def setUp(self):
        super().setUp()
        self.relay = RelayDouble(self)
        self.v.write_config("yonder = true\nyonder-relay = %s\n" % self.relay.url)
        r = self.v.run("new", "shared")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.pane = r.stdout.decode().strip()
        # A guest reaches only a host that is on a trusted account.
        link = self.relay.cmd("account_link", auto_confirm=True)
        r = self.v.run("join", "-", input=(link["link"] + "\n").encode(), timeout=150)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.relay.cmd("ws_wait", kind="inbox", timeout=20).get("ok"))
        self.client = SessionClient(self, "shares-guest-e2e")

    def call(self, command, args):
        reply = self.client.host_call("daemon.yonder.call", {"command": command, "args": args})
        self.assertTrue(reply["ok"], reply)
        return reply["result"]

    def shares(self):
        r = self.v.run("shares")
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def new_share(self, mode):
        r = self.v.run("shares", "new", self.pane, mode)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def guest(self, share):
        """A test device that has claimed the share and been confirmed."""
        g = TestDevice(self)
        claimed = g.ok("claim", url=self.relay.url, link=share["qr"])
        self.assertEqual(claimed["kind"], "guest")
        counted = lambda: [s["guests"] for s in self.shares() if s["code"] == share["code"]] == [1]
        self.assertTrue(self.v.wait_for(counted, timeout=20), self.shares())
        return g

    def assert_ended(self, g, leg, timeout=15):
        """The host ends the leg (a BYE first, or straight away)."""
        r = g.cmd("recv", leg=leg, type="BYE", timeout=timeout)
        if r.get("ok"):
            self.assertEqual(r["event"]["body"]["reason"], "unpaired", r)
            r = g.cmd("recv", leg=leg, type="BYE", timeout=timeout)
        self.assertTrue(r.get("closed"), r)

    def assert_kept_out(self, g, pin=None):
        args = {"url": self.relay.url}
        if pin is not None:
            args["pin"] = pin
        r = g.cmd("relay", **args)
        if r.get("ok"):
            ended = g.cmd("recv", leg=r["leg"], type="JOIN_OK", timeout=10)
            self.assertFalse(ended.get("ok"), ended)

    def relay_revoked(self, code):
        paths = lambda: [(e["method"], e["path"]) for e in self.relay.cmd("log")["log"]]
        return self.v.wait_for(lambda: ("POST", "/v1/pair/%s/revoke" % code) in paths(), timeout=15)


class GuestJoinTest(GuestCase):
    def test_the_guest_joins_with_the_pin_and_a_revoke_ends_it(self):
        share = self.new_share("view")
        g = self.guest(share)
        leg = g.ok("relay", url=self.relay.url, pin=share["pin"])["leg"]
        ok = g.event("JOIN_OK", leg)
        self.assertTrue(ok.get("ok"), ok)
        self.assertEqual(ok["event"]["body"]["permission"], "view")
        g.ok("attach", leg=leg, pane_id=self.pane)
        attached = g.event("ATTACH_OK", leg)
        self.assertEqual((attached["event"]["pane_id"], attached["event"]["permission"]), (self.pane, "view"))

        r = self.v.run("shares", "revoke", share["code"])
        self.assertEqual((r.returncode, json.loads(r.stdout)), (0, {"revoked": 1}), r.stderr)
        self.assert_ended(g, leg)
        self.assertEqual(self.shares(), [])
        self.assertTrue(self.relay_revoked(share["code"]))
        # The guest's row went with the share: the right PIN no longer helps.
        self.assert_kept_out(g, share["pin"])
        self.assertNotIn(share["code"], self.v.audit_log())
        self.assertNotIn(share["pin"], self.v.audit_log())

    def test_three_wrong_pins_revoke_the_share(self):
        share = self.new_share("type")
        g = self.guest(share)
        wrong = "%06d" % ((int(share["pin"]) + 1) % 1000000)
        leg = g.ok("relay", url=self.relay.url, pin=wrong)["leg"]
        refusals = []
        for _ in range(3):
            r = g.event("JOIN_FAIL", leg)
            self.assertTrue(r.get("ok"), (refusals, r))
            refusals.append((r["event"]["body"]["reason"], r["event"]["body"].get("tries_left")))
            if len(refusals) < 3:
                g.ok("send", leg=leg, type="JOIN", body={})  # no proof counts as a wrong PIN
        self.assertEqual(refusals, [("pin", 2), ("pin", 1), ("pin_retired", 0)])
        self.assertTrue(self.v.wait_for(lambda: self.shares() == [], timeout=15), self.shares())
        self.assert_ended(g, leg)
        self.assertTrue(self.relay_revoked(share["code"]))
        self.assert_kept_out(g, share["pin"])
        log = self.v.audit_log()
        self.assertIn("wrong PIN", log)
        self.assertNotIn(share["code"], log)

    def test_strikes_count_across_connections(self):
        share = self.new_share("view")
        g = self.guest(share)
        wrong = "%06d" % ((int(share["pin"]) + 1) % 1000000)
        leg = g.ok("relay", url=self.relay.url, pin=wrong)["leg"]
        first = g.event("JOIN_FAIL", leg)
        self.assertEqual(first["event"]["body"]["tries_left"], 2, first)
        g.ok("close", leg=leg)
        # The share keeps its strike: a new connection starts with two tries.
        leg = g.ok("relay", url=self.relay.url, pin=wrong)["leg"]
        again = g.event("JOIN_FAIL", leg)
        self.assertEqual((again["event"]["body"]["reason"], again["event"]["body"]["tries_left"]), ("pin", 1), again)
        g.ok("close", leg=leg)
        leg = g.ok("relay", url=self.relay.url, pin=share["pin"])["leg"]
        self.assertTrue(g.event("JOIN_OK", leg).get("ok"))
        (row,) = self.shares()
        self.assertEqual(row["guests"], 1)


class OwedRevokeTest(GuestCase):
    def owed(self):
        with open(os.path.join(self.v.data_dir, "yonder-state.json")) as f:
            kv = json.load(f).get("kv", {})
        return json.loads(kv.get("yonder.pending_share_revoke", "[]"))

    def test_a_revoke_the_relay_failed_is_sent_again_after_a_restart(self):
        share = self.new_share("view")
        path = "/v1/pair/%s/revoke" % share["code"]
        self.relay.cmd("script", rules=[{"path": path, "method": "POST", "status": 503,
                                         "json": {"error": "unavailable", "message": "try later"}}])
        r = self.v.run("shares", "revoke", share["code"])
        self.assertEqual(json.loads(r.stdout), {"revoked": 1}, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: "queued for retry" in self.v.audit_log(), timeout=15))
        self.assertEqual(self.owed(), [share["code"]])
        self.assertNotIn(share["code"], self.v.audit_log())

        r = self.v.run("restart", "--yes")
        self.assertEqual(r.returncode, 0, r.stderr)
        posts = lambda: [e for e in self.relay.cmd("log")["log"] if (e["method"], e["path"]) == ("POST", path)]
        self.assertTrue(self.v.wait_for(lambda: len(posts()) == 2, timeout=20), posts())
        self.assertTrue(self.v.wait_for(lambda: self.owed() == [], timeout=10), self.owed())


class GuestExpiryTest(GuestCase):
    def test_an_expired_share_ends_the_guest(self):
        share = self.call("remote.pair.start", {"kind": "share", "paneId": self.pane, "requirePin": False,
                                                "ttlSeconds": 4})
        self.assertEqual((share["pin"], share["pinned"]), (None, False))
        self.assertTrue(share["expiresAt"].endswith("Z"), share)
        g = self.guest(share)
        leg = g.ok("relay", url=self.relay.url)["leg"]
        self.assertTrue(g.event("JOIN_OK", leg).get("ok"))
        # The share sweep runs every 30 seconds.
        self.assert_ended(g, leg, timeout=60)
        self.assertEqual(self.shares(), [])
        self.assertTrue(self.relay_revoked(share["code"]))
        self.assert_kept_out(g)


if __name__ == "__main__":
    unittest.main()
