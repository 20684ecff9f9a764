#!/usr/bin/env python3
"""Independent check of private network keys, membership proofs and signed request texts.

Reads a JSON job from the file named on the command line, redoes each step with the Python
`cryptography` package and prints a JSON answer on stdout.
"""
import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey


def b64u_decode(text):
    if "=" in text:
        raise ValueError("padded")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64u_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def verifies(public_hex, message, signature_b64):
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_hex)).verify(b64u_decode(signature_b64), message)
        return True
    except (InvalidSignature, ValueError):
        return False


def main():
    with open(sys.argv[1]) as f:
        job = json.load(f)
    key = job["network_key"]
    assert key.startswith("qtbnet1.")
    network = Ed25519PrivateKey.from_private_bytes(b64u_decode(key[len("qtbnet1."):]))
    network_id = raw_public(network).hex()
    member_text = ("quintarbloom-network-member-v1\n" + network_id + "\n" + job["peer"]).encode()

    h = job["headers"]
    lines = [
        "quintarbloom-network-request-v1",
        job["method"],
        job["path"] + ("?" + job["query"] if job["query"] else ""),
        h["X-QTB-Network-Target"],
        h["X-QTB-Network"],
        h["X-QTB-Peer"],
        h["X-QTB-Network-Time"],
        h["X-QTB-Network-Nonce"],
        h["X-QTB-Network-Digest"],
        job["range"],
    ]
    request_text = "\n".join(lines).encode()

    other_peer = job["other_peer"]
    other_text = ("quintarbloom-network-member-v1\n" + network_id + "\n" + other_peer).encode()
    answer = {
        "network_id": network_id,
        "proof_verified": verifies(network_id, member_text, job["proof"]),
        "request_verified": verifies(h["X-QTB-Peer"], request_text, h["X-QTB-Network-Signature"]),
        "membership_verified": verifies(network_id, ("quintarbloom-network-member-v1\n" + network_id + "\n" + h["X-QTB-Peer"]).encode(), h["X-QTB-Membership"]),
        "digest": __import__("hashlib").sha256(job["body"].encode()).hexdigest(),
        "other_proof": b64u_encode(network.sign(other_text)),
    }
    print(json.dumps(answer))


if __name__ == "__main__":
    main()
