"""A hosting daemon for the remote-access tests that drive paired test
devices: the relay double answering for a trusted account, the runtime's
trace file, and the borrowed steps of test_hosting (start, call,
direct_port, new_session)."""

import os

import test_hosting as hosting
from device import RelayDouble
from harness import VorndTestCase


class HostedCase(VorndTestCase):
    start = hosting.HostingCase.start
    call = hosting.HostingCase.call
    direct_port = hosting.HostingCase.direct_port
    new_session = hosting.HostingCase.new_session

    def setUp(self):
        super().setUp()
        self.relay = RelayDouble(self)
        self.trace = os.path.join(self.v.root, "yonder-trace.log")
        self.v.env["VORND_YONDER_TRACE"] = self.trace
        self.relay.cmd("set", replies={"/v1/me": {"device_id": "x", "account": hosting.ACCOUNT}})

    def joined(self, device, port):
        """A direct leg that has joined; gives the leg and the JOIN_OK body."""
        leg = device.ok("direct", port=port)["leg"]
        ok = device.event("JOIN_OK", leg)
        self.assertIn("event", ok, ok)
        return leg, ok["event"]["body"]

    def state_files(self):
        """The host's state and secret files, for the test devices' seeding commands."""
        return dict(state=os.path.join(self.v.data_dir, "yonder-state.json"),
                    secrets=os.path.join(self.v.data_dir, "yonder-secrets.json"))
