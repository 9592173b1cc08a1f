"""The pane list the real daemon publishes for the account's phones, as the
relay double receives it: one sealed snapshot per iOS device of the account
(none for a desktop or a device of another role), readable with that pair's
secret, sent again only when the list changed and never sooner than 15
seconds after the last one."""

import base64
import json
import os
import time
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import test_hosting as hosting
from device import TestDevice
from hosted import HostedCase

SNAPSHOT_LABEL = b"vorn yonder pane snap1"


def open_snapshot(pair_secret, sealed):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=SNAPSHOT_LABEL).derive(pair_secret)
    raw = base64.b64decode(sealed, validate=True)
    return json.loads(ChaCha20Poly1305(key).decrypt(raw[:12], raw[12:], None))


class PublishingCase(HostedCase):
    def pair_secret(self, pair_id):
        with open(os.path.join(self.v.data_dir, "yonder-secrets.json")) as f:
            stored = base64.b64decode(json.load(f)["pair:" + pair_id])
        # Kept as its unpadded URL-safe text.
        return stored if len(stored) == 32 else base64.urlsafe_b64decode(stored + b"=" * (-len(stored) % 4))

    def puts(self, count, timeout):
        got = self.v.wait_for(lambda: len(self.relay.cmd("pane_puts")["puts"]) >= count, timeout=timeout)
        r = self.relay.cmd("pane_puts")
        self.assertTrue(got, r)
        return r["puts"]

    def test_sealed_per_phone_with_its_cadence_and_only_when_changed(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone", pair_id="pair-phone", platform="iOS")
        phone.ok("role", role="device", **self.state_files())
        desk = TestDevice(self)
        desk.seed(self.v.data_dir, name="Desk", pair_id="pair-desk", platform="macos")
        desk.ok("role", role="device", **self.state_files())
        other = TestDevice(self)
        other.seed(self.v.data_dir, name="Other", pair_id="pair-other", platform="ios")
        other.ok("role", role="host", **self.state_files())
        secret = self.pair_secret("pair-phone")

        self.start()
        first = self.puts(1, timeout=30)[0]
        self.assertEqual(list(first["payloads"]), [phone.device_id], first)
        snap = open_snapshot(secret, first["payloads"][phone.device_id])
        self.assertEqual((snap["v"], snap["host_name"]), (1, self.call("remote.status")["device"]["name"]), snap)

        # A new pane is published, but not before 15 s have passed.
        pane = self.new_session("work")["pane_id"]
        self.call("remote.status")  # hands the runtime the pane list
        puts = self.puts(2, timeout=45)
        gap = puts[1]["at"] - first["at"]
        self.assertGreater(gap, 12, gap)
        snap = open_snapshot(secret, puts[1]["payloads"][phone.device_id])
        rows = [p for p in snap["panes"] if p["pane_id"] == pane]
        self.assertEqual(len(rows), 1, snap)
        self.assertEqual((rows[0]["tab_title"], rows[0]["cols"], rows[0]["rows"]), ("work", 80, 24), rows[0])
        self.assertGreater(snap["ts"], 1_600_000_000_000, snap)

        # Nothing changed: nothing is sent, across more than one cadence.
        time.sleep(17)
        r = self.relay.cmd("pane_puts")
        self.assertEqual(len(r["puts"]), 2, r["puts"])

        # The next change goes out as a whole new snapshot.
        self.new_session("more")
        self.call("remote.status")
        puts = self.puts(3, timeout=30)
        names = {p["tab_title"] for p in open_snapshot(secret, puts[2]["payloads"][phone.device_id])["panes"]}
        self.assertEqual(names, {"work", "more"})

    def test_not_hosting_publishes_an_empty_set(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone", pair_id="pair-phone")
        phone.ok("role", role="device", **self.state_files())
        self.start(takeover="off")
        self.assertEqual(self.puts(1, timeout=30)[0]["payloads"], {})

    def test_a_refused_put_is_logged_and_backs_off(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone", pair_id="pair-phone")
        phone.ok("role", role="device", **self.state_files())
        self.relay.cmd("script", rules=[{"path": "/v1/panes", "method": "PUT", "status": 500,
                                         "json": {"error": "relay_busy", "message": "try later"}}])
        self.start()
        self.assertTrue(self.v.wait_for(lambda: "pane snapshot PUT failed: relay_busy"
                                        in hosting.read_text(self.v.log_path), timeout=30),
                        hosting.read_text(self.v.log_path))
        # A change within the minute's back-off waits for it.
        self.new_session("work")
        self.call("remote.status")
        time.sleep(20)
        self.assertEqual(self.relay.cmd("pane_puts")["puts"], [])
        tries = [e for e in self.relay.cmd("log")["log"] if e["path"] == "/v1/panes"]
        self.assertEqual(len(tries), 1, tries)


if __name__ == "__main__":
    unittest.main()
