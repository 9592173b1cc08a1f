"""The input queue end to end through the real binary: the queue. host calls
answer as they should, and queued text is typed only once the shell is back
at its prompt."""

import json
import os
import struct
import time
import unittest

from harness import *  # noqa: F401,F403 (type codes, SessionClient, VorndTestCase)

class InputQueue(VorndTestCase):
    def setUp(self):
        super().setUp()
        r = self.v.run("run", "--detach")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.v.wait_for(lambda: os.path.exists(self.v.socket_path)))
        self.c = SessionClient(self, "q")
        self.c.send(SESSION_NEW, {"request_id": 100, "cols": 80, "rows": 24, "name": "queued"})
        self.pane_id = self.c.take(PANE_OPENED)["pane_id"]

    def attach(self):
        self.c.send(ATTACH, {"pane_id": self.pane_id, "from": 0})
        self.c.take(ATTACH_OK)
        # A prompt that reports its start, whether or not the shell has integration.
        self.c.type(0, "PS1=\"$(printf '\\033]133;A\\007')ready$ \"\r")
        # The prompt itself, not the echo of the line that sets it.
        self.c.wait_output(0, b"\x07ready$ ")

    def test_calls_need_an_attached_pane(self):
        r = self.c.host_call("queue.add", {"text": "x"})
        self.assertEqual((r["ok"], r["error"]), (False, "not_attached"))
        r = self.c.host_call("queue.get", pane_id="no-such-pane")
        self.assertEqual((r["ok"], r["error"]), (False, "gone"))

    def test_methods_answer_with_the_queue(self):
        self.attach()
        cases = [
            ("queue.add", {"text": "   "}, "nothing to queue"),
            ("queue.add", {"text": 5}, "text or lines is required"),
            ("queue.update", {"text": "x"}, "id is required"),
            ("queue.send_now", {"id": "nope"}, "gone"),
            ("queue.move", {"from": 0}, None),  # an empty queue: nothing to move
            ("queue.frob", None, "unsupported method queue.frob"),
        ]
        for method, params, error in cases:
            r = self.c.host_call(method, params, pane_id=self.pane_id)
            if error is None:
                self.assertTrue(r["ok"], r)
            else:
                self.assertEqual((r["ok"], r.get("error")), (False, error), method)
        r = self.c.host_call("queue.pause", pane_id=self.pane_id)
        self.assertEqual(r["result"], {"items": [], "pause_reason": "paused", "paused": True})
        r = self.c.host_call("queue.add", {"lines": ["echo one-$((5*5))", "", 3, "echo two"]}, pane_id=self.pane_id)
        items = r["result"]["items"]
        self.assertEqual([i["text"] for i in items], ["echo one-$((5*5))", "echo two"])
        self.assertEqual([i["id"] for i in items], [self.pane_id[:6] + "-1", self.pane_id[:6] + "-2"])
        r = self.c.host_call("queue.move", {"id": items[1]["id"], "to": 0}, pane_id=self.pane_id)
        self.assertEqual([i["text"] for i in r["result"]["items"]], ["echo two", "echo one-$((5*5))"])
        # Sent at once although paused; the reply no longer lists it.
        r = self.c.host_call("queue.send_now", {"id": items[0]["id"]}, pane_id=self.pane_id)
        self.assertEqual([i["text"] for i in r["result"]["items"]], ["echo two"])
        self.c.wait_output(0, b"one-25\r\n")

    def test_queued_text_waits_for_the_prompt(self):
        self.attach()
        self.c.type(0, "sleep 2; echo slept-$((2*2))\r")
        self.c.wait_output(0, b"sleep 2")
        r = self.c.host_call("queue.add", {"text": "echo queued-$((3*3))"})
        self.assertEqual([i["text"] for i in r["result"]["items"]], ["echo queued-$((3*3))"])
        time.sleep(1.0)
        r = self.c.host_call("queue.get")
        self.assertEqual(len(r["result"]["items"]), 1, "typed while the program was busy")
        self.c.wait_output(0, b"slept-4")
        self.c.wait_output(0, b"queued-9\r\n")
        # Typed after the program ended, not during it.
        out = self.c.output.get(0, b"")
        self.assertLess(out.index(b"slept-4"), out.index(b"echo queued-"))
        self.assertEqual(self.c.host_call("queue.get")["result"]["items"], [])

        # At the prompt an item goes out at once: once the prompt after that
        # output has been drawn, not merely the output.
        self.c.wait_output(0, b"queued-9\r\n\x1b]133;A\x07ready$ ")
        r = self.c.host_call("queue.add", {"text": "echo now-$((4*4))"})
        self.assertEqual(r["result"]["items"], [])
        self.c.wait_output(0, b"now-16\r\n")


if __name__ == "__main__":
    unittest.main()
