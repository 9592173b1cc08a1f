"""The remote-access verbs through the real daemon and the relay double:
`join` by pairing link and by device code (with its QR code), `leave`,
`shares` and `devices`, their front checks, and that the bearer codes they
handle never reach the audit log."""

import base64
import hashlib
import json
import os
import socket
import subprocess
import unittest

from device import RelayDouble
from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase, VORND)


JOIN_USAGE = "vornd: usage: vornd join [- | <account pairing link>]\n"
JOINED_BY_LINK = "Joined. Enable yonder = true in vornd.toml, then send SIGHUP to reload.\n"
JOINED_BY_CODE = "Joined. Enable yonder = true in vornd.toml and reload with SIGHUP.\n"
FULL, UPPER, LOWER = "\u2588", "\u2580", "\u2584"
# Answers of a runtime that does not serve a method, or has no relay client.
UNSERVED = (b"is not available in this build yet", b"Could not start the relay call.")


def unserved(returncode, stderr):
    return returncode == 2 and any(text in stderr for text in UNSERVED)


def fingerprint(device_id):
    key = base64.urlsafe_b64decode(device_id + "=" * (-len(device_id) % 4))
    return "SHA256:" + base64.urlsafe_b64encode(hashlib.sha256(key).digest()).rstrip(b"=").decode()


def pretty(text):
    """The text re-written as two-blank pretty JSON: equal only when it was."""
    return json.dumps(json.loads(text), indent=2, sort_keys=True, ensure_ascii=False) + "\n"


class FrontChecksTest(VorndTestCase):
    """Argument and stdin faults are reported before any daemon starts."""

    def check(self, args, stderr, input=None):
        r = self.v.run(*args, input=input)
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", stderr), args)
        self.assertEqual(self.v.daemon_pids(), [], args)
        self.assertFalse(os.path.exists(self.v.socket_path), args)

    def test_usage_and_link_faults_start_no_daemon(self):
        for verb in ("join", "pair"):
            self.check((verb, "a", "b"), JOIN_USAGE)
            self.check((verb, "-", "-"), JOIN_USAGE)
        for verb in ("leave", "unpair"):
            self.check((verb, "x"), "vornd: usage: vornd leave\n")
        for stdin, text in ((b"", "no pairing link on stdin"),
                            (b" \t \n", "no pairing link on stdin"),
                            (b"a" * 5000 + b"\n", "pairing link is too long"),
                            (b"a" * 4096 + b"\n", "pairing link is too long"),
                            (b"vorn://\xff\n", "read link: stream did not contain valid UTF-8")):
            self.check(("join", "-"), "vornd: " + text + "\n", input=stdin)


class RemoteCase(VorndTestCase):
    def setUp(self):
        super().setUp()
        self.relay = RelayDouble(self)
        self.relay.cmd("set", device_code_interval=1)
        self.config = "yonder-relay = %s\n" % self.relay.url
        self.v.write_config(self.config)

    def status(self):
        reply = SessionClient(self, "remote-cli-e2e").host_call("daemon.yonder.call", {"command": "remote.status"})
        self.assertTrue(reply["ok"], reply)
        return reply["result"]

    def need(self, r):
        """Fails when the runtime does not serve a method the verb uses."""
        self.assertFalse(unserved(r.returncode, r.stderr), r.stderr.decode().strip())

    def join_by_link(self):
        link = self.relay.cmd("account_link", auto_confirm=True)
        r = self.v.run("join", "-", input=("  " + link["link"] + " \n").encode(), timeout=150)
        self.need(r)
        return link, r


class LeaveTest(RemoteCase):
    def test_leave_without_an_account_does_nothing(self):
        r = self.v.run("leave")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertIsNone(self.status()["account"])
        self.assertNotIn(("POST", "/v1/auth/logout"), self.relay.paths())

    def test_devices_connects_before_it_reports_its_usage(self):
        r = self.v.run("devices", "p1")
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                         (2, b"", "vornd: usage: vornd devices [<pair-id> view|type]\n"))
        self.assertTrue(self.v.daemon_pids())
        r = self.v.run("shares", "new", "s1", "TYPE")
        self.assertEqual(r.stderr.decode(), "vornd: usage: vornd shares [new <session-id> view|type | revoke <code>]\n")


