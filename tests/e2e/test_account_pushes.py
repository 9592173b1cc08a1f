"""The relay's account pushes through the real daemon and the relay double:
"account.linked" fetches the account at once; "account.roster_changed" makes
the host fetch the roster, which brings newcomers in as account devices and
takes departures out (ending their connections); a push that names this host
signs it out of the account."""

import json
import unittest

from device import RelayDouble, TestDevice
from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase)


class AccountCase(VorndTestCase):
    def setUp(self):
        super().setUp()
        self.relay = RelayDouble(self)
        self.v.write_config("yonder = true\nyonder-relay = %s\n" % self.relay.url)
        self.assertEqual(self.v.run("run", "--detach").returncode, 0)
        self.assertTrue(self.relay.cmd("ws_wait", kind="inbox", timeout=20).get("ok"))
        self.client = SessionClient(self, "account-pushes-e2e")
        self.host_id = self.status()["device"]["id"]

    def status(self):
        reply = self.client.host_call("daemon.yonder.call", {"command": "remote.status"})
        self.assertTrue(reply["ok"], reply)
        return reply["result"]

    def devices(self):
        r = self.v.run("devices")
        self.assertEqual(r.returncode, 0, r.stderr)
        return {d["deviceId"]: d for d in json.loads(r.stdout)}

    def me_fetches(self):
        return sum(1 for e in self.relay.cmd("log")["log"] if (e["method"], e["path"]) == ("GET", "/v1/me"))



class AccountLinkedTest(AccountCase):
    def test_account_linked_fetches_the_account(self):
        self.assertIsNone(self.status()["account"])
        self.assertTrue(self.relay.cmd("account_join", device_id=self.host_id, role="host").get("roster"))
        before = self.me_fetches()
        self.relay.cmd("push", to=self.host_id, message={"t": "account.linked"})
        self.assertTrue(self.v.wait_for(lambda: self.me_fetches() > before, timeout=10))
        account = self.v.wait_for(lambda: self.status()["account"], timeout=10)
        self.assertEqual((account["trust"], account["role"]), ("trusted", "host"))


class RosterTest(AccountCase):
    def setUp(self):
        super().setUp()
        self.relay.cmd("account_join", device_id=self.host_id, role="host")
        self.relay.cmd("push", to=self.host_id, message={"t": "account.linked"})
        self.assertTrue(self.v.wait_for(lambda: self.status()["account"], timeout=10))

    def test_newcomers_join_and_departures_leave(self):
        tablet = self.relay.cmd("account_device", name="Tablet", platform="ios")["device"]["device_id"]
        row = self.v.wait_for(lambda: self.devices().get(tablet), timeout=15)
        self.assertTrue(row, self.devices())
        self.assertEqual((row["pairId"], row["kind"], row["name"], row["role"]),
                         ("acct:" + tablet, "account", "Tablet", "device"))
        self.relay.cmd("account_remove", device_id=tablet)
        self.assertTrue(self.v.wait_for(lambda: tablet not in self.devices(), timeout=15), self.devices())

    def test_a_departed_device_loses_its_connection(self):
        phone = TestDevice(self)
        self.relay.cmd("account_join", device_id=phone.device_id, role="device", kx_pk=phone.first["kx_pk"],
                       name="Phone")
        self.relay.cmd("push", to=self.host_id, message={"t": "account.roster_changed"})
        self.assertTrue(self.v.wait_for(lambda: phone.device_id in self.devices(), timeout=15), self.devices())
        host_kx = self.relay.cmd("devices")["devices"][self.host_id]["kx_pk"]
        phone.ok("learn", host_device_id=self.host_id, host_kx_pk=host_kx)
        leg = phone.ok("relay", url=self.relay.url)["leg"]
        ok = phone.event("JOIN_OK", leg)
        self.assertTrue(ok.get("ok"), ok)

        self.relay.cmd("account_remove", device_id=phone.device_id)
        r = phone.cmd("recv", leg=leg, type="BYE", timeout=15)
        if r.get("ok"):
            r = phone.cmd("recv", leg=leg, type="BYE", timeout=15)
        self.assertTrue(r.get("closed"), r)
        self.assertNotIn(phone.device_id, self.devices())

    def test_a_push_that_removes_this_host_signs_it_out(self):
        tablet = self.relay.cmd("account_device", name="Tablet")["device"]["device_id"]
        self.assertTrue(self.v.wait_for(lambda: tablet in self.devices(), timeout=15))
        self.relay.cmd("account_remove", device_id=self.host_id)
        self.assertTrue(self.v.wait_for(lambda: self.status()["account"] is None, timeout=15), self.status())
        self.assertEqual(self.devices(), {})
        self.assertIn("Yonder: this device was removed from its account\n", self.v.audit_log())


if __name__ == "__main__":
    unittest.main()
