"""A relay that answers what its API never promises, and a save that fails,
through the real daemon and the relay double: a 2xx answer whose body is not
JSON is a failed request that changes nothing (the account and its devices
stay) and says so in vornd.log; an empty roster comes only from a reply that
says so; a share that could not be saved is an error, not a code."""

import json
import os
import unittest

from test_account_pushes import AccountCase


class HostOnAccount(AccountCase):
    """A host whose account the relay double has linked."""

    def setUp(self):
        super().setUp()
        self.relay.cmd("account_join", device_id=self.host_id, role="host")
        self.relay.cmd("push", to=self.host_id, message={"t": "account.linked"})
        self.assertTrue(self.v.wait_for(lambda: self.status()["account"], timeout=10))

    def call(self, command, args=None):
        params = {"command": command}
        if args is not None:
            params["args"] = args
        return self.client.host_call("daemon.yonder.call", params)

    def asked(self, method, path):
        return sum(1 for e in self.relay.cmd("log")["log"] if (e["method"], e["path"]) == (method, path))


class GarbledRepliesTest(HostOnAccount):
    def test_a_reply_that_is_not_json_changes_nothing_and_is_logged(self):
        tablet = self.relay.cmd("account_device", name="Tablet", platform="ios")["device"]["device_id"]
        self.assertTrue(self.v.wait_for(lambda: tablet in self.devices(), timeout=15), self.devices())
        cases = [
            # (what, path the relay garbles, the push that makes the host ask, the log line)
            ("the account", "/v1/me", "account.linked", "Yonder: GET /me failed: "),
            ("the roster", "/v1/account/devices", "account.roster_changed", "Yonder: roster: GET /account/devices failed: "),
        ]
        bodies = [("<html><body>Service Unavailable</body></html>", "text/html"), ("{\"devices\": [", "application/json")]
        for what, path, push, line in cases:
            for body, content_type in bodies:
                with self.subTest(what=what, body=body):
                    before = self.asked("GET", path)
                    logged = self.v.audit_log().count(line)
                    self.relay.cmd("script", rules=[{"path": path, "method": "GET", "status": 200, "body": body,
                                                     "content_type": content_type}])
                    self.relay.cmd("push", to=self.host_id, message={"t": push})
                    self.assertTrue(self.v.wait_for(lambda: self.asked("GET", path) > before, timeout=15))
                    seen = self.v.wait_for(lambda: self.v.audit_log().count(line) > logged, timeout=15)
                    # Checked once the reply has been dealt with either way.
                    self.assertIn(tablet, self.devices())
                    self.assertTrue(self.status()["account"])
                    self.assertTrue(seen, self.v.audit_log())
                    self.assertIn("with a body that is not JSON", self.v.audit_log())
        # A well-formed empty roster is the relay's word: the device goes.
        self.relay.cmd("script", rules=[{"path": "/v1/account/devices", "method": "GET", "status": 200,
                                         "json": {"devices": []}}])
        self.relay.cmd("push", to=self.host_id, message={"t": "account.roster_changed"})
        self.assertTrue(self.v.wait_for(lambda: tablet not in self.devices(), timeout=15), self.devices())


class UnsavedShareTest(HostOnAccount):
    def test_a_share_that_could_not_be_saved_is_an_error(self):
        r = self.v.run("new", "shared")
        self.assertEqual(r.returncode, 0, r.stderr)
        pane = r.stdout.decode().strip()
        # A directory where the state file's next version goes: every save
        # fails, also for root, whom a read-only directory would not stop.
        # The daemon may be between writing and renaming a save of its own.
        blocker = os.path.join(self.v.data_dir, "yonder-state.json.tmp")

        def plant():
            try:
                os.mkdir(blocker)
                return True
            except FileExistsError:
                return False
        self.assertTrue(self.v.wait_for(plant), "the temporary name stayed taken")
        self.addCleanup(lambda: os.path.isdir(blocker) and os.rmdir(blocker))
        for args in ({"kind": "share", "paneId": pane, "requirePin": False},
                     {"kind": "share", "paneId": pane}):
            with self.subTest(args=args):
                minted = self.asked("POST", "/v1/pair/new")
                reply = self.call("remote.pair.start", args)
                self.assertFalse(reply["ok"], reply)
                error = json.loads(reply["error"])
                self.assertEqual(error["error"], "state_write_failed", error)
                self.assertEqual(self.asked("POST", "/v1/pair/new"), minted + 1)
                listed = self.call("remote.share.list")
                self.assertEqual(listed.get("result"), [], listed)
        self.assertIn("Yonder: could not save the share list: ", self.v.audit_log())
        # The codes went back to the relay.
        revokes = lambda: [e["path"] for e in self.relay.cmd("log")["log"] if e["path"].endswith("/revoke")]
        self.assertTrue(self.v.wait_for(lambda: len(revokes()) == 2, timeout=15), revokes())


if __name__ == "__main__":
    unittest.main()
