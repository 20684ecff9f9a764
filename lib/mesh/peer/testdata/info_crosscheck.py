#!/usr/bin/env python3
"""Checks peer announcements and storage offers independently of the C++ code: for each JSON
file given, the Ed25519 signature by "id" over the canonical form (top-level members but
"signature", sorted by key, compact). Prints one line per file: "ok" or "bad <reason>"."""

import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def canonical(obj):
    members = []
    for key in sorted(k for k in obj if k != "signature"):
        value = json.dumps(obj[key], separators=(",", ":"), ensure_ascii=False)
        members.append(json.dumps(key) + ":" + value)
    return ("{" + ",".join(members) + "}").encode()


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check(path):
    with open(path, "rb") as f:
        info = json.loads(f.read())
    try:
        key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(info["id"]))
        key.verify(b64url(info["signature"]), canonical(info))
    except (InvalidSignature, ValueError, KeyError) as e:
        return "bad " + type(e).__name__
    return "ok"


for p in sys.argv[1:]:
    print(check(p))
