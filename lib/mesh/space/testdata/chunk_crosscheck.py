#!/usr/bin/env python3
"""Decrypts a file's chunks with an independent AES-GCM implementation.

Usage: chunk_crosscheck.py FILE_KEY RECORD_ID CHUNK...  (chunks in index order)
Prints the SHA-256 of the joined plaintext and its length.
"""
import base64
import hashlib
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main():
    key_text, record_id, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    key = base64.urlsafe_b64decode(key_text + "=" * (-len(key_text) % 4))
    digest = hashlib.sha256()
    total = 0
    for index, path in enumerate(paths):
        with open(path, "rb") as f:
            chunk = f.read()
        aad = ("chunk:%s:%d" % (record_id, index)).encode()
        plain = AESGCM(key).decrypt(chunk[:12], chunk[12:], aad)
        digest.update(plain)
        total += len(plain)
    print(digest.hexdigest(), total)


if __name__ == "__main__":
    main()
