"""The scripted paired device (tests/test-device) and the relay double, for
the remote-access tests. TestDevice.cmd sends one command and returns its
answer; see the top of tests/test-device/test_device.cpp for the commands."""

import json
import os
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DEVICE = os.environ.get("VORN_TEST_DEVICE") or os.path.join(HERE, "..", "..", "build", "tests",
                                                                   "vorn-test-device")
RELAY_DOUBLE = os.path.join(HERE, "..", "relay-double", "relay_double.py")


class _LineProcess:
    def __init__(self, case, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        case.addCleanup(self.stop)
        self.first = json.loads(self.proc.stdout.readline())

    def cmd(self, _command, **args):
        self.proc.stdin.write(json.dumps(dict(cmd=_command, **args)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"{_command}: the process ended")
        return json.loads(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class TestDevice(_LineProcess):
    """One paired device with its own identity; each leg is one connection."""

    def __init__(self, case):
        super().__init__(case, [TEST_DEVICE])
        self.device_id = self.first["device_id"]

    def seed(self, data_dir, **args):
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        r = self.cmd("seed", state=os.path.join(data_dir, "yonder-state.json"),
                     secrets=os.path.join(data_dir, "yonder-secrets.json"), **args)
        assert r.get("ok"), r
        return r

    def ok(self, _command, **args):
        r = self.cmd(_command, **args)
        assert r.get("ok"), (_command, r)
        return r

    def event(self, type, leg=None, timeout=15):
        args = dict(type=type, timeout=timeout)
        if leg is not None:
            args["leg"] = leg
        return self.cmd("recv", **args)

    def read_output(self, leg, pane, marker, ack=True, timeout=20):
        """OUTPUT on `leg` until `marker` shows up or the time is over,
        acknowledged as it comes unless `ack` is false; gives the text and
        each frame's size."""
        text, sizes = "", []
        deadline = time.time() + timeout
        while marker not in text and time.time() < deadline:
            r = self.cmd("recv", leg=leg, type="OUTPUT", timeout=max(0.1, deadline - time.time()))
            if "event" not in r:
                break
            text += r["event"]["data"]
            sizes.append(r["event"]["size"])
            if ack:
                self.ok("ack", leg=leg, pane_id=pane)
        return text, sizes


class RelayDouble(_LineProcess):
    """The loopback relay double, one JSON command per line."""

    def __init__(self, case):
        super().__init__(case, ["/usr/bin/python3", RELAY_DOUBLE])
        self.port = self.first["port"]
        self.url = f"http://127.0.0.1:{self.port}"

    def paths(self):
        """The requests the relay has seen, as (method, path)."""
        return [(e["method"], e["path"]) for e in self.cmd("log")["log"]]