class JoinByLinkTest(RemoteCase):
    def test_join_by_link_then_leave(self):
        link, r = self.join_by_link()
        device_id = self.status()["device"]["id"]
        self.assertEqual(r.stdout.decode(), "Host: %s (linux)\nFingerprint: %s\n%s" % (
            socket.gethostname(), fingerprint(device_id), JOINED_BY_LINK), r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The link read from stdin is claimed without its blanks, account-only.
        claims = [e for e in self.relay.cmd("log")["log"] if e["path"] == "/v1/pair/%s/claim" % link["code"]]
        self.assertEqual([json.loads(e["body"]) for e in claims], [{"account_only": True}])
        account = self.status()["account"]
        self.assertEqual((account["trust"], account["role"]), ("trusted", "host"))

        r = self.v.run("leave")
        self.need(r)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertIn(("POST", "/v1/auth/logout"), self.relay.paths())
        self.assertIsNone(self.status()["account"])
        # Nothing left to sign out of: a second leave sends nothing.
        self.relay.cmd("clear_log")
        self.assertEqual(self.v.run("leave").returncode, 0)
        self.assertNotIn(("POST", "/v1/auth/logout"), self.relay.paths())
        self.assertNotIn(link["code"], self.v.audit_log())

    def test_a_relay_that_names_other_host_keys_is_refused(self):
        link = self.relay.cmd("account_link")
        other = self.relay.cmd("account_device", name="Mallory", push=False)["device"]
        self.relay.cmd("script", rules=[{"path": "/v1/pair/%s/claim" % link["code"], "method": "POST",
                                         "json": {"host": other, "pair_id": "pr_x", "kind": "account"}}])
        r = self.v.run("join", link["link"], timeout=60)
        self.need(r)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (2, "vornd: The relay's answer does not match the host this code names.\n"))
        self.assertIsNone(self.status()["account"])

    def test_a_link_that_is_no_pairing_link_is_refused(self):
        r = self.v.run("join", "not a link")
        self.need(r)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "vornd: That is not a Vorn pairing code.\n")
        self.assertTrue(r.stdout.decode().startswith("Host: %s (linux)\nFingerprint: SHA256:" % socket.gethostname()))
        # A line of exactly 4096 bytes with its line end is read whole and claimed.
        r = self.v.run("join", "-", input=b"a" * 4095 + b"\n")
        self.assertEqual((r.returncode, r.stderr.decode()), (2, "vornd: That is not a Vorn pairing code.\n"))


