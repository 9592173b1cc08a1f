"""The remote-access files of the data directory under damage, through the
real daemon: a symbolic link at any of their names is refused and nothing is
written through it; damage to the secret file under a running daemon is named
in vornd.log without its content; an identity lost while pairings remain is
never replaced; a truncated state file stops the daemon and vornd.log says
why."""

import json
import os
import unittest

from device import TestDevice
from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase)

# Never the real relay: a closed loopback port.
CONFIG = "yonder-relay = http://127.0.0.1:9\n"
LINK = " is a symbolic link; vornd does not follow it"


class FilesCase(VorndTestCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.v.data_dir, mode=0o700, exist_ok=True)
        self.state = os.path.join(self.v.data_dir, "yonder-state.json")
        self.secrets = os.path.join(self.v.data_dir, "yonder-secrets.json")

    def start(self, yonder):
        self.v.write_config(CONFIG + "yonder = %s\n" % ("true" if yonder else "false"))
        return self.v.run("run", "--detach")

    def started(self):
        r = self.start(False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
        return SessionClient(self, "remote-files-e2e")

    def remote(self, client, command, args=None):
        params = {"command": command}
        if args is not None:
            params["args"] = args
        return client.host_call("daemon.yonder.call", params)

    def read(self, path):
        with open(path) as f:
            return f.read()

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)


class LinksTest(FilesCase):
    def test_links_are_refused_and_never_written_through(self):
        outside = os.path.join(self.v.root, "outside.json")
        cases = [
            # (what, the name made a link, what the target holds)
            ("the state file", self.state, '{"pairs":[],"kv":{}}'),
            ("the secret file", self.secrets, "{}\n"),
            ("the state file's temporary name", self.state + ".tmp", "precious\n"),
            ("the secret file's temporary name", self.secrets + ".tmp", "precious\n"),
        ]
        self.started()
        for what, link, content in cases:
            with self.subTest(what):
                # A daemon whose runtime has not started yet reads the files afresh.
                r = self.v.run("restart", "--yes")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
                client = SessionClient(self, "remote-files-e2e")
                for name in (self.state, self.secrets, self.state + ".tmp", self.secrets + ".tmp"):
                    if os.path.lexists(name):
                        os.unlink(name)
                self.write(outside, content)
                os.symlink(outside, link)
                reply = self.remote(client, "remote.status")
                self.assertFalse(reply["ok"], reply)
                self.assertIn(link + LINK, reply["error"])
                self.assertTrue(self.v.wait_for(lambda: link + LINK in self.v.audit_log(), timeout=10),
                                self.v.audit_log())
                self.assertIn("Yonder startup failed: ", self.v.audit_log())
                self.assertTrue(os.path.islink(link))
                self.assertEqual(self.read(outside), content)


class DamagedSecretsTest(FilesCase):
    def test_a_truncated_secret_file_is_named_in_the_log_without_its_content(self):
        device = TestDevice(self)
        device.seed(self.v.data_dir)
        client = self.started()
        pane = self.v.run("new", "shared").stdout.decode().strip()
        # A pinned share of that pane, with its PIN among the secrets.
        state = json.loads(self.read(self.state))
        state["kv"]["yonder.shares"] = json.dumps(
            [{"code": "PINNED1", "paneId": pane, "web": False, "createdAt": 0, "expiresAt": 0, "pairIds": [],
              "pinned": True, "allowTyping": True}], separators=(",", ":"))
        self.write(self.state, json.dumps(state, separators=(",", ":")))
        secrets = json.loads(self.read(self.secrets))
        secrets["share-pin:PINNED1"] = "OTg3NjU0"  # 987654
        self.write(self.secrets, json.dumps(secrets, indent=2, sort_keys=True) + "\n")
        listed = self.remote(client, "remote.share.list")
        self.assertTrue(listed["ok"], listed)
        self.assertEqual([s["pin"] for s in listed["result"]], ["987654"])

        whole = self.read(self.secrets)
        self.write(self.secrets, whole[:len(whole) // 2])
        listed = self.remote(client, "remote.share.list")
        self.assertTrue(listed["ok"], listed)
        self.assertEqual([s["pin"] for s in listed["result"]], [None])
        line = "Yonder: secret store: %s is not an object of secrets (line " % self.secrets
        self.assertTrue(self.v.wait_for(lambda: line in self.v.audit_log(), timeout=10), self.v.audit_log())
        log = self.v.audit_log()
        for value in secrets.values():
            self.assertNotIn(value, log)
        self.assertEqual(self.read(self.secrets), whole[:len(whole) // 2])


class LostIdentityTest(FilesCase):
    def test_a_lost_identity_is_not_replaced_while_pairings_remain(self):
        device = TestDevice(self)
        device.seed(self.v.data_dir)
        secrets = json.loads(self.read(self.secrets))
        self.assertIn("sign", secrets)
        del secrets["sign"]
        text = json.dumps(secrets, indent=2, sort_keys=True) + "\n"
        self.write(self.secrets, text)
        r = self.start(True)
        self.assertEqual(r.returncode, 2, r.stderr)
        line = ("Yonder startup failed: identity: %s holds no identity while pairings made with it remain"
                % self.secrets)
        self.assertIn(line, self.v.audit_log())
        self.assertIn(line.split(": ", 1)[1].encode(), r.stderr)
        self.assertEqual(self.v.daemon_pids(), [])
        self.assertEqual(self.read(self.secrets), text)


class TruncatedStateTest(FilesCase):
    def test_a_truncated_state_file_stops_the_daemon_and_the_log_says_why(self):
        device = TestDevice(self)
        device.seed(self.v.data_dir)
        whole = self.read(self.state)
        self.write(self.state, whole[:len(whole) // 2])
        r = self.start(True)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"state: " + self.state.encode() + b": ", r.stderr)
        self.assertIn("Yonder startup failed: state: %s: " % self.state, self.v.audit_log())
        self.assertEqual(self.v.daemon_pids(), [])
        self.assertEqual(self.read(self.state), whole[:len(whole) // 2])


if __name__ == "__main__":
    unittest.main()
