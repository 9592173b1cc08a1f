"""The remote-access runtime through the real daemon: started on demand by
daemon.yonder.call, with `yonder = true`, stopped by a reload that turns it
off, the managed-host gate, and the device identity kept across restarts."""

import base64
import json
import os
import signal
import stat
import unittest

from harness import *  # noqa: F401,F403 (type codes, SessionClient, VorndTestCase)

# Never the real relay: a closed loopback port.
CONFIG = "yonder-relay = http://127.0.0.1:9\n"

STATUS_KEYS = None  # checked against the record's own order below


def core_threads(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n.startswith("yonder-")]


class YonderCase(VorndTestCase):
    def start(self, config=CONFIG):
        self.v.write_config(config)
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        rec = self.v.wait_for(self.v.lock_record)
        self.assertTrue(rec)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
        return rec["pid"]

    def call(self, client, command, args=None):
        params = {"command": command}
        if args is not None:
            params["args"] = args
        reply = client.host_call("daemon.yonder.call", params)
        self.assertTrue(reply["ok"], reply)
        return reply["result"]

    def test_status_on_demand_and_a_stable_device_id(self):
        pid = self.start()
        self.assertEqual(core_threads(pid), [])
        c = SessionClient(self, "yonder-e2e")
        status = self.call(c, "remote.status")
        self.assertEqual(status["device"]["hostKind"], "daemon")
        device_id = status["device"]["id"]
        self.assertEqual(len(device_id), 43)
        self.assertEqual(len(base64.urlsafe_b64decode(device_id + "=")), 32)
        self.assertFalse(status["enabled"])
        self.assertEqual(list(status), sorted(status))
        for name in ("yonder-state.json", "yonder-secrets.json"):
            mode = stat.S_IMODE(os.stat(os.path.join(self.v.data_dir, name)).st_mode)
            self.assertEqual(mode, 0o600, name)
        # Started on demand, it stays up after the reply.
        self.assertIn("yonder-core", core_threads(pid))

        r = self.v.run("restart", "--yes")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
        again = self.call(SessionClient(self, "yonder-e2e-2"), "remote.status")
        self.assertEqual(again["device"]["id"], device_id)

    def test_managed_gate_and_unknown_methods(self):
        self.start()
        c = SessionClient(self, "yonder-e2e")
        self.assertEqual(self.call(c, "remote.setEnabled", {"enabled": True}),
                         {"error": "managed_host",
                          "message": "Managed hosts cannot control devices or administer the account."})
        self.assertEqual(self.call(c, "remote.account.refresh"),
                         {"error": "unsupported", "message": "Unknown command: remote.account.refresh"})
        self.assertEqual(self.call(c, "remote.pane.opened", {"requestId": "+7"}),
                         {"error": "not_found", "message": "That request is no longer waiting."})
        self.assertEqual(self.call(c, "remote.pane.opened", []),
                         {"error": "validation_failed", "message": "requestId is required"})

    def test_yonder_on_starts_it_and_a_reload_that_turns_it_off_stops_it(self):
        pid = self.start(CONFIG + "yonder = true\n")
        self.assertIn("yonder-core", core_threads(pid))
        c = SessionClient(self, "yonder-e2e")
        self.assertTrue(self.call(c, "remote.status")["enabled"])
        self.v.write_config(CONFIG + "yonder = false\n")
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(self.v.wait_for(lambda: core_threads(pid) == [], timeout=10), core_threads(pid))
        # The next call starts it again, with `yonder` off.
        self.assertFalse(self.call(c, "remote.status")["enabled"])

    def test_a_corrupt_identity_stops_the_start(self):
        os.makedirs(self.v.data_dir, mode=0o700, exist_ok=True)
        path = os.path.join(self.v.data_dir, "yonder-secrets.json")
        blob = base64.b64encode(b"VYNK\x02" + bytes(64)).decode()
        with open(path, "w") as f:
            f.write(json.dumps({"sign": blob}))
        os.chmod(path, 0o600)
        self.v.write_config(CONFIG + "yonder = true\n")
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"identity: identity blob is not a Vorn Yonder key blob", r.stderr)
        self.assertEqual(self.v.daemon_pids(), [])
        with open(path) as f:
            self.assertEqual(json.load(f), {"sign": blob})


if __name__ == "__main__":
    unittest.main()
