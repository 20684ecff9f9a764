#!/usr/bin/env python3
"""Independent implementation of the sealed filesystem request envelope.

Reads a JSON job from the file named on the command line: an envelope sealed by the node to be
opened with the coordinator's seed, and a request text to seal to the coordinator's box key.
Prints {"opened": <the request text found inside>, "sealed": <an envelope made here>}.
"""
import base64
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64u_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def derive(key, label):
    return hmac.new(key, b"quintarbloom-v2/" + label.encode(), hashlib.sha256).digest()


def aad(node_id, route, request_id):
    return ("filesystem-request-v3:" + node_id + ":" + route + ":" + request_id).encode()


def gcm_seal(key, plaintext, additional):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plaintext, additional)


def gcm_open(key, body, additional):
    return AESGCM(key).decrypt(body[:12], body[12:], additional)


def open_envelope(text, seed, node_id, route):
    envelope = json.loads(text)
    additional = aad(node_id, route, envelope["id"])
    sealed = b64u_decode(envelope["key"])
    box = X25519PrivateKey.from_private_bytes(derive(seed, "box"))
    shared = box.exchange(X25519PublicKey.from_public_bytes(sealed[:32]))
    payload_key = gcm_open(derive(shared, "envelope"), sealed[32:], additional)
    assert len(payload_key) == 32
    return gcm_open(payload_key, b64u_decode(envelope["payload"]), additional).decode()


def seal_envelope(request_text, box_public, node_id, route):
    request_id = json.loads(request_text)["id"]
    additional = aad(node_id, route, request_id)
    payload_key = os.urandom(32)
    ephemeral = X25519PrivateKey.generate()
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(b64u_decode(box_public)))
    ephemeral_public = ephemeral.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    sealed = ephemeral_public + gcm_seal(derive(shared, "envelope"), payload_key, additional)
    payload = gcm_seal(payload_key, request_text.encode(), additional)
    return json.dumps({"id": request_id, "key": b64u_encode(sealed), "payload": b64u_encode(payload)},
                      separators=(",", ":"))


def main():
    job = json.load(open(sys.argv[1]))
    seed = b64u_decode(job["seed"])
    opened = open_envelope(job["envelope"], seed, job["node_id"], job["route"])
    sealed = seal_envelope(job["request"], job["box"], job["node_id"], job["route"])
    print(json.dumps({"opened": opened, "sealed": sealed}))


if __name__ == "__main__":
    main()
