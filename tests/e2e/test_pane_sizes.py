"""Sizes and new panes through the real daemon: two paired devices showing
one pane at different viewports shrink it to the smaller one ("fit"), the
shell sees that size, and it grows back some 15 seconds after the smaller
device hides the pane; a claim from a device that shows no viewport is not
taken; a device that asks for a new pane gets PANE_OPENED once the daemon
lists it."""

import time
import unittest

from device import TestDevice
from harness import SessionClient
from test_hosting import read_text
from hosted import HostedCase


class PaneSizeCase(HostedCase):
    def tablet_phone_and_pane(self):
        """Two paired devices, a hosting daemon with one shell, the tablet joined."""
        tablet = TestDevice(self)
        tablet.seed(self.v.data_dir, name="Tablet", pair_id="pair-tablet")
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone", pair_id="pair-phone")
        self.start()
        port = self.direct_port()
        pane = self.new_session("work")["pane_id"]
        self.call("remote.status")  # hands the runtime the pane list
        return tablet, phone, port, pane, self.joined(tablet, port)[0]

    def attached(self, device, leg, pane):
        device.ok("attach", leg=leg, pane_id=pane)
        ok = device.event("ATTACH_OK", leg)
        self.assertIn("event", ok, ok)
        return ok["event"]

    def resize(self, device, leg, timeout=15):
        r = device.event("RESIZE", leg, timeout=timeout)
        self.assertIn("event", r, r)
        return r["event"]["body"]

    def shell_size(self, device, leg, pane, tag):
        """What the shell's own terminal says its size is."""
        device.ok("input", leg=leg, pane_id=pane, text=f"echo {tag}-$(stty size | tr ' ' x)-end\r")
        text = ""
        deadline = time.time() + 20
        while time.time() < deadline:
            r = device.cmd("recv", leg=leg, type="OUTPUT", timeout=max(0.1, deadline - time.time()))
            if "event" not in r:
                break
            text += r["event"]["data"]
            device.ok("ack", leg=leg, pane_id=pane)
            mark = text.rfind(f"{tag}-")
            if mark >= 0 and "-end" in text[mark:] and "$(" not in text[mark:mark + 20]:
                return text[mark + len(tag) + 1:text.index("-end", mark)]
        self.fail(f"no size from the shell: {text[-400:]!r}")

    def test_two_viewports_fit_the_smaller_and_grow_back_after_it_hides(self):
        tablet, phone, port, pane, t_leg = self.tablet_phone_and_pane()
        p_leg, _ = self.joined(phone, port)
        self.assertEqual(self.attached(tablet, t_leg, pane)["cols"], 80)
        self.attached(phone, p_leg, pane)

        # A screen larger than the pane changes nothing; a smaller one limits it.
        tablet.ok("viewport", leg=t_leg, pane_id=pane, cols=120, rows=40)
        phone.ok("viewport", leg=p_leg, pane_id=pane, cols=60, rows=20)
        for device, leg in ((tablet, t_leg), (phone, p_leg)):
            body = self.resize(device, leg)
            self.assertEqual((body["pane_id"], body["cols"], body["rows"], body["size_mode"], body.get("size_by")),
                             (pane, 60, 20, "fit", "Phone"), body)
        self.assertEqual(self.shell_size(tablet, t_leg, pane, "fit"), "20x60")
        # A device attaching now is told the size and who set it.
        late, _ = self.joined(phone, port)
        ok = self.attached(phone, late, pane)
        self.assertEqual((ok["cols"], ok["rows"], ok["size_by"]), (60, 20, "Phone"), ok)
        phone.ok("close", leg=late)
        self.assertEqual(tablet.cmd("recv", leg=t_leg, type="RESIZE", timeout=1).get("error"), "timed out")

        # Hidden, the phone still counts for 15 s, then the pane grows back.
        hidden = time.monotonic()
        phone.ok("viewport", leg=p_leg, pane_id=pane, cols=60, rows=20, visible=False)
        body = self.resize(tablet, t_leg, timeout=45)
        waited = time.monotonic() - hidden
        self.assertEqual((body["cols"], body["rows"], body.get("size_mode", "host")), (80, 24, "host"), body)
        self.assertNotIn("size_by", body, body)
        self.assertGreater(waited, 12, waited)
        self.assertEqual(self.shell_size(tablet, t_leg, pane, "back"), "24x80")

        # A claim from a device that shows the pane extends it to that device.
        tablet.ok("send", leg=t_leg, type="SIZE_CLAIM", body={"pane_id": pane, "extend": True})
        body = self.resize(tablet, t_leg)
        self.assertEqual((body["cols"], body["rows"], body["size_mode"], body.get("size_by")),
                         (120, 40, "extended", "Tablet"), body)
        tablet.ok("send", leg=t_leg, type="SIZE_CLAIM", body={"pane_id": pane, "extend": False})
        body = self.resize(tablet, t_leg)
        self.assertEqual((body["cols"], body["rows"], body.get("size_mode", "host")), (80, 24, "host"), body)

    def test_a_claim_from_a_device_without_a_viewport_is_not_taken(self):
        tablet, _, _, pane, t_leg = self.tablet_phone_and_pane()
        self.attached(tablet, t_leg, pane)
        tablet.ok("send", leg=t_leg, type="SIZE_CLAIM", body={"pane_id": pane, "extend": True})
        self.assertTrue(self.v.wait_for(lambda: f"SIZE_CLAIM for {pane} not taken" in read_text(self.trace),
                                        timeout=15), read_text(self.trace))
        # Once it shows the pane, the same claim extends it: the first RESIZE
        # the tablet hears is that one.
        tablet.ok("viewport", leg=t_leg, pane_id=pane, cols=100, rows=30)
        tablet.ok("send", leg=t_leg, type="SIZE_CLAIM", body={"pane_id": pane, "extend": True})
        body = self.resize(tablet, t_leg)
        self.assertEqual((body["cols"], body["rows"], body["size_mode"], body.get("size_by")),
                         (100, 30, "extended", "Tablet"), body)
        self.assertEqual(read_text(self.trace).count("not taken"), 1)

    def test_a_device_still_showing_the_pane_elsewhere_keeps_limiting_it(self):
        tablet, phone, port, pane, t_leg = self.tablet_phone_and_pane()
        self.attached(tablet, t_leg, pane)
        tablet.ok("viewport", leg=t_leg, pane_id=pane, cols=120, rows=40)
        legs = [self.joined(phone, port)[0] for _ in range(2)]
        for leg in legs:
            self.attached(phone, leg, pane)
        phone.ok("viewport", leg=legs[0], pane_id=pane, cols=50, rows=15)
        body = self.resize(tablet, t_leg)
        self.assertEqual((body["cols"], body["rows"], body["size_mode"], body.get("size_by")),
                         (50, 15, "fit", "Phone"), body)

        # Detached through one connection, shown through the other: no change.
        phone.ok("send", leg=legs[1], type="DETACH", body={"pane_id": pane})
        self.assertEqual(tablet.cmd("recv", leg=t_leg, type="RESIZE", timeout=20).get("error"), "timed out")

        # Its last connection gone, the phone stops counting 15 s later.
        gone = time.monotonic()
        phone.ok("close", leg=legs[0])
        body = self.resize(tablet, t_leg, timeout=45)
        self.assertEqual((body["cols"], body["rows"], body.get("size_mode", "host")), (80, 24, "host"), body)
        self.assertGreater(time.monotonic() - gone, 12)

    def test_pane_open_is_answered_once_the_pane_is_listed(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone")
        self.start()
        port = self.direct_port()
        leg, join_ok = self.joined(phone, port)
        before = {p["pane_id"] for p in join_ok["panes"]}

        phone.ok("send", leg=leg, type="PANE_OPEN", body={"request_id": 7})
        listed = set(before)
        deadline = time.time() + 20
        while time.time() < deadline:
            e = phone.cmd("recv", leg=leg, timeout=max(0.1, deadline - time.time())).get("event")
            self.assertIsNotNone(e, "no PANE_OPENED")
            if e["type"] == "PANE_LIST":
                listed = {p["pane_id"] for p in e["body"]["panes"]}
            if e["type"] == "PANE_OPENED":
                break
        body = e["body"]
        self.assertEqual(body["request_id"], 7, body)
        self.assertNotIn("error", body, body)
        self.assertRegex(read_text(self.trace), r"direct/\d+: asked for a new pane \(request \d+\)")
        new = body["pane_id"]
        self.assertNotIn(new, before)
        # The device has the pane in its list by the time it hears of it.
        self.assertIn(new, listed)
        # The daemon runs it, and the device can attach it at once.
        rows = SessionClient(self, "lister").panes
        self.assertIn(new, [p["pane_id"] for p in rows])
        self.attached(phone, leg, new)


if __name__ == "__main__":
    unittest.main()
