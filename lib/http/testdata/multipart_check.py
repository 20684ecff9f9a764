#!/usr/bin/env python3
"""Parses a multipart body with Python's email package, independently of our reader.

Input file: b"Content-Type: <type>\r\n\r\n" followed by the body. Prints one JSON object per part:
its headers, Content-Disposition name and filename, and the payload in hex.
"""
import json
import sys
from email import policy
from email.parser import BytesParser

with open(sys.argv[1], "rb") as f:
    msg = BytesParser(policy=policy.HTTP).parsebytes(f.read())
if not msg.is_multipart():
    sys.exit("not multipart: " + str(msg.get_content_type()))
if msg.defects:
    sys.exit("defects: " + repr(msg.defects))
out = []
for part in msg.iter_parts():
    if part.defects:
        sys.exit("part defects: " + repr(part.defects))
    payload = part.get_payload(decode=True)
    out.append({
        "headers": [[k, str(v)] for k, v in part.items()],
        "name": part.get_param("name", header="content-disposition") or "",
        "filename": part.get_filename() or "",
        "payload": payload.hex(),
    })
print(json.dumps(out))
