"""What the remote-access benches share: a private daemon hosting to a seeded
test device over the direct listener on loopback, with the relay double
standing in for the relay and port mapping off. ROOT and VORND come from the
environment that scripts/lib/bench-device.sh sets up."""
import os
import subprocess
import sys
import time
import types

ROOT = os.environ["ROOT"]
VORND = os.environ["VORND"]
sys.path.insert(0, os.environ["E2E"])
from device import RelayDouble, TestDevice  # noqa: E402
from harness import SessionClient  # noqa: E402

env = dict(os.environ, HOME=f"{ROOT}/home", XDG_RUNTIME_DIR=f"{ROOT}/run",
           XDG_CONFIG_HOME=f"{ROOT}/config", SHELL="/bin/sh", TERM="xterm-256color",
           VORND_NO_PORT_MAPPING="1", VORND_DIRECT_LOOPBACK="1")
env.pop("VORN_SESSION_ID", None)
DATA = f"{ROOT}/home/.local/share/vorn/daemon"
SOCKET = f"{ROOT}/run/vornd/vornd.sock"
ACCOUNT = {"id": "acct-bench", "email": "owner@example.test", "role": "host", "trust": "trusted", "tier": "free"}


class Owner:
    """What the e2e helpers want of a test case: cleanups and failures."""

    def __init__(self):
        self.cleanups = []
        self.v = types.SimpleNamespace(socket_path=SOCKET)

    def addCleanup(self, fn, *args):
        self.cleanups.append((fn, args))

    def fail(self, text):
        raise RuntimeError(text)

    def close(self):
        for fn, args in reversed(self.cleanups):
            try:
                fn(*args)
            except Exception:
                pass


def vornd(*args):
    return subprocess.run([VORND, *args], env=env, check=True, capture_output=True, text=True, cwd=env["HOME"])


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"not ready in {timeout} s")


def start_hosting(owner, name, seed_more=lambda: None):
    """Seeds a paired device (and whatever `seed_more` adds), starts the daemon
    with remote access on, and returns the device, a session client and the
    direct listener's port."""
    os.makedirs(DATA, mode=0o700, exist_ok=True)
    relay = RelayDouble(owner)
    relay.cmd("set", replies={"/v1/me": {"device_id": "x", "account": ACCOUNT}})
    device = TestDevice(owner)
    device.seed(DATA, name="Bench Device")
    seed_more()
    os.makedirs(f"{ROOT}/config/vorn", exist_ok=True)
    with open(f"{ROOT}/config/vorn/vornd.toml", "w") as f:
        f.write(f"yonder = true\nyonder-takeover = always\nyonder-relay = {relay.url}\n")
    subprocess.run([VORND, "run", "--detach"], env=env, check=True, cwd=env["HOME"])
    wait_for(lambda: os.path.exists(SOCKET), 15)
    client = SessionClient(owner, name)

    def direct_port():
        reply = client.host_call("daemon.yonder.call", {"command": "remote.status"})
        return reply.get("ok") and ((reply["result"].get("direct") or {}).get("port"))

    return device, client, wait_for(direct_port, 20)
