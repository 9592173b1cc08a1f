"""Notifications to the account's own devices. The daemon is a managed host
and never sends them (its runtime refuses remote.handover), so the runtime
that does, an unmanaged desktop host, runs here as vorn-test-peer against
the relay double: a handover is posted on its inbox connection as one
CONTROL frame, with one payload sealed for the target device alone."""

import base64
import json
import os
import re
import time
import unittest

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from device import RelayDouble
from harness import *  # noqa: F401,F403 (VorndTestCase)
from test_yonder_peer import TestPeer

NOTIFY_LABEL = b"vorn yonder notify key1"
ACCOUNT = {"id": "acct-1", "email": "owner@example.test", "role": "device", "trust": "trusted", "tier": "free"}


def pair_secret(secrets_path, pair_id):
    with open(secrets_path) as f:
        stored = base64.b64decode(json.load(f)["pair:" + pair_id])
    return stored if len(stored) == 32 else base64.urlsafe_b64decode(stored + b"=" * (-len(stored) % 4))


def open_notification(secret, sealed):
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=NOTIFY_LABEL).derive(secret)
    raw = base64.b64decode(sealed, validate=True)
    return json.loads(ChaCha20Poly1305(key).decrypt(raw[:12], raw[12:], None))


class NotificationCase(VorndTestCase):
    def test_handover_is_sealed_for_the_target_device_and_posted_as_control(self):
        relay = RelayDouble(self)
        relay.cmd("set", replies={"/v1/me": {"device_id": "x", "account": ACCOUNT}})
        desk_dir = os.path.join(self.v.root, "desk")
        phone_dir = os.path.join(self.v.root, "phone")
        os.makedirs(desk_dir, mode=0o700)
        os.makedirs(phone_dir, mode=0o700)
        desk = TestPeer(self)
        secrets = os.path.join(desk_dir, "yonder-secrets.json")
        seeded = desk.cmd("seed", state=os.path.join(desk_dir, "yonder-state.json"), secrets=secrets,
                          host_state=os.path.join(phone_dir, "yonder-state.json"),
                          host_secrets=os.path.join(phone_dir, "yonder-secrets.json"))
        self.assertTrue(seeded.get("ok"), seeded)
        phone_id, pair_id = seeded["host_device_id"], seeded["pair_id"]
        secret = pair_secret(secrets, pair_id)

        self.assertTrue(desk.cmd("host_start", relay_url=relay.url).get("ok"))
        inbox = relay.cmd("ws_wait", kind="inbox", timeout=20)
        self.assertTrue(inbox.get("ok"), inbox)

        def handover(pane, pair=pair_id):
            # The desk learns its account (and with it its controllers) shortly after start.
            deadline = time.monotonic() + 60  # only against a hang
            while True:
                r = desk.cmd("request", method="remote.handover", params={"paneId": pane, "pairId": pair})
                self.assertTrue(r.get("ok"), r)
                if r["reply"].get("error") != "relay_offline" or time.monotonic() > deadline:
                    return r["reply"]
                time.sleep(0.2)

        self.assertEqual(handover("pane-7"), {"ok": True})
        self.assertEqual(handover("pane-7"), {"ok": True})
        self.assertTrue(self.v.wait_for(lambda: len(relay.cmd("controls", t="notify")["controls"]) == 2),
                        relay.cmd("ws_list"))
        notes = relay.cmd("controls", t="notify")["controls"]
        now = time.time()
        for n in notes:
            self.assertEqual(n["header_hex"], "010100000000", n)
            self.assertEqual(list(n["payloads"]), [phone_id], n)
            self.assertEqual((n["kind"], n["pane_id"]), ("handover", "pane-7"), n)
            self.assertRegex(n["event_id"], r"^[A-Za-z0-9_-]{43}$")
            self.assertLess(abs(n["expires_at"] - (now + 900)), 30, n)
            inner = open_notification(secret, n["payloads"][phone_id])
            self.assertEqual((inner["title"], inner["body"], inner["pane_id"], inner["host_name"]),
                             ("Test Desk", "A pane was handed to this device", "pane-7", "Test Desk"), inner)
            self.assertEqual((inner["event_id"], inner["kind"], inner["expires_at"]),
                             (n["event_id"], "handover", n["expires_at"]), inner)
            self.assertLess(abs(inner["ts"] / 1000 - now), 30, inner)
        self.assertNotEqual(notes[0]["event_id"], notes[1]["event_id"])

        # Nobody to notify: an answer, and nothing posted.
        reply = handover("pane-7", pair="pair-nobody")
        self.assertEqual(reply.get("error"), "not_found", reply)
        self.assertEqual(len(relay.cmd("controls", t="notify")["controls"]), 2)

        # Without the inbox connection nothing can be posted, and the caller hears so.
        relay.cmd("script", rules=[{"path": "/v1/relay", "prefix": True, "status": 503, "times": 1000,
                                    "json": {"error": "down", "message": "down"}}])
        relay.cmd("ws_drop", id=inbox["conns"][0]["id"])
        deadline = time.monotonic() + 60  # only against a hang
        while (reply := desk.cmd("request", method="remote.handover",
                                 params={"paneId": "pane-7", "pairId": pair_id})["reply"]) == {"ok": True}:
            self.assertLess(time.monotonic(), deadline, "the inbox never went")
            time.sleep(0.2)
        self.assertEqual(reply.get("error"), "relay_offline", reply)


if __name__ == "__main__":
    unittest.main()
