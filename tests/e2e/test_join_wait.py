"""`vornd join` by link when the account approves only after the claim has
stopped waiting: the verb says so on stderr and polls the status until the
host is on the account. Slow (the claim waits 60 seconds), so on its own."""

import subprocess
import unittest

from harness import *  # noqa: F401,F403
from test_remote_cli import JOINED_BY_LINK, RemoteCase


class JoinWaitTest(RemoteCase):
    def test_join_waits_for_a_late_approval(self):
        self.v.write_config(self.config + "yonder = true\n")
        link = self.relay.cmd("account_link")
        proc = subprocess.Popen([VORND, "join", "-"], env=self.v.env, cwd=self.v.home, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write((link["link"] + "\n").encode())
        proc.stdin.close()
        claimed = lambda: proc.poll() is not None or ("POST", "/v1/pair/%s/claim" % link["code"]) in self.relay.paths()
        self.assertTrue(self.v.wait_for(claimed, timeout=30))
        # The claim's own wait ends unconfirmed after a minute; the verb goes on.
        waiting = proc.stderr.readline()
        if proc.poll() is not None:
            self.need(subprocess.CompletedProcess([], proc.returncode, b"", waiting + proc.stderr.read()))
        self.assertEqual(waiting, b"Approve this server on the trusted device that created the link.\n")
        self.assertTrue(self.relay.cmd("account_confirm").get("ok"))
        out = proc.stdout.read().decode()
        self.assertEqual(proc.wait(timeout=60), 0, proc.stderr.read())
        self.assertTrue(out.endswith("\n" + JOINED_BY_LINK), out)
        account = self.status()["account"]
        self.assertEqual((account["trust"], account["role"]), ("trusted", "host"))


if __name__ == "__main__":
    unittest.main()
