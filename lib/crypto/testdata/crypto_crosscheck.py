#!/usr/bin/env python3
"""Independent check of our signatures, canonical bytes and sealed keys.

Reads a JSON job from the file named on the command line, redoes every step with the Python
`cryptography` package and the standard json module, and prints a JSON answer on stdout.
"""
import base64
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization
import os


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64u_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def derive(key, label):
    return hmac.new(key, b"quintarbloom-v2/" + label.encode(), hashlib.sha256).digest()


def go_escape(text):
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(a, b)
    return text


def dump(value):
    return go_escape(json.dumps(value, separators=(",", ":"), ensure_ascii=False))


def canonical(text):
    obj = json.loads(text)
    if not isinstance(obj, dict):
        return text
    obj.pop("signature", None)
    return "{" + ",".join(dump(k) + ":" + dump(obj[k]) for k in sorted(obj)) + "}"


def raw_public(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main():
    job = json.load(open(sys.argv[1]))
    seed = b64u_decode(job["seed"])
    signer = Ed25519PrivateKey.from_private_bytes(derive(seed, "sign"))
    public_hex = raw_public(signer.public_key()).hex()
    canon = canonical(job["value"])
    verified = True
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(job["public"])).verify(
            b64u_decode(job["signature"]), canon.encode())
    except Exception:
        verified = False

    box_seed = b64u_decode(job["box_seed"])
    box = X25519PrivateKey.from_private_bytes(derive(box_seed, "box"))
    sealed = b64u_decode(job["sealed"])
    aad = job["aad"].encode()
    shared = box.exchange(X25519PublicKey.from_public_bytes(sealed[:32]))
    opened = AESGCM(derive(shared, "envelope")).decrypt(sealed[32:44], sealed[44:], aad)

    # Seal a secret of our own to the same box key, the way the node does.
    secret2 = b64u_decode(job["secret2"])
    eph = X25519PrivateKey.generate()
    shared2 = eph.exchange(X25519PublicKey.from_public_bytes(b64u_decode(job["box_public"])))
    nonce = os.urandom(12)
    sealed2 = raw_public(eph.public_key()) + nonce + AESGCM(derive(shared2, "envelope")).encrypt(nonce, secret2, aad)

    print(json.dumps({
        "public": public_hex,
        "box_public": b64u_encode(raw_public(box.public_key())),
        "canonical": canon,
        "verified": verified,
        "opened": b64u_encode(opened),
        "sealed": b64u_encode(sealed2),
        "signature": b64u_encode(signer.sign(canon.encode())),
    }))


if __name__ == "__main__":
    main()
