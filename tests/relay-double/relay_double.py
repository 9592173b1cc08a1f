#!/usr/bin/python3
"""A loopback stand-in for the Yonder relay, driven by JSON lines on stdin.

It serves the relay's HTTP(S) API (device registration with signature
checks, challenge, token, bearer checks and the API endpoints) and the
/v1/relay WebSocket (inbox "?as=self" and peer legs "?peer="), on 127.0.0.1
only. It can also act as a logging HTTP proxy and as a WebSocket client (for
the host's direct listener).

Start: relay_double.py [--cert FILE --key FILE]. The first stdout line is
{"port": N}. Then each stdin line is one command object with "cmd"; each gets
one stdout line, {"ok": true, ...} or {"error": "..."}. Commands:

  log                    every API request: method, path (raw), headers, body
  clear_log
  script                 {"rules": [rule, ...]}: replies that take precedence,
                         each used `times` times (default 1). A rule matches
                         "path" (exact, or a prefix with "prefix": true) and
                         optionally "method", before any bearer check. It
                         answers "status" with "json" or the raw "body" (and
                         "content_type", "headers"), after "delay" seconds;
                         "drop": true closes the connection without a reply.
  set                    knobs: token_ttl (seconds), expires_at (any JSON
                         value, or "omit"), nonce (any JSON value replacing the
                         challenge nonce), answer_pings (bool), next_stream
                         (int), replies ({path: json} for the API endpoints)
  revoke_tokens          every issued token becomes invalid (401)
  devices                registered devices
  ws_list                connections: id, kind, device, peer, open, received
  ws_send                {"id"?, "text"|"binary_hex"|"control"|"controls"|"frame"}:
                         frame = {"stream": n, "payload_hex": ...} (session data);
                         controls: a list of CONTROL messages sent in one flush
  ws_ping                a WebSocket ping frame; pongs are counted
  ws_close               {"id"?, "code"?, "reason"?}: close frame (no code: empty)
  ws_drop                {"id"?}: abort the TCP connection
  ws_wait                {"kind"?, "count"?, "timeout"?}: wait for connections
  kicks                  kick control messages received
  pane_puts              every PUT /v1/panes: "at" (seconds on the double's
                         monotonic clock), "device", "payloads"
  controls               {"t"?}: the CONTROL messages inbox connections sent
                         (decoded JSON, with "at" and the connection "id")
  proxy                  start a logging HTTP proxy; answers its port
  proxy_log
  client_connect         {"url"}: a WebSocket client (python websockets)
  client_send            {"id", "text"|"binary_hex"}
  client_recv            {"id", "timeout"?}
  client_close           {"id"}

Pairing, shares, device codes and the account: see relay_account.py.
"""

import argparse
import asyncio
import base64
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from websockets.frames import Opcode
from websockets.server import ServerConnection

from relay_account import Answer, NotMine, Pairing

