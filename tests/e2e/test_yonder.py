"""The remote-access runtime through the real daemon: started on demand by
daemon.yonder.call, with `yonder = true`, stopped by a reload that turns it
off, the managed-host gate, what is not a remote.* command, and the device
identity kept across restarts."""

import base64
import json
import os
import signal
import stat
import unittest

from device import RelayDouble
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
        self.assertTrue(self.v.wait_for(lambda: "yonder-core" in core_threads(pid)), core_threads(pid))

        r = self.v.run("restart", "--yes")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
        again = self.call(SessionClient(self, "yonder-e2e-2"), "remote.status")
        self.assertEqual(again["device"]["id"], device_id)

    def call_error(self, client, command, args=None):
        """A method's error: HOST_REPLY ok false, the error object's compact JSON as its error."""
        params = {"command": command}
        if args is not None:
            params["args"] = args
        reply = client.host_call("daemon.yonder.call", params)
        self.assertEqual((reply["ok"], "result" in reply), (False, False), reply)
        self.assertEqual(reply["error"], json.dumps(json.loads(reply["error"]), separators=(",", ":")))
        return json.loads(reply["error"])

    def test_managed_gate_and_unknown_methods(self):
        self.start()
        c = SessionClient(self, "yonder-e2e")
        self.assertEqual(self.call_error(c, "remote.setEnabled", {"enabled": True}),
                         {"error": "managed_host",
                          "message": "Managed hosts cannot control devices or administer the account."})
        self.assertEqual(self.call_error(c, "remote.account.refresh"),
                         {"error": "unsupported", "message": "Unknown command: remote.account.refresh"})
        self.assertEqual(self.call_error(c, "remote.pane.opened", {"requestId": "+7"}),
                         {"error": "not_found", "message": "That request is no longer waiting."})
        self.assertEqual(self.call_error(c, "remote.pane.opened", []),
                         {"error": "validation_failed", "message": "requestId is required"})

    def test_only_remote_commands_are_forwarded(self):
        self.start()
        c = SessionClient(self, "yonder-e2e")
        refused = "expected a remote.* runtime command"
        for params in ({"command": "status"}, {"command": "remote"}, {"command": "Remote.status"},
                       {"command": 7}, {"args": {}}, ["remote.status"], None):
            reply = c.host_call("daemon.yonder.call", params)
            self.assertEqual((reply["ok"], reply.get("error")), (False, refused), params)
        # "remote." alone is a remote command: the runtime answers it, here
        # with the managed host's refusal of what it does not let through.
        self.assertEqual(self.call_error(c, "remote.")["error"], "managed_host")
        self.assertEqual(self.call(c, "remote.status")["device"]["hostKind"], "daemon")

    def test_share_codes_that_name_no_share(self):
        self.start()
        c = SessionClient(self, "yonder-e2e")
        # The code the user gave is named back.
        self.assertEqual(self.call_error(c, "remote.share.setAllowTyping", {"code": "NOPE-42", "allowTyping": False}),
                         {"error": "not_found", "message": "No share NOPE-42"})
        # Revoking one revokes nothing, which is not an error.
        r = self.v.run("shares", "revoke", "NOPE-42")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"revoked": 0})

    def test_yonder_on_starts_it_and_a_reload_that_turns_it_off_stops_it(self):
        pid = self.start(CONFIG + "yonder = true\n")
        self.assertTrue(self.v.wait_for(lambda: "yonder-core" in core_threads(pid)), core_threads(pid))
        c = SessionClient(self, "yonder-e2e")
        self.assertTrue(self.call(c, "remote.status")["enabled"])
        self.v.write_config(CONFIG + "yonder = false\n")
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(self.v.wait_for(lambda: core_threads(pid) == [], timeout=10), core_threads(pid))
        # The next call starts it again, with `yonder` off.
        self.assertFalse(self.call(c, "remote.status")["enabled"])

    def test_hosting_connects_the_relay_inbox_and_a_reload_stops_it(self):
        relay = RelayDouble(self)
        config = f"yonder-relay = {relay.url}\n"
        pid = self.start(config + "yonder = true\n")
        conns = relay.cmd("ws_wait", kind="inbox", timeout=20)
        self.assertTrue(conns.get("ok"), conns)
        c = SessionClient(self, "yonder-e2e")
        device_id = self.call(c, "remote.status")["device"]["id"]
        self.assertEqual(conns["conns"][0]["device"], device_id)
        # The device registered and took a token before the WebSocket opened.
        paths = [(e["method"], e["path"].split("?")[0]) for e in relay.cmd("log")["log"]]
        self.assertIn(("POST", "/v1/device/register"), paths)
        self.assertIn(("POST", "/v1/device/token"), paths)
        self.assertTrue(self.v.wait_for(lambda: self.call(c, "remote.status")["relay"]["connected"], timeout=10))
        # Connected, the runtime fetches its account record once.
        me = lambda: [e for e in relay.cmd("log")["log"] if e["path"] == "/v1/me"]
        self.assertTrue(self.v.wait_for(me, timeout=10))
        self.assertTrue(self.v.wait_for(lambda: "yonder-relay" in core_threads(pid)), core_threads(pid))

        # The relay closing the socket is logged and the thread comes back by itself.
        relay.cmd("ws_close", code=1001, reason="going away")
        self.assertTrue(self.v.wait_for(lambda: "relay: connection ended: (1001) going away" in read_text(self.v.log_path),
                                        timeout=10))
        # A new connection, not the first one before the double has read the
        # close reply: the thread waits a second before it reconnects.
        first = conns["conns"][0]["id"]
        again = lambda: [x for x in relay.cmd("ws_list")["conns"]
                         if x["kind"] == "inbox" and x["open"] and x["id"] != first]
        self.assertTrue(self.v.wait_for(again, timeout=30), relay.cmd("ws_list"))
        # Warnings reach the audit log with the prefix; information does not.
        log = read_text(self.v.log_path)
        self.assertIn(f"Yonder: relay endpoint {relay.url} is not https", log)
        self.assertNotIn("relay inbox starting", log)
        self.assertNotIn("relay: connected", log)

        # Turning yonder off stops the runtime and with it the inbox.
        self.v.write_config(config + "yonder = false\n")
        os.kill(pid, signal.SIGHUP)
        self.assertTrue(self.v.wait_for(lambda: core_threads(pid) == [], timeout=10), core_threads(pid))
        closed = relay.cmd("ws_wait", kind="inbox", closed=True, count=2, timeout=10)
        self.assertTrue(closed.get("ok"), closed)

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
