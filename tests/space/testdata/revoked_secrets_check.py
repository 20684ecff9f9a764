#!/usr/bin/env python3
"""Checks a revocation with an independent AES-GCM implementation.

Usage: revoked_secrets_check.py KEY_FILE BEFORE AFTER CONTROL

KEY_FILE holds the revoked key's text ("qtb2." + base64url of its JSON). BEFORE is a JSON list of
the records the key could read before the revocation, AFTER the current records of its scope,
CONTROL an object mapping each current record's ID to the secret (base64url) that should open it.

Every secret the revoked key could know is gathered: the key's own secret, then each folder key
found in a BEFORE payload that a known secret opens, until nothing new turns up. Then every
current payload is tried with every known secret; and, so that a broken decryption here cannot
pass the check, each must open under its CONTROL secret.

Prints "known K before B/N current C opened 0 control C" and exits 0 when nothing opened;
otherwise names what opened (or what the control failed) and exits 1.
"""
import base64
import json
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def aad(record):
    path = "/".join(record.get("path") or [])
    return ("metadata:%s:%s:%s:%d:%s" % (record["capability"]["root"]["public"], record["id"],
                                         path, record["clock"], record["action"])).encode()


def open_payload(record, secret):
    """The payload's JSON when secret opens it, else None."""
    body = unb64(record.get("payload", ""))
    if len(body) < 28:
        return None
    try:
        plain = AESGCM(secret).decrypt(body[:12], body[12:], aad(record))
    except InvalidTag:
        return None
    return json.loads(plain)


def main():
    key_path, before_path, after_path, control_path = sys.argv[1:5]
    with open(key_path) as f:
        text = f.read().strip()
    if not text.startswith("qtb2."):
        sys.exit("not a key: " + key_path)
    key = json.loads(unb64(text[len("qtb2."):]))
    with open(before_path) as f:
        before = json.load(f)
    with open(after_path) as f:
        after = json.load(f)
    with open(control_path) as f:
        control = json.load(f)

    known = [unb64(key["secret"])]
    opened_before = set()
    grew = True
    while grew:
        grew = False
        for record in before:
            for secret in list(known):
                plain = open_payload(record, secret)
                if plain is None:
                    continue
                opened_before.add(record["id"])
                folder_key = plain.get("folder_key")
                if folder_key and unb64(folder_key) not in known:
                    known.append(unb64(folder_key))
                    grew = True

    failures = []
    control_opened = 0
    for record in after:
        for index, secret in enumerate(known):
            if open_payload(record, secret) is not None:
                failures.append("%s opens under known secret %d" % (record["id"], index))
        if record["id"] not in control or \
                open_payload(record, unb64(control[record["id"]])) is None:
            failures.append("%s does not open under its control secret" % record["id"])
        else:
            control_opened += 1
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("known %d before %d/%d current %d opened 0 control %d" %
          (len(known), len(opened_before), len(before), len(after), control_opened))


if __name__ == "__main__":
    main()