class JoinByDeviceCodeTest(RemoteCase):
    def start_join(self):
        proc = subprocess.Popen([VORND, "join"], env=self.v.env, cwd=self.v.home,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def wait_for_poll(self, proc):
        polled = lambda: proc.poll() is not None or ("POST", "/v1/device-code/poll") in self.relay.paths()
        self.assertTrue(self.v.wait_for(polled, timeout=30))

    def finish(self, proc):
        out, err = proc.communicate(timeout=60)
        self.assertFalse(unserved(proc.returncode, err), err.decode().strip())
        return out.decode(), err.decode()

    def test_approved_device_code_joins_and_draws_the_qr_code(self):
        proc = self.start_join()
        self.wait_for_poll(proc)
        self.relay.cmd("device_code_resolve", status="approved")
        out, err = self.finish(proc)
        self.assertEqual((proc.returncode, err), (0, ""))
        code = self.relay.cmd("pairing")["device_codes"]
        (dc,) = code.values()
        uri = "vorn://yonder/device?relay=%s&code=%s" % (self.relay.url.replace(":", "%3A").replace("/", "%2F"),
                                                           dc["user_code"])
        head = ("Add this server as a Remote Host in Vorn:\n%s\n\n"
                "On a trusted Vorn device, paste the link or code into the Add remote host dialog in Remote "
                "settings, or scan the QR code.\nCompare the fingerprint, then approve.\n"
                "Code: %s\nFingerprint: %s\n") % (uri, dc["user_code"], fingerprint(self.status()["device"]["id"]))
        self.assertTrue(out.startswith(head), out)
        self.assertTrue(out.endswith(JOINED_BY_CODE), out)
        qr = out[len(head):-len(JOINED_BY_CODE)].split("\n")
        self.assertEqual(qr.pop(), "")
        # A square of modules in a quiet zone of 4, two module rows a line.
        width = len(qr[0])
        self.assertGreaterEqual(width, 21 + 8)
        self.assertEqual(len(qr), (width + 1) // 2)
        for line in qr:
            self.assertEqual(len(line), width)
            self.assertTrue(set(line) <= {FULL, UPPER, LOWER, " "}, line)
            self.assertEqual(line[:4] + line[-4:], FULL * 8)
        self.assertEqual(qr[:2] + qr[-2:], [FULL * width] * 4)
        account = self.status()["account"]
        self.assertEqual((account["trust"], account["role"]), ("trusted", "host"))
        self.assertNotIn(dc["device_code"], self.v.audit_log())

    def test_denied_device_code(self):
        proc = self.start_join()
        self.wait_for_poll(proc)
        self.relay.cmd("device_code_resolve", status="denied")
        out, err = self.finish(proc)
        self.assertEqual((proc.returncode, err), (2, "vornd: host join denied\n"))
        self.assertIsNone(self.status()["account"])

    def test_faulty_device_code_replies(self):
        cases = (
            ({"fingerprint": "SHA256:someone-else"}, "relay returned a device code for a different public key"),
            ({"fingerprint": "omit"}, "relay returned a device code for a different public key"),
            ({"device_code": 7}, "device-code response has no device_code"),
            ({"verification_uri_complete": "omit", "verification_uri": None},
             "device-code response has no verification URI"),
            ({"expires_at": 5}, "device code expired; run vornd join again"),
        )
        for knob, text in cases:
            self.relay.cmd("set", device_code=knob)
            self.relay.cmd("clear_log")
            r = self.v.run("join", timeout=60)
            self.need(r)
            self.assertEqual((r.returncode, r.stderr.decode()), (2, "vornd: " + text + "\n"), knob)
            # Nothing of the code is shown for a key that is not this host's.
            if "fingerprint" in knob:
                self.assertEqual(r.stdout, b"", knob)
            self.assertNotIn(("POST", "/v1/device-code/poll"), self.relay.paths(), knob)

    def test_a_poll_reply_without_status(self):
        self.relay.cmd("script", rules=[{"path": "/v1/device-code/poll", "json": {"state": "odd"}}])
        r = self.v.run("join", timeout=60)
        self.need(r)
        self.assertEqual((r.returncode, r.stderr.decode()), (2, 'vornd: invalid device-code status: {"state":"odd"}\n'))

    def test_a_verification_uri_alone_is_shown(self):
        self.relay.cmd("set", device_code={"verification_uri_complete": "omit"})
        proc = self.start_join()
        self.wait_for_poll(proc)
        self.relay.cmd("device_code_resolve", status="denied")
        out, _ = self.finish(proc)
        self.assertTrue(out.startswith("Add this server as a Remote Host in Vorn:\n%s/device\n\n" % self.relay.url), out)


class SharesAndDevicesTest(RemoteCase):
    def setUp(self):
        super().setUp()
        self.v.write_config(self.config + "yonder = true\n")
        r = self.v.run("new", "shared")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.pane = r.stdout.decode().strip()

    def run_json(self, *args):
        r = self.v.run(*args)
        self.need(r)
        self.assertEqual((r.returncode, r.stderr), (0, b""), args)
        text = r.stdout.decode()
        self.assertEqual(text, pretty(text), args)
        return json.loads(text)

    def test_shares_new_list_and_revoke(self):
        self.assertEqual(self.run_json("shares"), [])
        share = self.run_json("shares", "new", self.pane, "view")
        code, pin = share["code"], share["pin"]
        self.assertTrue(share["pinned"])
        self.assertRegex(pin, r"^[0-9]{6}$")
        self.assertFalse(share["allowTyping"])
        self.assertTrue(share["qr"].startswith("vorn://yonder/pair?"))
        (row,) = self.run_json("shares")
        self.assertEqual((row["code"], row["paneId"], row["pin"], row["guests"], row["allowTyping"]),
                         (code, self.pane, pin, 0, False))

        typed = self.run_json("shares", "new", self.pane, "type")
        self.assertTrue(typed["allowTyping"])
        self.assertEqual(self.run_json("shares", "revoke", code), {"revoked": 1})
        self.assertEqual(self.run_json("shares", "revoke", code), {"revoked": 0})
        self.assertEqual([s["code"] for s in self.run_json("shares")], [typed["code"]])
        self.assertTrue(self.v.wait_for(lambda: ("POST", "/v1/pair/%s/revoke" % code) in self.relay.paths(),
                                        timeout=10))
        log = self.v.audit_log()
        for secret in (code, pin, typed["code"], typed["pin"]):
            self.assertNotIn(secret, log)

    def test_a_share_needs_a_session_that_is_there(self):
        r = self.v.run("new", "gone")
        self.assertEqual(r.returncode, 0, r.stderr)
        gone = r.stdout.decode().strip()
        self.assertEqual(self.v.run("kill", gone).returncode, 0)
        self.assertTrue(self.v.wait_for(lambda: gone not in self.v.run("ls").stdout.decode(), timeout=20))
        for pane in ("no-such-session", gone):
            with self.subTest(pane):
                r = self.v.run("shares", "new", pane, "view")
                self.need(r)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", f"vornd: No session {pane}\n"))
        self.assertEqual(self.run_json("shares"), [])
        self.assertNotIn(("POST", "/v1/pair/new"), self.relay.paths())

    def test_a_guest_claim_is_confirmed_and_counted(self):
        share = self.run_json("shares", "new", self.pane, "type")
        self.assertTrue(self.relay.cmd("claim", code=share["code"]).get("ok"))
        confirmed = lambda: ("POST", "/v1/pair/%s/confirm" % share["code"]) in self.relay.paths()
        self.assertTrue(self.v.wait_for(confirmed, timeout=20), "the claim was not confirmed")
        guests = lambda: self.run_json("shares")[0]["guests"] == 1
        self.assertTrue(self.v.wait_for(guests, timeout=20), self.run_json("shares"))
        self.assertEqual(self.run_json("shares", "revoke", share["code"]), {"revoked": 1})
        self.assertEqual(self.run_json("shares"), [])

    def test_devices_list_and_permission(self):
        link, r = self.join_by_link()
        self.assertEqual(r.returncode, 0, r.stderr)
        controller = link["device"]["device_id"]
        rows = lambda: [d for d in self.run_json("devices") if d["deviceId"] == controller]
        (dev,) = self.v.wait_for(rows, timeout=20)
        self.assertEqual((dev["pairId"], dev["kind"], dev["role"], dev["hostKind"], dev["permission"]),
                         ("acct:" + controller, "account", "device", "gui", "type"))
        self.assertEqual(self.run_json("devices", dev["pairId"], "view"), {})
        self.assertEqual(rows()[0]["permission"], "view")
        self.assertEqual(self.run_json("devices", dev["pairId"], "type"), {})
        self.assertEqual(rows()[0]["permission"], "type")
        r = self.v.run("devices", "acct:nobody", "view")
        self.assertEqual((r.returncode, r.stderr.decode()), (2, "vornd: No pair with id acct:nobody\n"))

if __name__ == "__main__":
    unittest.main()
