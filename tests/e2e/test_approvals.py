"""Attach approvals and live host settings through the real daemon: under
takeover "ask" a paired device's ATTACH waits while the host posts sealed
requests to the account's controllers (the relay double keeps the posts, the
test devices open them); a controller's answer through the inbox decides,
forged answers change nothing, and no answer ends in DETACH "timeout". A
takeover change and a device's permission change reach sessions already
open."""

import json
import os
import signal
import time
import unittest

import test_hosting as hosting
from device import TestDevice
from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase)
from hosted import HostedCase

APPROVAL_PATH = "/v1/account/approval-message"


class ApprovalsCase(HostedCase):
    inbox_up = hosting.HostingCase.inbox_up

    def device(self, pair_id, name, role="device", **seed):
        d = TestDevice(self)
        d.seed(self.v.data_dir, pair_id=pair_id, name=name, **seed)
        d.ok("role", role=role, **self.state_files())
        return d

    def hosting(self, takeover, panes=("work",)):
        self.start(takeover)
        self.inbox_up()
        self.inbox = self.relay.cmd("ws_wait", kind="inbox")["conns"][0]["id"]
        self.host_id = self.call("remote.status")["device"]["id"]
        port = self.direct_port()
        ids = [self.new_session(n)["pane_id"] for n in panes]
        self.call("remote.status")  # hands the runtime the pane list
        return port, ids

    def posts(self, kind, count, timeout=15):
        """The approval messages of `kind` posted so far, once there are `count`."""
        found = []

        def enough():
            found[:] = [b for b in (json.loads(e["body"]) for e in self.relay.cmd("log")["log"]
                                    if e["method"] == "POST" and e["path"] == APPROVAL_PATH)
                        if b.get("type") == kind]
            return len(found) >= count

        if not self.v.wait_for(enough, timeout=timeout):
            calls = [(e["method"], e["path"]) for e in self.relay.cmd("log")["log"]]
            self.fail(f"{len(found)} {kind} post(s), {count} expected; relay calls {calls}; "
                      f"log: {hosting.read_text(self.v.log_path)[-3000:]}")
        return found

    def opened(self, posts, devices):
        """Each post opened by the device it is addressed to, by device id."""
        by_id = {d.device_id: d for d in devices}
        out = {}
        for p in posts:
            out[p["to_device_id"]] = by_id[p["to_device_id"]].ok("open_sealed", payload=p["payload"])["message"]
        return out

    def answer(self, sender, message, sent_as=None, from_role="device", outer_type="answer", wrong_key=False):
        payload = sender.ok("seal", message=message, wrong_key=wrong_key)["payload"]
        control = {"t": "remote.approval", "from": sent_as or sender.device_id, "payload": payload,
                   "type": outer_type}
        if from_role is not None:
            control["from_role"] = from_role
        self.assertTrue(self.relay.cmd("ws_send", id=self.inbox, control=control).get("ok"))

    @staticmethod
    def detach_of(r):
        body = r.get("event", {}).get("body", {})
        return body.get("pane_id"), body.get("reason")

    def answer_for(self, sender, request, allow=True):
        return {"v": 1, "type": "answer", "fromDeviceId": sender.device_id, "hostDeviceId": self.host_id,
                "requestId": request["requestId"], "token": request["token"], "expiresAt": request["expiresAt"],
                "allow": allow}

    def test_controllers_decide_forged_answers_are_dropped_and_silence_times_out(self):
        phone = self.device("pair-phone", "Phone")
        desk = self.device("pair-desk", "Desk")
        laptop = self.device("pair-laptop", "Laptop")
        port, (pane, other) = self.hosting("ask", panes=("work", "spare"))
        leg, join_ok = self.joined(phone, port)
        self.assertEqual(join_ok.get("approval"), "ask", join_ok)

        # The attach waits; each controller but the asking device gets its own sealed request.
        phone.ok("attach", leg=leg, pane_id=pane)
        requests = self.opened(self.posts("request", 2), [desk, laptop])
        self.assertEqual(sorted(requests), sorted([desk.device_id, laptop.device_id]))
        request = requests[desk.device_id]
        self.assertEqual(requests[laptop.device_id], request)
        self.assertEqual((request["type"], request["paneId"], request["deviceId"], request["deviceName"],
                          request["hostDeviceId"], len(request["token"])),
                         ("request", pane, phone.device_id, "Phone", self.host_id, 43))
        self.assertTrue(0 < request["expiresAt"] - time.time() <= 61, request)
        # The relay sees the addressee, the kind and a sealed text, nothing else.
        for post in self.posts("request", 2):
            self.assertEqual(sorted(post), ["payload", "to_device_id", "type"])
            self.assertNotIn(request["token"], post["payload"])

        # Forged answers: each fails one check and is dropped without a word.
        good = self.answer_for(desk, request)
        other_token = request["token"][:-1] + ("A" if request["token"][-1] != "A" else "B")
        self.answer(desk, good, wrong_key=True)                                  # not sealed for this host
        self.answer(desk, dict(good, fromDeviceId=laptop.device_id))             # inner sender differs
        self.answer(desk, dict(good, token=other_token))                         # another token
        self.answer(desk, dict(good, expiresAt=request["expiresAt"] + 1))        # another expiry
        self.answer(desk, dict(good, hostDeviceId=phone.device_id))              # meant for another host
        self.answer(desk, good, from_role="host")                                # claimed role differs
        self.answer(desk, good, outer_type="request")                            # outer type differs
        self.answer(phone, self.answer_for(phone, request))                      # not a recipient
        self.answer(laptop, good, sent_as=desk.device_id)                        # sealed by another device
        self.assertIn("timed out", phone.cmd("recv", leg=leg, type="ATTACH_OK", timeout=3).get("error", ""))
        self.assertNotIn(f"approval {request['requestId']} for", hosting.read_text(self.trace))

        # The real answer attaches the device; both controllers hear the outcome.
        self.answer(desk, good)
        ok = phone.event("ATTACH_OK", leg, timeout=15)
        self.assertEqual(ok.get("event", {}).get("pane_id"), pane, ok)
        decided = f"approval {request['requestId']} for {phone.device_id[:8]}… pane {pane} allowed"
        self.assertTrue(self.v.wait_for(lambda: decided in hosting.read_text(self.trace), timeout=10))
        resolved = self.opened(self.posts("resolved", 2), [desk, laptop])
        self.assertEqual({r["outcome"] for r in resolved.values()}, {"allowed"})
        self.assertEqual({r["requestId"] for r in resolved.values()}, {request["requestId"]})

        # Back within the grace period on a new connection: the grant still holds.
        phone.ok("close", leg=leg)
        gone = f"direct/1: Phone [{phone.device_id[:8]}…] gone"
        self.assertTrue(self.v.wait_for(lambda: gone in hosting.read_text(self.trace), timeout=10))
        leg, _ = self.joined(phone, port)
        phone.ok("attach", leg=leg, pane_id=pane)
        ok = phone.event("ATTACH_OK", leg, timeout=15)
        self.assertEqual(ok.get("event", {}).get("pane_id"), pane, ok)
        self.assertEqual(len(self.posts("request", 2)), 2)

        # A refusal detaches with "denied".
        phone.ok("attach", leg=leg, pane_id=other)
        second = self.opened(self.posts("request", 4)[2:], [desk, laptop])[laptop.device_id]
        self.assertNotEqual(second["requestId"], request["requestId"])
        self.answer(laptop, self.answer_for(laptop, second, allow=False))
        detach = phone.event("DETACH", leg, timeout=15)
        self.assertEqual(self.detach_of(detach), (other, "denied"), detach)

        # No answer at all: DETACH "timeout" about 60 seconds later.
        asked = time.monotonic()
        phone.ok("attach", leg=leg, pane_id=other)
        self.posts("request", 6)
        detach = phone.event("DETACH", leg, timeout=120)
        waited = time.monotonic() - asked
        self.assertEqual(self.detach_of(detach), (other, "timeout"), detach)
        self.assertGreater(waited, 55, waited)
        outcomes = [m["outcome"] for m in self.opened(self.posts("resolved", 6), [desk, laptop]).values()]
        self.assertIn("timeout", outcomes)

    def test_a_takeover_change_reaches_the_sessions_already_open(self):
        phone = self.device("pair-phone", "Phone")
        desk = self.device("pair-desk", "Desk")
        port, (pane, other) = self.hosting("ask", panes=("work", "spare"))
        pid = self.v.lock_record()["pid"]
        leg, _ = self.joined(phone, port)
        phone.ok("attach", leg=leg, pane_id=pane)
        self.posts("request", 1)

        # ask -> always: the waiting attach goes ahead and the pane list is sent again.
        self.v.write_config(f"yonder = true\nyonder-takeover = always\nyonder-relay = {self.relay.url}\n")
        os.kill(pid, signal.SIGHUP)
        ok = phone.event("ATTACH_OK", leg, timeout=15)
        self.assertEqual(ok.get("event", {}).get("pane_id"), pane, ok)
        self.assertIn("event", phone.event("PANE_LIST", leg), "no PANE_LIST after the change")
        resolved = self.opened(self.posts("resolved", 1), [desk])
        self.assertEqual(resolved[desk.device_id]["outcome"], "allowed")

        # always -> ask: the same session must ask again for a pane it was not granted.
        self.v.write_config(f"yonder = true\nyonder-takeover = ask\nyonder-relay = {self.relay.url}\n")
        os.kill(pid, signal.SIGHUP)
        self.assertIn("event", phone.event("PANE_LIST", leg), "no PANE_LIST after the change")
        phone.ok("attach", leg=leg, pane_id=other)
        (request,) = self.opened(self.posts("request", 2)[1:], [desk]).values()
        self.assertEqual(request["paneId"], other)
        self.assertIn("timed out", phone.cmd("recv", leg=leg, type="ATTACH_OK", timeout=2).get("error", ""))

    def test_a_permission_change_reaches_the_open_session(self):
        viewer = self.device("pair-viewer", "Viewer", allow_typing=False)
        port, (pane,) = self.hosting("always")
        leg, _ = self.joined(viewer, port)
        viewer.ok("attach", leg=leg, pane_id=pane)
        self.assertEqual(viewer.event("ATTACH_OK", leg)["event"]["permission"], "view")
        viewer.ok("input", leg=leg, pane_id=pane, text="echo first-$((2*3))\r")
        self.assertTrue(self.v.wait_for(lambda: "dropped input (view)" in hosting.read_text(self.trace), timeout=10))

        r = self.v.run("devices", "pair-viewer", "type")
        self.assertEqual(r.returncode, 0, r.stderr)
        viewer.ok("input", leg=leg, pane_id=pane, text="echo second-$((3*4))\r")
        text, _ = viewer.read_output(leg, pane, "second-12")
        self.assertIn("second-12", text)
        self.assertNotIn("first-6", text)

        r = self.v.run("devices", "pair-viewer", "view")
        self.assertEqual(r.returncode, 0, r.stderr)
        viewer.ok("input", leg=leg, pane_id=pane, text="echo third-$((4*5))\r")
        self.assertTrue(self.v.wait_for(
            lambda: hosting.read_text(self.trace).count("dropped input (view)") >= 2, timeout=10))
        self.assertNotIn("third-20", viewer.read_output(leg, pane, "third-20", timeout=3)[0])


if __name__ == "__main__":
    unittest.main()
