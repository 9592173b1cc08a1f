"""Relay streams as the relay announces them to the hosting daemon: a stream
id is a number of which only the low 32 bits name the stream, a detach
without one names stream 0, and a device that does not read is logged with
the reader's own words."""

import unittest

import test_hosting as hosting
from device import TestDevice
from hosted import HostedCase


class RelayStreamCase(HostedCase):
    inbox_up = hosting.HostingCase.inbox_up

    def gone(self, stream, device, reason):
        line = f"relay/{stream}: Phone [{device.device_id[:8]}…] gone ({reason})"
        self.assertTrue(self.v.wait_for(lambda: line in hosting.read_text(self.trace), timeout=15),
                        hosting.read_text(self.trace))

    def joined_on_stream(self, device, stream):
        self.relay.cmd("set", next_stream=stream)
        leg = device.ok("relay", url=self.relay.url)["leg"]
        ok = device.event("JOIN_OK", leg)
        self.assertIn("event", ok, ok)
        return leg

    def detach(self, **control):
        inbox = self.relay.cmd("ws_wait", kind="inbox")["conns"][0]["id"]
        r = self.relay.cmd("ws_send", id=inbox, control=dict(t="client.detached", **control))
        self.assertTrue(r.get("ok"), r)

    def test_stream_ids_are_their_low_32_bits(self):
        phone = TestDevice(self)
        phone.seed(self.v.data_dir, name="Phone")
        self.start()
        self.inbox_up()

        # 2^32 + 1 is stream 1, in the frames' headers and in the host's table.
        self.joined_on_stream(phone, 2**32 + 1)
        self.detach(stream_id=2**32 + 1, reason="left")
        self.gone(1, phone, "left")

        # Without a stream id, the detach is for stream 0; without a reason, "detached".
        self.joined_on_stream(phone, 0)
        self.detach()
        self.gone(0, phone, "detached")

        # A device record that does not read is logged with the reader's error.
        inbox = self.relay.cmd("ws_wait", kind="inbox")["conns"][0]["id"]
        self.relay.cmd("ws_send", id=inbox, control={"t": "client.attached", "stream_id": 9,
                                                     "device": {"device_id": 7, "name": "Odd"}})
        self.assertTrue(self.v.wait_for(
            lambda: "Yonder: client.attached: undecodable device: " in hosting.read_text(self.v.log_path), timeout=15))
        line = [l for l in hosting.read_text(self.v.log_path).splitlines() if "undecodable device" in l][0]
        self.assertIn("integer `7`", line)
        self.assertNotIn("missing field", line)


if __name__ == "__main__":
    unittest.main()
