"""The relay double's pairing and account half: pairing codes and share
links, claims and confirmations, the pair list, device-code sign-in, the
account record (/me), the roster (/account/devices), sign-out, and the inbox
pushes that go with them. relay_double.py routes the API paths here first.

State is in memory, one account ("the account") that tests fill with test
devices. A test device has real keys (returned to the test, hex) and a bearer
token, so that a test can act as it over HTTP or a peer leg.

Commands (stdin, as in relay_double.py):

  account          {"email"?, "id"?, "tier"?}: the account record (created
                   on first use)
  account_device   {"name"?, "platform"?, "role"?, "host_kind"?, "trust"?,
                   "revoked"?, "reachable"?, "last_seen_at"?, "app_version"?,
                   "push"?}: a new test device on the roster; pushes
                   account.roster_changed to the account's inboxes unless
                   "push" is false. Answers "device" (DeviceJson), "token",
                   "sign_sk_hex", "kx_sk_hex"
  account_join     {"device_id", "role"?, "host_kind"?, "kx_pk"?, "name"?,
                   "platform"?}: a device (the host, say, or a test device
                   that gives its keys) joins the account with no push, as if
                   it had been approved elsewhere
  account_remove   {"device_id", "wipe"?}: off the roster; roster_changed with
                   "removed" to every inbox of the account, the removed one too
  account_link     {"device_id"?, "name"?, "auto_confirm"?}: an account pairing
                   link minted by a controller (a new test device unless
                   "device_id" names one); answers "code", "link", "device"
  account_confirm  {"code"?}: the controller approves the host that claimed
                   the link (default: the last claimed account link): the host
                   joins the account with role "host", pair.confirmed is
                   pushed to it
  claim            {"code", "device_id"?, "name"?, "platform"?}: a test device
                   (new unless named) claims a code, as POST /pair/{code}/claim
  device_code_resolve {"device_code"? | "user_code"?, "status"?, "push"?}:
                   a trusted device decides the last (or named) device code:
                   "approved" (default) puts the host on the account with role
                   "host"; pushes device-code.resolved
  push             {"to"?, "message"}: one control message to a device's inbox
                   (default: the newest inbox); queued until it connects
  pushes           every push so far: to, message, delivered
  pairing          the codes, pairs, device codes and the account

Knobs (the "set" command): strict (unknown codes and pairs answer 404 instead
of the canned replies older tests expect), next_code (the code of the next
minted link), device_code (members replacing, or with "omit" removing, those
of the next device-code replies), device_code_interval (default 5).
"""

import base64
import hashlib
import os
import time
import urllib.parse

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def raw_private(key):
    return key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())


def fingerprint(device_id):
    pk = base64.urlsafe_b64decode(device_id + "=" * (-len(device_id) % 4))
    return "SHA256:" + b64url(hashlib.sha256(pk).digest())


class NotMine(Exception):
    """The path is not one of the pairing and account endpoints."""


class Answer(Exception):
    def __init__(self, status, obj):
        self.status, self.obj = status, obj


def new_code():
    return b64url(os.urandom(9)).upper().replace("-", "X").replace("_", "Y")


