#!/usr/bin/env python3
"""Independent check of golden records and space keys.

For each file named on the command line, redoes with the standard library and the Python
`cryptography` package what the node computes: the SHA-256 of the record file, the canonical
bytes (top-level keys sorted, "signature" removed, each value written again), the Ed25519
signatures of the record, of the capability's root and of every grant (also of a "target"), and,
for a space key text, the signing and box keys derived from its seed. Prints one JSON object.
"""
import base64
import hashlib
import hmac
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey


def b64u_decode(text):
    if "=" in text or "+" in text or "/" in text:
        raise ValueError("not base64url without padding")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64u_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def derive(key, label):
    return hmac.new(key, b"quintarbloom-v2/" + label.encode(), hashlib.sha256).digest()


def dump(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                 ("\u2029", "\\u2029")):
        text = text.replace(a, b)
    return text


def canonical(obj):
    return "{" + ",".join(dump(k) + ":" + dump(obj[k]) for k in sorted(obj) if k != "signature") + "}"


def verified(public_hex, obj):
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_hex)).verify(
            b64u_decode(obj.get("signature", "")), canonical(obj).encode())
        return True
    except (InvalidSignature, ValueError):
        return False


def check_capability(cap):
    """Root signature, then each grant signed by the key before it."""
    root = cap["root"]
    results = [verified(root["public"], root)]
    issuer = root["public"]
    for grant in cap["chain"] or []:
        results.append(grant["issuer"] == issuer and verified(issuer, grant))
        issuer = grant["public"]
    return results, issuer


def raw_public(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def check_record(data):
    record = json.loads(data)
    chain, actor = check_capability(record["capability"])
    answer = {
        "sha256": hashlib.sha256(data).hexdigest(),
        "canonical": canonical(record),
        "record": verified(actor, record),
        "chain": chain,
    }
    if "target" in record:
        answer["target"] = check_capability(record["target"])[0]
    return answer


def check_key(data):
    text = data.decode()
    assert text.startswith("qtb2.")
    key = json.loads(b64u_decode(text[5:]))
    chain, actor = check_capability(key["capability"])
    seed = b64u_decode(key["seed"])
    signer = Ed25519PrivateKey.from_private_bytes(derive(seed, "sign"))
    box = X25519PrivateKey.from_private_bytes(derive(seed, "box"))
    grants = key["capability"]["chain"]
    box_view = grants[-1]["box"] if grants else key["capability"]["root"]["box"]
    return {
        "chain": chain,
        "public_matches": raw_public(signer.public_key()).hex() == actor,
        "box_matches": b64u_encode(raw_public(box.public_key())) == box_view,
        # The seed itself must never be the signing key.
        "seed_not_signing_key": raw_public(Ed25519PrivateKey.from_private_bytes(seed).public_key()).hex() != actor,
    }


def main():
    answers = {}
    for path in sys.argv[1:]:
        data = open(path, "rb").read()
        name = path.rsplit("/", 1)[-1]
        answers[name] = check_key(data) if name.endswith(".key") else check_record(data)
    print(json.dumps(answers))


if __name__ == "__main__":
    main()
