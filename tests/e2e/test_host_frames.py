"""What a paired device does once joined, through the real daemon and a real
shell: attach from a snapshot, OUTPUT in batches under ACK pacing, a
throttled device resynchronised, a reattach that resumes from the pane log,
typed input applied exactly once, a view-only device's input refused, and
uploads landing in the inbox under clean numbered names."""

import os
import struct
import time
import unittest

import test_hosting as hosting
from device import TestDevice
from harness import *  # noqa: F401,F403 (SessionClient, VorndTestCase)

BATCH = 16384


class HostFramesCase(hosting.Hosting, VorndTestCase):
    def joined(self, device, port):
        leg = device.ok("direct", port=port)["leg"]
        self.assertIn("event", device.event("JOIN_OK", leg))
        return leg

    def hosting_with_shell(self, *devices):
        self.start()
        port = self.direct_port()
        pane = self.new_session("work")["pane_id"]
        self.call("remote.status")  # hands the runtime the pane list
        return port, pane

    def read_until(self, device, leg, marker, ack=True, timeout=20):
        """OUTPUT until `marker` shows up; gives the text and the sizes."""
        text, sizes = device.read_output(leg, self.pane, marker, ack=ack, timeout=timeout)
        self.assertIn(marker, text, text[-400:])
        return text, sizes

    def trace_has(self, part, timeout=15):
        """In the runtime's lines: vornd.log keeps warnings, the trace the rest."""
        return self.v.wait_for(lambda: part in hosting.read_text(self.trace) + hosting.read_text(self.v.log_path),
                               timeout=timeout)

    def test_attach_flow_control_resync_resume_and_input_once(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone", allow_typing=True)
        port, self.pane = self.hosting_with_shell()
        leg = self.joined(phone, port)

        # A fresh attach starts from the screen.
        phone.ok("attach", leg=leg, pane_id=self.pane)
        ok = phone.event("ATTACH_OK", leg)["event"]
        self.assertTrue(ok["reset"], ok)
        self.assertEqual(ok["permission"], "type")
        pane_index = ok["pane"]

        # Typed once, sent twice with the same sequence: the shell sees it once.
        first = phone.ok("input", leg=leg, pane_id=self.pane, text="echo once-$((6*7))\r", seq=True)["seq"]
        again = struct.pack(">IQ", pane_index, first) + b"echo once-$((6*7))\r"
        phone.ok("send", leg=leg, type="INPUT_SEQ", body_hex=again.hex())
        phone.ok("input", leg=leg, pane_id=self.pane, text="seq 1 3000; echo done-$((1+1))\r", seq=True)
        text, sizes = self.read_until(phone, leg, "done-2")
        self.assertEqual(text.count("once-42"), 1, text[:400])
        # Reads are merged up to 16 KiB; one larger read of the daemon goes alone
        # (the unit tests pin the batching down).
        self.assertTrue(all(s > 0 for s in sizes) and sum(s > BATCH for s in sizes) <= 1, sizes)
        self.assertTrue(self.trace_has(f"INPUT_SEQ {first} pane {self.pane} already applied"))

        # ACKs withheld: the window fills, the stream is throttled and then
        # resynchronised from a fresh snapshot.
        last = phone.ok("input", leg=leg, pane_id=self.pane, text="seq 1 300000; echo end-$((5*5))\r",
                        seq=True)["seq"]
        offset, snapshot, text = None, "", ""
        deadline = time.time() + 60
        while time.time() < deadline:
            r = phone.cmd("recv", leg=leg, timeout=1)
            if "event" not in r:
                if offset is not None and ("end-25" in text or "end-25" in snapshot):
                    break
                continue
            e = r["event"]
            if e["type"] == "RESYNC":
                offset, snapshot, text = e["offset"], e["snapshot"], ""
                phone.ok("ack", leg=leg, pane_id=self.pane)
            elif e["type"] == "OUTPUT" and offset is not None:
                # From the resync on, output is acknowledged as it comes.
                text += e["data"]
                offset += e["size"]
                phone.ok("ack", leg=leg, pane_id=self.pane)
        self.assertIsNotNone(offset, hosting.read_text(self.trace)[-2000:])
        self.assertTrue(self.trace_has(f"pane {self.pane} throttled"))
        self.assertTrue(self.trace_has("dropping OUTPUT, resyncing"))
        phone.ok("close", leg=leg)

        # Coming back with `from` inside the pane log resumes without a snapshot.
        leg2 = self.joined(phone, port)
        phone.ok("send", leg=leg2, type="ATTACH", body={"pane_id": self.pane, "from": offset, "input_seq": last})
        ok2 = phone.event("ATTACH_OK", leg2)["event"]
        self.assertEqual(ok2["offset"], offset, ok2)
        self.assertFalse(ok2["reset"], ok2)
        self.assertEqual(ok2["snapshot"], "", ok2)
        self.assertEqual(ok2["input_seq"], last, ok2)
        phone.ok("input", leg=leg2, pane_id=self.pane, text="echo back-$((2*3))\r", seq=True)
        self.read_until(phone, leg2, "back-6")
        self.assertTrue(self.trace_has("resumed at " + str(offset)))

        # Keystrokes never reach the persisted log.
        log = hosting.read_text(self.v.log_path)
        for typed in ("once-$((6*7))", "back-$((2*3))", "seq 1 3000"):
            self.assertNotIn(typed, log)

    def test_a_device_that_reads_and_acks_gets_every_byte(self):
        # Far more than the host's backlog limit, coming faster than the
        # device can be sent it: the host holds the program back rather than
        # drop output that a device keeping up would have read.
        total = 16 * 1024 * 1024
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone", allow_typing=True)
        port, self.pane = self.hosting_with_shell()
        leg = self.joined(phone, port)
        phone.ok("attach", leg=leg, pane_id=self.pane)
        phone.event("ATTACH_OK", leg)
        phone.ok("input", leg=leg, pane_id=self.pane,
                 text=f"echo go-$((2*3)); yes 'a line of output' | head -c {total}; echo fin-$((3*3))\r")
        r = phone.ok("drain", leg=leg, pane_id=self.pane, start="go-6", until="fin-9", timeout=120)
        self.assertEqual(r["resyncs"], 0, r)
        # The terminal adds a carriage return to every line.
        self.assertGreaterEqual(r["bytes"], total, r)
        phone.ok("close", leg=leg)

    def upload(self, device, leg, n, name, data):
        device.ok("send", leg=leg, type="UPLOAD_BEGIN", body={"transfer_id": n, "file_name": name, "size": len(data)})
        device.ok("send", leg=leg, type="UPLOAD_DATA", body_hex=(struct.pack(">I", n) + data).hex())
        done = device.event("UPLOAD_DONE", leg)
        self.assertIn("event", done, done)
        return done["event"]["body"]

    def test_view_only_input_is_refused_and_uploads_land_in_the_inbox(self):
        viewer = TestDevice(self)
        viewer.seed(self.v.data_dir, name="Viewer", allow_typing=False, pair_id="pair-viewer")
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone", allow_typing=True, pair_id="pair-phone")
        port, self.pane = self.hosting_with_shell()

        leg = self.joined(viewer, port)
        viewer.ok("attach", leg=leg, pane_id=self.pane)
        self.assertEqual(viewer.event("ATTACH_OK", leg)["event"]["permission"], "view")
        viewer.ok("input", leg=leg, pane_id=self.pane, text="echo viewer-$((3*3))\r")
        self.assertTrue(self.trace_has("dropped input (view)"))
        done = self.upload(viewer, leg, 1, "report.txt", b"nope")
        self.assertIn("may only view", done.get("error", ""), done)

        inbox = os.path.join(self.v.data_dir, "inbox")
        leg = self.joined(phone, port)
        phone.ok("attach", leg=leg, pane_id=self.pane)
        phone.event("ATTACH_OK", leg)
        for n, name in enumerate(["report.txt", "report-2.txt"], start=1):
            done = self.upload(phone, leg, n, "../../.ssh/report.txt", b"hello")
            self.assertEqual(done.get("path"), os.path.join(inbox, name), done)
            with open(os.path.join(inbox, name), "rb") as f:
                self.assertEqual(f.read(), b"hello")
        self.assertFalse(os.path.exists(os.path.join(self.v.data_dir, ".ssh")))
        # Nothing the viewer typed reached the shell.
        phone.ok("input", leg=leg, pane_id=self.pane, text="echo phone-$((4*4))\r", seq=True)
        text, _ = self.read_until(phone, leg, "phone-16")
        self.assertNotIn("viewer-9", text)


if __name__ == "__main__":
    unittest.main()