class Pairing:
    def __init__(self):
        self.account = None  # {"id", "email", "tier"}
        self.roster = {}  # device_id -> roster entry (account members, the host included)
        self.codes = {}  # code -> {"code", "kind", "owner", "expires_at", "claims": [pair ids], ...}
        self.pairs = {}  # pair_id -> {"pair_id", "kind", "code", "owner", "claimant", "confirmed"}
        self.device_codes = {}  # device_code -> {"user_code", "device", "status", "expires_at"}
        self.test_devices = {}  # device_id -> DeviceJson of devices made here
        self.pushes = []
        self.queued = {}  # device_id -> [push records] waiting for its inbox
        self.last_account_claim = None

    # ---- devices ----

    def device_json(self, relay, device_id):
        return relay.device_json(device_id)

    def make_device(self, relay, name, platform):
        sign, kx = Ed25519PrivateKey.generate(), X25519PrivateKey.generate()
        device_id = b64url(raw_public(sign))
        dev = {"device_id": device_id, "name": name, "platform": platform,
               "sign_pk": device_id, "kx_pk": b64url(raw_public(kx))}
        self.test_devices[device_id] = dev
        # Registered as a device would be, so every part of the relay knows its keys.
        relay.devices[device_id] = {"sign_pk": device_id, "kx_pk": dev["kx_pk"], "name": name, "platform": platform}
        token = b64url(os.urandom(24))
        relay.tokens[token] = {"device_id": device_id, "expires_at": time.time() + 86400}
        return {"device": dict(dev), "token": token,
                "sign_sk_hex": raw_private(sign).hex(), "kx_sk_hex": raw_private(kx).hex()}

    def ensure_account(self):
        if self.account is None:
            self.account = {"id": "acct-1", "email": "owner@example.test", "tier": "free"}
        return self.account

    def join_account(self, relay, device_id, role, host_kind):
        self.ensure_account()
        dev = self.device_json(relay, device_id)
        entry = {"device_id": device_id, "name": dev.get("name") or "", "platform": dev.get("platform") or "",
                 "host_kind": host_kind, "role": role, "trust": "trusted",
                 "sign_pk": dev.get("sign_pk"), "kx_pk": dev.get("kx_pk"),
                 "trusted_at": int(time.time()), "trusted_via": "test", "last_seen_at": int(time.time()),
                 "reachable": True, "revoked": None}
        self.roster[device_id] = entry
        return entry

    def host_kind_of(self, relay, device_id):
        return relay.devices.get(device_id, {}).get("host_kind") or "gui"

    # ---- pushes ----

    def push(self, relay, to, message):
        rec = {"to": to, "message": message, "delivered": False}
        self.pushes.append(rec)
        inbox = relay.inbox_of(to) if to else None
        if inbox:
            relay.send_control(inbox, message)
            rec["delivered"] = True
        elif to:
            self.queued.setdefault(to, []).append(rec)
        return rec

    def on_inbox(self, relay, conn):
        for rec in self.queued.pop(conn.device, []):
            relay.send_control(conn, rec["message"])
            rec["delivered"] = True

    def roster_changed(self, relay, removed=None, wipe=False, extra=()):
        msg = {"t": "account.roster_changed"}
        if removed is not None:
            msg["removed"] = removed
            msg["wipe"] = wipe
        for device_id in list(self.roster) + list(extra):
            if relay.inbox_of(device_id):
                self.push(relay, device_id, msg)

    # ---- HTTP ----

    def route(self, relay, method, path, device, req):
        if not path.startswith("/v1/"):
            raise NotMine()
        parts = path[3:].split("/")[1:]
        strict = relay.knobs.get("strict", False)
        if path == "/v1/me" and method == "GET":
            return self.me(device)
        if path == "/v1/pair/new" and method == "POST":
            return self.pair_new(relay, device, req or {})
        if len(parts) == 3 and parts[0] == "pair" and method == "POST" and parts[2] in ("claim", "confirm", "revoke"):
            code = urllib.parse.unquote(parts[1])
            if code not in self.codes:
                if strict:
                    raise Answer(404, {"error": "not_found", "message": "no such code"})
                raise NotMine()
            handler = {"claim": self.claim, "confirm": self.confirm, "revoke": self.revoke}[parts[2]]
            return handler(relay, device, code, req or {})
        if len(parts) == 2 and parts[0] == "pair" and method == "DELETE":
            pid = urllib.parse.unquote(parts[1])
            pair = self.pairs.get(pid)
            if not pair or device not in (pair["owner"], pair["claimant"]):
                if strict:
                    raise Answer(404, {"error": "not_found", "message": "no such pair"})
                raise NotMine()
            del self.pairs[pid]
            return None
        if path == "/v1/pairs" and method == "GET":
            return self.list_pairs(relay, device)
        if path == "/v1/device-code/new" and method == "POST":
            return self.device_code_new(relay, device)
        if path == "/v1/device-code/poll" and method == "POST":
            return self.device_code_poll(device, req or {})
        if path == "/v1/account/devices" and method == "GET":
            if device not in self.roster:
                raise Answer(403, {"error": "not_on_account", "message": "this device is not on an account"})
            return {"devices": [dict(e) for e in self.roster.values()]}
        if path == "/v1/auth/logout" and method == "POST":
            return self.logout(relay, device, req or {})
        raise NotMine()

    def me(self, device):
        entry = self.roster.get(device)
        account = None
        if entry is not None and self.account is not None:
            account = dict(self.account, trust=entry["trust"], role=entry["role"])
        pairs = [{"pair_id": p["pair_id"], "kind": p["kind"]} for p in self.pairs.values()
                 if p["confirmed"] and device in (p["owner"], p["claimant"])]
        return {"device_id": device, "account": account, "pairs": pairs}

    def mint(self, relay, owner, kind, expires_at):
        code = relay.knobs.pop("next_code", None) or new_code()
        self.codes[code] = {"code": code, "kind": kind, "owner": owner, "expires_at": expires_at,
                            "claims": [], "created_at": int(time.time())}
        return self.codes[code]

    def pair_new(self, relay, device, req):
        now = int(time.time())
        if req.get("kind") == "share":
            ttl = req.get("ttl_seconds")
            rec = self.mint(relay, device, "share", now + ttl if isinstance(ttl, int) else None)
        else:
            rec = self.mint(relay, device, "pair", now + 600)
        return {"code": rec["code"], "kind": rec["kind"], "expires_at": rec["expires_at"]}

    def live_code(self, code):
        rec = self.codes[code]
        if rec["expires_at"] is not None and rec["expires_at"] <= time.time():
            raise Answer(410, {"error": "expired", "message": "the code has expired"})
        return rec

    def claim(self, relay, device, code, req):
        rec = self.live_code(code)
        if rec["owner"] == device:
            raise Answer(409, {"error": "own_code", "message": "a device cannot claim its own code"})
        kind = {"account": "account", "share": "guest"}.get(rec["kind"], "pair")
        pid = "pr_" + os.urandom(6).hex()
        self.pairs[pid] = {"pair_id": pid, "kind": kind, "code": code, "owner": rec["owner"],
                           "claimant": device, "confirmed": False, "account_only": bool(req.get("account_only"))}
        rec["claims"].append(pid)
        reply = {"host": self.device_json(relay, rec["owner"]), "pair_id": pid, "kind": kind}
        if kind == "account":
            reply["account_linked"] = False
            reply["account_on_confirm"] = True
            self.last_account_claim = code
            if rec.get("auto_confirm"):
                # After the claim's answer has left, as a person approving would.
                relay.loop.call_later(0.3, self.confirm_account, relay, code)
        else:
            self.push(relay, rec["owner"], {"t": "pair.claimed", "kind": rec["kind"], "code": code, "pair_id": pid})
        return reply

    def confirm(self, relay, device, code, req):
        rec = self.codes[code]
        if rec["owner"] != device:
            raise Answer(403, {"error": "forbidden", "message": "only the code's owner confirms it"})
        pid = req.get("pair_id") or (rec["claims"][-1] if rec["claims"] else None)
        pair = self.pairs.get(pid)
        if not pair or pair["code"] != code:
            raise Answer(404, {"error": "not_found", "message": "no claim on this code"})
        pair["confirmed"] = True
        if "fingerprint" in req:
            pair["fingerprint"] = req["fingerprint"]
        self.push(relay, pair["claimant"], {"t": "pair.confirmed", "pair": {
            "pair_id": pid, "peer": self.device_json(relay, rec["owner"]), "kind": pair["kind"]}})
        return {"pair_id": pid, "kind": pair["kind"], "peer": self.device_json(relay, pair["claimant"])}

    def revoke(self, relay, device, code, req):
        rec = self.codes[code]
        if rec["owner"] != device:
            raise Answer(403, {"error": "forbidden", "message": "only the code's owner revokes it"})
        del self.codes[code]
        for pid in rec["claims"]:
            self.pairs.pop(pid, None)
        return {}

    def list_pairs(self, relay, device):
        out = []
        for p in self.pairs.values():
            if not p["confirmed"] or device not in (p["owner"], p["claimant"]):
                continue
            other = p["claimant"] if device == p["owner"] else p["owner"]
            out.append({"pair_id": p["pair_id"], "peer": self.device_json(relay, other), "kind": p["kind"]})
        return out

    def device_code_new(self, relay, device):
        now = int(time.time())
        device_code = "dc_" + os.urandom(12).hex()
        user_code = new_code()[:4] + "-" + new_code()[:4]
        base = relay.base_url()
        reply = {"device_code": device_code, "user_code": user_code,
                 "verification_uri": base + "/device",
                 "verification_uri_complete": "vorn://yonder/device?relay=" + urllib.parse.quote(base, safe="")
                 + "&code=" + user_code,
                 "interval": relay.knobs.get("device_code_interval", 5), "expires_at": now + 600,
                 "fingerprint": fingerprint(device)}
        for k, v in relay.knobs.get("device_code", {}).items():
            if v == "omit":
                reply.pop(k, None)
            else:
                reply[k] = v
        self.device_codes[device_code] = {"device_code": device_code, "user_code": user_code, "device": device,
                                          "status": "pending", "expires_at": now + 600}
        return reply

    def device_code_poll(self, device, req):
        rec = self.device_codes.get(req.get("device_code"))
        if not rec or rec["device"] != device:
            raise Answer(404, {"error": "not_found", "message": "unknown device code"})
        if rec["expires_at"] <= time.time():
            raise Answer(410, {"error": "expired_token", "message": "the device code has expired"})
        return {"status": rec["status"]}

    def logout(self, relay, device, req):
        was = self.roster.pop(device, None)
        for pid in [pid for pid, p in self.pairs.items()
                    if p["kind"] == "account" and device in (p["owner"], p["claimant"])]:
            del self.pairs[pid]
        if was is not None:
            self.roster_changed(relay, removed=[device], wipe=bool(req.get("wipe_backups")))
        return {}

    # ---- confirmations a person would make ----

    def confirm_account(self, relay, code):
        rec = self.codes.get(code)
        if not rec or not rec["claims"]:
            return {"error": "no claim on this account link"}
        pair = self.pairs[rec["claims"][-1]]
        host = pair["claimant"]
        self.join_account(relay, host, "host", self.host_kind_of(relay, host))
        pair["confirmed"] = True
        self.push(relay, host, {"t": "pair.confirmed", "pair": {
            "pair_id": pair["pair_id"], "peer": self.device_json(relay, rec["owner"]), "kind": "account"}})
        self.roster_changed(relay, extra=())
        return {"pair_id": pair["pair_id"], "host": host}

    # ---- commands ----

    def command(self, relay, cmd):
        name = cmd.get("cmd")
        handler = getattr(self, "cmd_" + name, None) if isinstance(name, str) else None
        if handler is None:
            raise NotMine()
        return handler(relay, cmd)

    def cmd_account(self, relay, cmd):
        acct = self.ensure_account()
        for k in ("email", "id", "tier"):
            if k in cmd:
                acct[k] = cmd[k]
        return {"account": dict(acct)}

    def cmd_account_device(self, relay, cmd):
        made = self.make_device(relay, cmd.get("name", "Phone"), cmd.get("platform", "ios"))
        entry = self.join_account(relay, made["device"]["device_id"], cmd.get("role", "device"),
                                  cmd.get("host_kind", "gui"))
        for k in ("trust", "revoked", "reachable", "last_seen_at", "app_version"):
            if k in cmd:
                entry[k] = cmd[k]
        if cmd.get("push", True):
            self.roster_changed(relay)
        return dict(made, roster=dict(entry))

    def cmd_account_join(self, relay, cmd):
        device_id = cmd["device_id"]
        if device_id not in relay.devices:
            if "kx_pk" not in cmd:
                return {"error": "not a registered device"}
            relay.devices[device_id] = {"sign_pk": device_id, "kx_pk": cmd["kx_pk"],
                                        "name": cmd.get("name", "Phone"), "platform": cmd.get("platform", "ios")}
        entry = self.join_account(relay, device_id, cmd.get("role", "host"),
                                  cmd.get("host_kind") or self.host_kind_of(relay, device_id))
        return {"roster": dict(entry)}

    def cmd_account_remove(self, relay, cmd):
        device_id = cmd["device_id"]
        if self.roster.pop(device_id, None) is None:
            return {"error": "not on the roster"}
        self.roster_changed(relay, removed=[device_id], wipe=bool(cmd.get("wipe")), extra=(device_id,))
        return {}

    def cmd_account_link(self, relay, cmd):
        device_id = cmd.get("device_id")
        made = {}
        if not device_id:
            made = self.make_device(relay, cmd.get("name", "Laptop"), "macos")
            device_id = made["device"]["device_id"]
            self.join_account(relay, device_id, "device", "gui")
        dev = self.device_json(relay, device_id)
        rec = self.mint(relay, device_id, "account", int(time.time()) + 600)
        rec["auto_confirm"] = bool(cmd.get("auto_confirm"))
        q = urllib.parse.quote
        base = relay.base_url()
        r = base[len("https://"):] if base.startswith("https://") else base
        link = ("vorn://yonder/pair?v=1&r=" + q(r, safe="") + "&c=" + q(rec["code"], safe="") + "&h=" +
                q(device_id, safe="") + "&k=" + dev["kx_pk"] + "&n=" + q(dev.get("name") or "", safe=""))
        return dict(made, code=rec["code"], link=link, device=dev)

    def cmd_account_confirm(self, relay, cmd):
        code = cmd.get("code") or self.last_account_claim
        if code is None:
            return {"error": "no account link was claimed"}
        return self.confirm_account(relay, code)

    def cmd_claim(self, relay, cmd):
        code = cmd["code"]
        if code not in self.codes:
            return {"error": "no such code"}
        made = {}
        device_id = cmd.get("device_id")
        if not device_id:
            made = self.make_device(relay, cmd.get("name", "Guest"), cmd.get("platform", "web"))
            device_id = made["device"]["device_id"]
        try:
            reply = self.claim(relay, device_id, code, {})
        except Answer as a:
            return {"error": a.obj["message"], "status": a.status}
        return dict(made, reply=reply)

    def cmd_device_code_resolve(self, relay, cmd):
        recs = [r for r in self.device_codes.values()
                if cmd.get("device_code") in (None, r["device_code"]) and cmd.get("user_code") in (None, r["user_code"])]
        if not recs:
            return {"error": "no such device code"}
        rec = recs[-1]
        status = cmd.get("status", "approved")
        rec["status"] = status
        if status == "approved":
            self.join_account(relay, rec["device"], "host", self.host_kind_of(relay, rec["device"]))
        if cmd.get("push", True):
            self.push(relay, rec["device"], {"t": "device-code.resolved", "status": status})
        return {"device_code": rec["device_code"], "user_code": rec["user_code"], "device": rec["device"]}

    def cmd_push(self, relay, cmd):
        to = cmd.get("to")
        if not to:
            inboxes = [c for c in relay.conns.values() if c.kind == "inbox" and c.open]
            if not inboxes:
                return {"error": "no inbox is connected"}
            to = inboxes[-1].device
        return {"push": self.push(relay, to, cmd["message"])}

    def cmd_pushes(self, relay, cmd):
        return {"pushes": self.pushes}

    def cmd_pairing(self, relay, cmd):
        return {"account": self.account, "roster": self.roster, "codes": self.codes, "pairs": self.pairs,
                "device_codes": self.device_codes}