REGISTER_LABEL = b"vorn-yonder-device-reg-v1"
HOST_KIND_LABEL = b"vorn-yonder-hostkind-claim"
TOKEN_LABEL = b"vorn-yonder-token-v01"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    if not isinstance(text, str) or "=" in text:
        raise ValueError("not base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify(pk, sig, msg):
    try:
        Ed25519PublicKey.from_public_bytes(pk).verify(sig, msg)
        return True
    except Exception:
        return False


class Reply(Exception):
    def __init__(self, status, obj=None, body=None):
        self.status, self.obj, self.body = status, obj, body


class Conn:
    """One WebSocket connection to the relay (inbox or peer leg)."""

    def __init__(self, cid, kind, device, peer, writer, proto):
        self.id, self.kind, self.device, self.peer = cid, kind, device, peer
        self.writer, self.proto = writer, proto
        self.open = True
        self.received = []
        self.pongs = 0
        self.close_code = None
        self.stream = None  # for a peer leg: its stream number at the inbox

    def flush(self):
        for chunk in self.proto.data_to_send():
            if chunk:
                self.writer.write(chunk)
            else:
                self.writer.close()

    def describe(self):
        return {"id": self.id, "kind": self.kind, "device": self.device, "peer": self.peer,
                "open": self.open, "received": self.received, "pongs": self.pongs,
                "close_code": self.close_code, "stream": self.stream}


class Relay:
    def __init__(self):
        self.devices = {}
        self.nonces = {}  # device -> outstanding challenges (threads of one device may race)
        self.tokens = {}
        self.log = []
        self.rules = []
        self.knobs = {"token_ttl": 86400, "answer_pings": True, "next_stream": 1, "replies": {}}
        self.conns = {}
        self.next_conn = 1
        self.kicks = []
        self.pane_puts = []
        self.proxy_log = []
        self.clients = {}
        self.next_client = 1
        self.changed = asyncio.Event()
        self.pairing = Pairing()
        self.loop = None
        self.base = ""

    def base_url(self):
        return self.base

    # ---- HTTP ----

    async def serve_http(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, version = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                body = b""
                if "content-length" in headers:
                    body = await reader.readexactly(int(headers["content-length"]))
                if headers.get("upgrade", "").lower() == "websocket":
                    await self.upgrade(head, method, target, headers, reader, writer)
                    return
                keep = await self.answer(method, target, headers, body, writer)
                if not keep or headers.get("connection", "").lower() == "close":
                    break
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    def take_rule(self, method, path):
        for rule in self.rules:
            if rule.get("method") and rule["method"] != method:
                continue
            rp = rule["path"]
            if path == rp or (rule.get("prefix") and path.startswith(rp)):
                rule["times"] = rule.get("times", 1) - 1
                if rule["times"] <= 0:
                    self.rules.remove(rule)
                return rule
        return None

    async def write_reply(self, writer, status, body=b"", content_type="application/json", extra=None):
        reason = {200: "OK", 204: "No Content", 101: "Switching Protocols"}.get(status, "Status")
        head = f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
        if content_type is not None and (body or status != 204):
            head += f"Content-Type: {content_type}\r\n"
        for k, v in (extra or {}).items():
            head += f"{k}: {v}\r\n"
        writer.write(head.encode() + b"\r\n" + body)
        await writer.drain()

    async def play_rule(self, rule, writer):
        if rule.get("delay"):
            await asyncio.sleep(rule["delay"])
        if rule.get("drop"):
            writer.transport.abort()
            return False
        if "json" in rule:
            body = json.dumps(rule["json"]).encode()
        else:
            body = rule.get("body", "").encode()
        await self.write_reply(writer, rule.get("status", 200), body,
                               rule.get("content_type", "application/json"), rule.get("headers"))
        return True

    async def answer(self, method, target, headers, body, writer):
        self.log.append({"method": method, "path": target, "headers": headers,
                         "body": body.decode("utf-8", "replace")})
        rule = self.take_rule(method, target)
        if rule:
            return await self.play_rule(rule, writer)
        try:
            obj = self.route(method, target, headers, body)
            status = 200
        except Reply as r:
            status, obj = r.status, r.obj
            if r.body is not None:
                await self.write_reply(writer, status, r.body.encode())
                return True
        data = b"" if obj is None else json.dumps(obj).encode()
        await self.write_reply(writer, 204 if obj is None else status, data)
        return True

    def bearer(self, headers):
        auth = headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            raise Reply(401, {"error": "unauthorized", "message": "no bearer token"})
        tok = self.tokens.get(auth[7:])
        if not tok or tok["expires_at"] < time.time():
            raise Reply(401, {"error": "unauthorized", "message": "the token is not valid"})
        return tok["device_id"]

    def route(self, method, target, headers, body):
        path = target.split("?", 1)[0]
        try:
            req = json.loads(body) if body else None
        except ValueError:
            raise Reply(400, {"error": "bad_json", "message": "the body is not JSON"})
        if path == "/v1/device/register" and method == "POST":
            return self.register(req)
        if path == "/v1/device/challenge" and method == "POST":
            dev = req.get("device_id")
            if dev not in self.devices:
                raise Reply(404, {"error": "not_registered", "message": "unknown device"})
            nonce = b64url(os.urandom(32))
            # Several challenges may be open at once: a device authenticates
            # from more than one thread.
            self.nonces.setdefault(dev, set()).add(nonce)
            if "nonce" in self.knobs:
                return {"nonce": self.knobs["nonce"]}
            return {"nonce": nonce}
        if path == "/v1/device/token" and method == "POST":
            return self.token(req)
        device = self.bearer(headers)
        replies = self.knobs["replies"]
        if path in replies:
            return replies[path]
        try:
            return self.pairing.route(self, method, path, device, req)
        except NotMine:
            pass
        except Answer as a:
            raise Reply(a.status, a.obj)
        if path == "/v1/panes" and method == "PUT":
            return self.put_panes(device, req)
        if path == "/v1/me":
            return {"device_id": device, "account": None}
        if path == "/v1/pair/new":
            kind = "share" if req and req.get("kind") == "share" else None
            return {"code": "PAIR-CODE", "kind": kind, "expires_at": int(time.time()) + 600}
        parts = path.split("/")
        if len(parts) == 5 and parts[2] == "pair" and parts[4] in ("claim", "confirm", "revoke"):
            code = urllib.parse.unquote(parts[3])
            if parts[4] == "claim":
                return {"host": {"device_id": device}, "pair_id": "pair-" + code, "kind": "pair"}
            if parts[4] == "confirm":
                return {"pair_id": (req or {}).get("pair_id", "pair-" + code), "kind": None,
                        "peer": {"device_id": device, "name": "peer"}}
            return {}
        if len(parts) == 4 and parts[2] == "pair" and method == "DELETE":
            return None
        if path == "/v1/pairs":
            return [{"pair_id": "p1", "peer": {"device_id": device}, "kind": "pair"}]
        if path == "/v1/auth/link_code":
            return {"code": "LINK-1"}
        if path == "/v1/auth/logout":
            return {}
        return {"ok": True, "method": method, "path": target}

    def put_panes(self, device, req):
        if not isinstance(req, dict) or not isinstance(req.get("payloads"), dict):
            raise Reply(400, {"error": "bad_request", "message": "payloads must be an object"})
        self.pane_puts.append({"at": time.monotonic(), "device": device, "payloads": req["payloads"]})
        return {"ok": True}

    def controls(self, kind=None):
        out = []
        for c in self.conns.values():
            if c.kind != "inbox":
                continue
            for r in c.received:
                data = bytes.fromhex(r.get("binary_hex", ""))
                if len(data) < 6 or data[:2] != b"\x01\x01":
                    continue
                try:
                    obj = json.loads(data[6:])
                except ValueError:
                    continue
                if isinstance(obj, dict) and (kind is None or obj.get("t") == kind):
                    out.append(dict(obj, id=c.id, header_hex=data[:6].hex()))
        return out

    def register(self, req):
        try:
            sign_pk, kx_pk = unb64url(req["sign_pk"]), unb64url(req["kx_pk"])
            sig, name = unb64url(req["sig"]), req["name"]
        except (KeyError, ValueError, TypeError):
            raise Reply(400, {"error": "bad_request", "message": "registration fields"})
        if not verify(sign_pk, sig, REGISTER_LABEL + kx_pk + name.encode()):
            raise Reply(403, {"error": "bad_signature", "message": "registration signature does not verify"})
        kind = req.get("host_kind")
        if kind == "daemon":
            claim = (len(HOST_KIND_LABEL).to_bytes(4, "big") + HOST_KIND_LABEL + sign_pk + kx_pk +
                     name.encode() + b"\0" + b"daemon")
            try:
                ok = verify(sign_pk, unb64url(req["host_kind_sig"]), claim)
            except (KeyError, ValueError):
                ok = False
            if not ok:
                raise Reply(403, {"error": "bad_signature", "message": "host kind claim does not verify"})
        self.devices[req["sign_pk"]] = dict(req)
        return {"device_id": req["sign_pk"]}

    def token(self, req):
        dev, nonce = req.get("device_id"), req.get("nonce")
        if "nonce" not in self.knobs and (not isinstance(nonce, str) or nonce not in self.nonces.get(dev, ())):
            raise Reply(401, {"error": "bad_nonce", "message": "no such challenge"})
        try:
            ok = verify(unb64url(dev), unb64url(req["sig"]), TOKEN_LABEL + unb64url(nonce))
        except (KeyError, ValueError, TypeError):
            ok = False
        if not ok:
            raise Reply(403, {"error": "bad_signature", "message": "token signature does not verify"})
        if isinstance(nonce, str):
            self.nonces.get(dev, set()).discard(nonce)
        tok = b64url(os.urandom(24))
        expires = int(time.time()) + self.knobs["token_ttl"]
        self.tokens[tok] = {"device_id": dev, "expires_at": expires}
        out = {"token": tok, "expires_at": expires}
        if "expires_at" in self.knobs:
            if self.knobs["expires_at"] == "omit":
                del out["expires_at"]
            else:
                out["expires_at"] = self.knobs["expires_at"]
        return out

    # ---- WebSocket ----

    async def upgrade(self, head, method, target, headers, reader, writer):
        self.log.append({"method": method, "path": target, "headers": headers, "body": ""})
        rule = self.take_rule(method, target)
        if rule:
            await self.play_rule(rule, writer)
            return
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        try:
            device = self.bearer(headers)
        except Reply as r:
            await self.write_reply(writer, r.status, json.dumps(r.obj).encode())
            return
        peer = None
        if "peer" in query:
            peer = query["peer"][0]
            if not self.inbox_of(peer):
                await self.write_reply(writer, 404, json.dumps(
                    {"error": "peer_offline", "message": "the peer is not connected"}).encode())
                return
        proto = ServerConnection()
        proto.receive_data(head)
        request = proto.events_received()[0]
        proto.send_response(proto.accept(request))
        conn = Conn(self.next_conn, "peer" if peer else "inbox", device, peer, writer, proto)
        self.next_conn += 1
        self.conns[conn.id] = conn
        conn.flush()
        if peer:
            inbox = self.inbox_of(peer)
            conn.stream = self.knobs["next_stream"]
            self.knobs["next_stream"] += 1
            self.send_control(inbox, {"t": "client.attached", "stream_id": conn.stream, "device_id": device,
                                      "device": self.device_json(device)})
        else:
            self.pairing.on_inbox(self, conn)
        self.changed.set()
        try:
            while conn.open:
                data = await reader.read(65536)
                if not data:
                    proto.receive_eof()
                else:
                    proto.receive_data(data)
                for frame in proto.events_received():
                    self.on_frame(conn, frame)
                conn.flush()
                if not data:
                    break
        except ConnectionError:
            pass
        conn.open = False
        conn.close_code = proto.close_code
        if conn.kind == "peer" and conn.stream is not None:
            inbox = self.inbox_of(conn.peer)
            if inbox:
                self.send_control(inbox, {"t": "client.detached", "stream_id": conn.stream})
        self.changed.set()

    def device_json(self, device):
        """A registered device as the relay describes it to a host."""
        reg = self.devices.get(device, {})
        return {"device_id": device, "name": reg.get("name", ""), "platform": reg.get("platform", ""),
                "sign_pk": reg.get("sign_pk", device), "kx_pk": reg.get("kx_pk")}

    def inbox_of(self, device):
        for c in reversed(list(self.conns.values())):
            if c.kind == "inbox" and c.device == device and c.open:
                return c
        return None

    def send_control(self, conn, obj):
        conn.proto.send_binary(b"\x01\x01\x00\x00\x00\x00" + json.dumps(obj).encode())
        conn.flush()

    def on_frame(self, conn, frame):
        if frame.opcode == Opcode.TEXT:
            text = frame.data.decode()
            conn.received.append({"text": text})
            try:
                obj = json.loads(text)
            except ValueError:
                obj = None
            if isinstance(obj, dict) and obj.get("t") == "ping" and self.knobs["answer_pings"]:
                conn.proto.send_text(b'{"t":"pong"}')
        elif frame.opcode == Opcode.BINARY:
            data = frame.data
            conn.received.append({"binary_hex": data.hex()})
            if len(data) >= 6 and data[1] == 1:
                try:
                    obj = json.loads(data[6:])
                except ValueError:
                    obj = None
                if isinstance(obj, dict) and obj.get("t") == "kick":
                    self.kicks.append(obj)
                    for c in list(self.conns.values()):
                        if c.kind == "peer" and c.open and c.peer == conn.device and (
                                obj.get("all") or (c.stream & 0xFFFFFFFF) == obj.get("stream_id")):
                            c.proto.send_close(4000, "kicked")
                            c.flush()
            elif len(data) >= 6 and data[1] == 2:
                self.route_frame(conn, data)
        elif frame.opcode == Opcode.PONG:
            conn.pongs += 1
        elif frame.opcode == Opcode.CLOSE:
            conn.open = False
        self.changed.set()

    def route_frame(self, conn, data):
        if conn.kind == "peer":
            inbox = self.inbox_of(conn.peer)
            if inbox:
                sid = (conn.stream & 0xFFFFFFFF).to_bytes(4, "big")
                inbox.proto.send_binary(data[:2] + sid + data[6:])
                inbox.flush()
            return
        sid = int.from_bytes(data[2:6], "big")
        for c in self.conns.values():
            if c.kind == "peer" and c.open and c.peer == conn.device and (c.stream & 0xFFFFFFFF) == sid:
                c.proto.send_binary(data[:2] + b"\0\0\0\0" + data[6:])
                c.flush()

    # ---- proxy ----

    async def serve_proxy(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            first = head.split(b"\r\n", 1)[0].decode()
            method, target, _ = first.split(" ", 2)
            headers = {}
            for line in head.decode("latin-1").split("\r\n")[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            self.proxy_log.append({"method": method, "target": target, "headers": headers})
            if method == "CONNECT":
                host, port = target.rsplit(":", 1)
                host = host.strip("[]")
            else:
                # One request per connection, so that each is logged.
                u = urllib.parse.urlsplit(target)
                host, port = u.hostname, u.port or 80
                path = u.path + ("?" + u.query if u.query else "")
                lines = head.decode("latin-1").split("\r\n")
                lines[0] = f"{method} {path} HTTP/1.1"
                lines = [l for l in lines if not l.lower().startswith(("connection:", "proxy-"))]
                head = ("\r\n".join(lines[:-2]) + "\r\nConnection: close\r\n\r\n").encode()
                body = await reader.readexactly(int(headers.get("content-length", "0")))
                head += body
            if host not in ("127.0.0.1", "localhost", "::1"):
                writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                await writer.drain()
                return
            up_r, up_w = await asyncio.open_connection(host, int(port))
            if method == "CONNECT":
                writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            else:
                up_w.write(head)

            async def pipe(r, w):
                try:
                    while data := await r.read(65536):
                        w.write(data)
                        await w.drain()
                except ConnectionError:
                    pass
                finally:
                    try:
                        w.close()
                    except Exception:
                        pass

            if method == "CONNECT":
                await asyncio.gather(pipe(reader, up_w), pipe(up_r, writer))
            else:
                # The whole answer, marked so that the client does not keep
                # the connection the proxy is about to close.
                data = await up_r.read()
                first, _, rest = data.partition(b"\r\n")
                writer.write(first + b"\r\nConnection: close\r\n" + rest)
                await writer.drain()
                writer.close()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            writer.close()

    # ---- commands ----

    def pick(self, cmd):
        if "id" in cmd:
            return self.conns[cmd["id"]]
        return self.conns[max(self.conns)]

    async def command(self, cmd):
        name = cmd.get("cmd")
        if name == "log":
            return {"log": self.log}
        if name == "clear_log":
            self.log.clear()
            return {}
        if name == "script":
            self.rules.extend(cmd["rules"])
            return {}
        if name == "set":
            for k, v in cmd.items():
                if k != "cmd":
                    self.knobs[k] = v
            return {}
        if name == "revoke_tokens":
            self.tokens.clear()
            return {}
        if name == "devices":
            return {"devices": self.devices}
        if name == "ws_list":
            return {"conns": [c.describe() for c in self.conns.values()]}
        if name == "ws_wait":
            deadline = time.monotonic() + cmd.get("timeout", 10)
            while True:
                match = [c for c in self.conns.values()
                         if (not cmd.get("kind") or c.kind == cmd["kind"]) and (cmd.get("closed") or c.open)]
                if cmd.get("closed"):
                    match = [c for c in match if not c.open]
                if len(match) >= cmd.get("count", 1):
                    return {"conns": [c.describe() for c in match]}
                left = deadline - time.monotonic()
                if left <= 0:
                    return {"error": "timed out", "conns": [c.describe() for c in self.conns.values()]}
                self.changed.clear()
                try:
                    await asyncio.wait_for(self.changed.wait(), left)
                except asyncio.TimeoutError:
                    pass
        if name == "ws_send":
            conn = self.pick(cmd)
            if "text" in cmd:
                conn.proto.send_text(cmd["text"].encode())
            elif "binary_hex" in cmd:
                conn.proto.send_binary(bytes.fromhex(cmd["binary_hex"]))
            elif "control" in cmd:
                self.send_control(conn, cmd["control"])
            elif "controls" in cmd:
                # Many in one flush, as a relay catching up would send them.
                for obj in cmd["controls"]:
                    conn.proto.send_binary(b"\x01\x01\x00\x00\x00\x00" + json.dumps(obj).encode())
            elif "frame" in cmd:
                sid = (cmd["frame"]["stream"] & 0xFFFFFFFF).to_bytes(4, "big")
                conn.proto.send_binary(b"\x01\x02" + sid + bytes.fromhex(cmd["frame"].get("payload_hex", "")))
            conn.flush()
            return {}
        if name == "ws_ping":
            conn = self.pick(cmd)
            conn.proto.send_ping(b"hi")
            conn.flush()
            return {}
        if name == "ws_close":
            conn = self.pick(cmd)
            if cmd.get("code") is None:
                conn.proto.send_close()
            else:
                conn.proto.send_close(cmd["code"], cmd.get("reason", ""))
            conn.flush()
            return {}
        if name == "ws_drop":
            conn = self.pick(cmd)
            conn.writer.transport.abort()
            return {}
        if name == "kicks":
            return {"kicks": self.kicks}
        if name == "pane_puts":
            return {"puts": self.pane_puts, "now": time.monotonic()}
        if name == "controls":
            return {"controls": self.controls(cmd.get("t"))}
        if name == "proxy":
            server = await asyncio.start_server(self.serve_proxy, "127.0.0.1", 0)
            return {"port": server.sockets[0].getsockname()[1]}
        if name == "proxy_log":
            return {"log": self.proxy_log}
        if name == "client_connect":
            try:
                ws = await asyncio.wait_for(websockets.connect(cmd["url"], max_size=None), 10)
            except Exception as e:
                return {"error": f"{type(e).__name__}: {e}"}
            cid = self.next_client
            self.next_client += 1
            self.clients[cid] = ws
            return {"id": cid}
        if name == "client_send":
            ws = self.clients[cmd["id"]]
            await ws.send(cmd["text"] if "text" in cmd else bytes.fromhex(cmd["binary_hex"]))
            return {}
        if name == "client_recv":
            ws = self.clients[cmd["id"]]
            try:
                msg = await asyncio.wait_for(ws.recv(), cmd.get("timeout", 5))
            except asyncio.TimeoutError:
                return {"error": "timed out"}
            except websockets.ConnectionClosed as e:
                return {"closed": True, "code": e.code, "reason": e.reason}
            return {"text": msg} if isinstance(msg, str) else {"binary_hex": msg.hex()}
        if name == "client_close":
            await self.clients.pop(cmd["id"]).close()
            return {}
        try:
            return self.pairing.command(self, cmd)
        except NotMine:
            pass
        return {"error": f"unknown command {name}"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    relay = Relay()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    server = loop.run_until_complete(asyncio.start_server(relay.serve_http, "127.0.0.1", 0, ssl=ctx))
    port = server.sockets[0].getsockname()[1]
    relay.loop = loop
    relay.base = ("https" if ctx else "http") + f"://127.0.0.1:{port}"
    print(json.dumps({"port": port}), flush=True)

    def read_commands():
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                cmd = json.loads(line)
                fut = asyncio.run_coroutine_threadsafe(relay.command(cmd), loop)
                out = fut.result()
                if "error" not in out:
                    out["ok"] = True
            except Exception as e:  # a bad command must not kill the double
                out = {"error": f"{type(e).__name__}: {e}"}
            print(json.dumps(out), flush=True)
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run_forever()


if __name__ == "__main__":
    main()
