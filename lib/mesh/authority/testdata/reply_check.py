#!/usr/bin/env python3
"""Checks a coordinator's signed reply independently of the node's own code.

Reads a JSON job {"request": <request JSON>, "reply": <reply JSON>} from the file named on the
command line. The request hash must be the SHA-256 (hashlib) of the request's canonical form (its
top-level members but "signature", sorted by key, compact), and the reply's signature must be a
valid Ed25519 signature by its "node_id" over the reply's canonical form (Python's cryptography
package). Prints "ok" or the first failure and exits 0 or 1.
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def canonical(obj):
    members = sorted((k, v) for k, v in obj.items() if k != "signature")
    return ("{" + ",".join(json.dumps(k) + ":" + json.dumps(v, separators=(",", ":"),
                                                             ensure_ascii=False)
                           for k, v in members) + "}").encode("utf-8")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        job = json.load(f)
    request, reply = job["request"], job["reply"]
    expected = hashlib.sha256(canonical(request)).hexdigest()
    if reply["request_hash"] != expected:
        print("request hash %s, expected %s" % (reply["request_hash"], expected))
        return 1
    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(reply["node_id"]))
    sig = reply["signature"]
    try:
        key.verify(base64.urlsafe_b64decode(sig + "=" * (-len(sig) % 4)), canonical(reply))
    except InvalidSignature:
        print("reply signature does not verify")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
