#!/usr/bin/env python3
"""Checks placement catalogs independently of the C++ code. Each argument is a JSON file holding
either one catalog (a list of pages, in order) or a pages table (an object: coordinator ID to such
a list). For every page: the Ed25519 signature by "node_id" over the canonical form (top-level
members but "signature", sorted by key, compact). For every catalog: one state throughout, and the
state equal to SHA-256 of {"Entries":[...all entries...],"Generations":{...sorted...}} written
compact. Prints one line per catalog: "ok <pages> <entries>" or "bad <reason>"."""

import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def canonical(obj):
    members = [json.dumps(k) + ":" + compact(obj[k]) for k in sorted(obj) if k != "signature"]
    return ("{" + ",".join(members) + "}").encode()


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def state_of(entries, generations):
    text = ('{"Entries":[' + ",".join('{"space":' + json.dumps(e["space"]) + ',"record":' +
                                      json.dumps(e["record"]) + "}" for e in entries) +
            '],"Generations":{' +
            ",".join(json.dumps(k) + ":" + str(generations[k]) for k in sorted(generations)) +
            "}}")
    return hashlib.sha256(text.encode()).hexdigest()


def check(pages):
    entries = []
    for page in pages:
        try:
            key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(page["node_id"]))
            key.verify(b64url(page["signature"]), canonical(page))
        except (InvalidSignature, ValueError, KeyError) as e:
            return "bad signature " + type(e).__name__
        if page["state"] != pages[0]["state"]:
            return "bad differing states"
        entries.extend(page["entries"])
    if state_of(entries, pages[0]["generations"]) != pages[0]["state"]:
        return "bad state"
    return "ok %d %d" % (len(pages), len(entries))


for path in sys.argv[1:]:
    with open(path, "rb") as f:
        data = json.loads(f.read())
    catalogs = [data] if isinstance(data, list) else [data[k] for k in sorted(data)]
    for pages in catalogs:
        print(check(pages))
