#!/usr/bin/python3
# Writes pair_secrets.json: pair secrets computed with python3-cryptography
# (X25519, then HKDF-SHA256 salted with the pair context label, the two
# signing keys in byte order as info), as an independent witness for the C++
# derivation. Run with Debian's interpreter: /usr/bin/python3 gen_pair_secrets.py
import hashlib
import json
import os

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

LABEL = b"yonder pair secret v1"
assert len(LABEL) == 21
RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw


def seed(name):
    return hashlib.sha256(name.encode()).digest()


def ed_pk(seed_bytes):
    return Ed25519PrivateKey.from_private_bytes(seed_bytes).public_key().public_bytes(RAW, PUB)


def x_pk(secret):
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(RAW, PUB)


def pair_secret(host_kx_secret, host_sign_pk, peer_kx_pk, peer_sign_pk):
    shared = X25519PrivateKey.from_private_bytes(host_kx_secret).exchange(X25519PublicKey.from_public_bytes(peer_kx_pk))
    a, b = (host_sign_pk, peer_sign_pk) if host_sign_pk <= peer_sign_pk else (peer_sign_pk, host_sign_pk)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=LABEL, info=a + b).derive(shared)


cases = []
for i in range(8):
    host_seed, host_kx = seed(f"host sign {i}"), seed(f"host kx {i}")
    peer_seed, peer_kx = seed(f"peer sign {i}"), seed(f"peer kx {i}")
    host_sign_pk, peer_sign_pk = ed_pk(host_seed), ed_pk(peer_seed)
    if i == 7:
        peer_sign_pk = host_sign_pk  # equal signing keys: the host's comes first
    case = {
        "host_sign_seed": host_seed.hex(),
        "host_kx_secret": host_kx.hex(),
        "host_sign_pk": host_sign_pk.hex(),
        "peer_sign_pk": peer_sign_pk.hex(),
        "peer_kx_pk": x_pk(peer_kx).hex(),
    }
    case["pair_secret"] = pair_secret(host_kx, host_sign_pk, x_pk(peer_kx), peer_sign_pk).hex()
    # The peer's end computes the same secret from its own keys.
    assert pair_secret(peer_kx, peer_sign_pk, x_pk(host_kx), host_sign_pk).hex() == case["pair_secret"]
    cases.append(case)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pair_secrets.json")
with open(out, "w") as f:
    json.dump(cases, f, indent=1)
    f.write("\n")
