#!/usr/bin/python3
"""Computes the end-to-end session vectors of
tests/session/data/session_vectors.txt with python3-cryptography,
independently of the C++ engine: the signed HELLO
messages and frames of both sides, the key block, nonces and associated
data, sealed frames in both directions, the PIN proof with the sealed JOIN
that carries it, and a sealed notification.

Run: /usr/bin/python3 tools/gen_session_vectors.py > tests/session/data/session_vectors.txt
Every line is `name hex-or-text`.
"""
import base64
import json
import struct

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HELLO_LABEL = b"vorn yonder hello sig1"
SESSION_LABEL = b"vorn yonder session keys"
PIN_LABEL = b"vorn yonder pin auth"
NOTIFY_LABEL = b"vorn yonder notify key1"
assert (len(HELLO_LABEL), len(SESSION_LABEL), len(PIN_LABEL), len(NOTIFY_LABEL)) == (22, 24, 20, 23)


def seq(start, step=1):
    return bytes((start + i * step) & 0xFF for i in range(32))


CLIENT_SIGN, CLIENT_KX = seq(0x01), seq(0x21)
HOST_SIGN, HOST_KX = seq(0x41), seq(0x61)
PAIR_KEY = seq(0x81)
CLIENT_EPH, CLIENT_NONCE = seq(0xA1), seq(0xC1)
HOST_EPH, HOST_NONCE = seq(0xE1), seq(0x10, 3)
FRAME_ID = 7
PIN = "2468"
NOTIFY_NONCE = bytes(range(0xF0, 0xFC))

out = []


def put(name, value):
    out.append(f"{name} {value.hex() if isinstance(value, bytes) else value}")


def raw_pub(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def b64u(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def hkdf(ikm, salt, info, n):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt, info=info).derive(ikm)


def header(kind=2):
    return bytes([1, kind]) + struct.pack(">I", FRAME_ID)


def nonce(counter):
    return b"\0" * 4 + struct.pack(">Q", counter)


AAD = bytes([1, 2, 0, 0, 0, 0])


def hello(sign_seed, eph_secret, nonce_bytes):
    eph_pk = raw_pub(X25519PrivateKey.from_private_bytes(eph_secret))
    msg = HELLO_LABEL + eph_pk + nonce_bytes
    sig = Ed25519PrivateKey.from_private_bytes(sign_seed).sign(msg)
    body = json.dumps({"eph_pk": b64u(eph_pk), "nonce": b64u(nonce_bytes), "sig": b64u(sig), "proto": 2},
                      separators=(",", ":"))
    return eph_pk, msg, header() + b"\0" + b"\x01" + body.encode()


put("client_sign_seed", CLIENT_SIGN)
put("client_kx_secret", CLIENT_KX)
put("host_sign_seed", HOST_SIGN)
put("host_kx_secret", HOST_KX)
put("client_sign_pk", raw_pub(Ed25519PrivateKey.from_private_bytes(CLIENT_SIGN)))
put("host_sign_pk", raw_pub(Ed25519PrivateKey.from_private_bytes(HOST_SIGN)))
put("client_kx_pk", raw_pub(X25519PrivateKey.from_private_bytes(CLIENT_KX)))
put("host_kx_pk", raw_pub(X25519PrivateKey.from_private_bytes(HOST_KX)))
put("pair_key", PAIR_KEY)
put("client_eph_secret", CLIENT_EPH)
put("client_nonce", CLIENT_NONCE)
put("host_eph_secret", HOST_EPH)
put("host_nonce", HOST_NONCE)
put("frame_id", str(FRAME_ID))

c_eph_pk, c_msg, c_frame = hello(CLIENT_SIGN, CLIENT_EPH, CLIENT_NONCE)
h_eph_pk, h_msg, h_frame = hello(HOST_SIGN, HOST_EPH, HOST_NONCE)
put("client_eph_pk", c_eph_pk)
put("client_hello_signed", c_msg)
put("client_hello_frame", c_frame)
put("host_eph_pk", h_eph_pk)
put("host_hello_signed", h_msg)
put("host_hello_frame", h_frame)

shared = X25519PrivateKey.from_private_bytes(CLIENT_EPH).exchange(X25519PublicKey.from_public_bytes(h_eph_pk))
assert shared == X25519PrivateKey.from_private_bytes(HOST_EPH).exchange(X25519PublicKey.from_public_bytes(c_eph_pk))
put("shared_secret", shared)
block = hkdf(shared + PAIR_KEY, CLIENT_NONCE + HOST_NONCE, SESSION_LABEL, 64)
put("key_block", block)
c2h, h2c = block[:32], block[32:]
put("client_to_host_key", c2h)
put("host_to_client_key", h2c)
put("nonce_0", nonce(0))
put("nonce_1", nonce(1))
put("nonce_max", nonce(2**64 - 1))
put("aad", AAD)


def seal(key, counter, inner):
    return header() + ChaCha20Poly1305(key).encrypt(nonce(counter), inner, AAD)


# Client to host, counter 0: INPUT pane 0 "ls\r"; counter 1: ACK.
put("c2h_0_input", seal(c2h, 0, b"\x11" + struct.pack(">I", 0) + b"ls\r"))
put("c2h_1_ack", seal(c2h, 1, b"\x15" + b'{"pane_id":"p1","received":5,"epoch":1}'))
# Host to client, counters 0 and 1: OUTPUT pane 0 "hello", then pane 3 empty.
put("h2c_0_output", seal(h2c, 0, b"\x10" + struct.pack(">I", 0) + b"hello"))
put("h2c_1_output", seal(h2c, 1, b"\x10" + struct.pack(">I", 3)))

pin_key = hkdf(block, None, PIN_LABEL, 32)
h = hmac.HMAC(pin_key, hashes.SHA256())
h.update(PIN.encode())
proof = h.finalize()
put("pin", PIN)
put("pin_proof", proof)
put("c2h_0_join_pin", seal(c2h, 0, b"\x02" + json.dumps({"pin_proof": b64u(proof)}, separators=(",", ":")).encode()))

notification = {"title": "Build done", "body": "all green \u2713", "pane_id": "p1", "host_name": "box",
                "ts": 1700000000, "event_id": "e7", "expires_at": -5}
plain = json.dumps(notification, separators=(",", ":"), ensure_ascii=False).encode()
notify_key = hkdf(PAIR_KEY, None, NOTIFY_LABEL, 32)
put("notify_key", notify_key)
put("notify_nonce", NOTIFY_NONCE)
put("notify_json", plain)
put("notify_sealed", base64.b64encode(NOTIFY_NONCE + ChaCha20Poly1305(notify_key).encrypt(NOTIFY_NONCE, plain, None)).decode())

print("# Generated by tools/gen_session_vectors.py (python3-cryptography); do not edit.")
print("\n".join(out))
