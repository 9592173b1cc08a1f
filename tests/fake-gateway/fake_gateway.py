#!/usr/bin/python3
"""A fake home router for the port-mapping tests, run inside the test's own
network namespace: PCP and NAT-PMP on UDP 5351 of each given address, and a
UPnP Internet Gateway Device (SSDP on 239.255.255.250:1900, description and
SOAP control over HTTP). Every request is logged as one JSON line with the
monotonic time it arrived, so tests can check bytes and schedules."""

import argparse
import json
import re
import select
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"

parser = argparse.ArgumentParser()
parser.add_argument("--log", required=True)
parser.add_argument("--addrs", default="10.27.0.1")
parser.add_argument("--pcp", default="answer", choices=["answer", "silent", "natpmp-only", "off"])
parser.add_argument("--pcp-drop", type=int, default=0, help="ignore this many PCP requests first")
parser.add_argument("--public", default="203.0.113.7")
parser.add_argument("--lifetime", type=int, default=7200, help="the most lifetime granted")
parser.add_argument("--upnp", default="off", choices=["off", "on"])
parser.add_argument("--upnp-external", default="198.51.100.20")
parser.add_argument("--upnp-permanent-only", action="store_true")
parser.add_argument("--upnp-no-any", action="store_true")
parser.add_argument("--http-port", type=int, default=5000)
args = parser.parse_args()

log_lock = threading.Lock()
log_file = open(args.log, "a", buffering=1)


def log(kind, **fields):
    fields["kind"] = kind
    fields["t"] = time.monotonic()
    with log_lock:
        log_file.write(json.dumps(fields, sort_keys=True) + "\n")


def ip_bytes(text):
    return socket.inet_aton(text)


pcp_seen = 0


def answer_pcp(data):
    global pcp_seen
    pcp_seen += 1
    if args.pcp == "silent" or pcp_seen <= args.pcp_drop:
        return None
    if args.pcp == "natpmp-only":
        return bytes([0, 0x81, 0, 1])
    if len(data) < 60 or data[0] != 2 or data[1] != 1:
        return None
    lifetime = min(struct.unpack(">I", data[4:8])[0], args.lifetime)
    internal, suggested = struct.unpack(">HH", data[40:44])
    external = suggested or internal
    reply = bytearray(data[:60])
    reply[1] = 0x81
    reply[3] = 0
    reply[4:8] = struct.pack(">I", lifetime)
    reply[8:12] = struct.pack(">I", int(time.monotonic()))
    reply[12:24] = bytes(12)
    reply[42:44] = struct.pack(">H", external)
    reply[44:60] = bytes(10) + b"\xff\xff" + ip_bytes(args.public)
    return bytes(reply)


def answer_natpmp(data):
    if len(data) < 2 or data[0] != 0:
        return None
    epoch = struct.pack(">I", int(time.monotonic()))
    if data[1] == 0:
        return bytes([0, 128, 0, 0]) + epoch + ip_bytes(args.public)
    if data[1] in (1, 2) and len(data) >= 12:
        internal, suggested, lifetime = struct.unpack(">HHI", data[4:12])
        lifetime = min(lifetime, args.lifetime)
        external = 0 if lifetime == 0 else (suggested or internal)
        return bytes([0, 128 + data[1], 0, 0]) + epoch + struct.pack(">HHI", internal, external, lifetime)
    return None


def root_description(host):
    return f"""<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>fake gateway</friendlyName>
<UDN>uuid:fake-gateway</UDN>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>{WANIP}</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>http://{host}/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
"""


def soap_ok(action, service, values):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in values.items())
    return 200, (
        '<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
        f'<u:{action}Response xmlns:u="{service}">{body}</u:{action}Response></s:Body></s:Envelope>\r\n')


def soap_fault(code, text):
    return 500, (
        '<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
        's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
        '<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
        f'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode>'
        f'<errorDescription>{text}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n')


def control(action, service, a):
    if action == "GetStatusInfo":
        return soap_ok(action, service, {"NewConnectionStatus": "Connected", "NewLastConnectionError": "ERROR_NONE",
                                         "NewUptime": "100"})
    if action == "GetExternalIPAddress":
        return soap_ok(action, service, {"NewExternalIPAddress": args.upnp_external})
    if action in ("AddPortMapping", "AddAnyPortMapping"):
        if action == "AddAnyPortMapping" and args.upnp_no_any:
            return soap_fault(401, "Invalid Action")
        if args.upnp_permanent_only and a.get("NewLeaseDuration", "0") != "0":
            return soap_fault(725, "OnlyPermanentLeasesSupported")
        if action == "AddAnyPortMapping":
            return soap_ok(action, service, {"NewReservedPort": a.get("NewExternalPort", "0")})
        return soap_ok(action, service, {})
    if action == "DeletePortMapping":
        return soap_ok(action, service, {})
    return soap_fault(401, "Invalid Action")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="text/xml; charset=\"utf-8\""):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        log("http-get", path=self.path)
        if self.path == "/rootDesc.xml":
            self.reply(200, root_description(self.headers.get("Host", "")))
        else:
            self.reply(404, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode(errors="replace")
        soap_action = self.headers.get("SOAPAction", "").strip('"')
        service, _, action = soap_action.partition("#")
        values = {m.group(1): m.group(2) for m in re.finditer(r"<(New\w+)>([^<]*)</\1>", body)}
        for m in re.finditer(r"<(New\w+)\s*/>", body):
            values[m.group(1)] = ""
        log("soap", action=action, args=values, path=self.path)
        status, text = control(action, service, values)
        self.reply(status, text)


def ssdp_reply(data, sender, location):
    text = data.decode(errors="replace")
    if not text.startswith("M-SEARCH"):
        return None
    st = ""
    for line in text.split("\r\n"):
        if line.lower().startswith("st:"):
            st = line[3:].strip()
    log("ssdp", st=st, src=f"{sender[0]}:{sender[1]}")
    if not any(w in st for w in ("InternetGatewayDevice", "WANIPConnection", "WANConnectionDevice",
                                 "rootdevice", "ssdp:all")):
        return None
    return (f"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {st}\r\nUSN: uuid:fake-gateway::{st}\r\n"
            f"EXT:\r\nSERVER: Linux UPnP/1.1 fake/1\r\nLOCATION: {location}\r\n\r\n").encode()


def main():
    addrs = args.addrs.split(",")
    socks = {}
    if args.pcp != "off":
        for a in addrs:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((a, 5351))
            socks[s] = a
    ssdp = None
    location = f"http://{addrs[0]}:{args.http_port}/rootDesc.xml"
    if args.upnp == "on":
        http = ThreadingHTTPServer((addrs[0], args.http_port), Handler)
        threading.Thread(target=http.serve_forever, daemon=True).start()
        ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ssdp.bind(("", 1900))
        mreq = socket.inet_aton("239.255.255.250") + socket.inet_aton(addrs[0])
        ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    log("ready")
    watched = list(socks) + ([ssdp] if ssdp else [])
    while True:
        if not watched:
            time.sleep(3600)
            continue
        readable, _, _ = select.select(watched, [], [])
        for s in readable:
            data, sender = s.recvfrom(2048)
            if s is ssdp:
                reply = ssdp_reply(data, sender, location)
                if reply:
                    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    out.sendto(reply, sender)
                    out.close()
                continue
            version = data[0] if data else -1
            log("pcp" if version == 2 else "natpmp", hex=data.hex(), dst=socks[s],
                src=f"{sender[0]}:{sender[1]}")
            reply = answer_pcp(data) if version == 2 else answer_natpmp(data)
            if reply:
                s.sendto(reply, sender)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
