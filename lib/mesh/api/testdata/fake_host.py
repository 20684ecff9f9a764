#!/usr/bin/env python3
"""A desktop host for the local API's pass-through tests: listens on 127.0.0.1 (a free port),
prints the port as its first line, then one JSON line per request received: {"method", "path",
"query", "headers" (names lower case, values joined by ", "), "body_bytes"}. Request bodies are
read whole (by Content-Length or chunked) and counted, not kept.

Every answer carries its own Access-Control-Allow-Origin, a Set-Cookie, and a field named in its
Connection header (X-Host-Hop), which a proxy must not pass on. The request header X-Want decides
the rest: "redirect" answers 307 to /elsewhere; "bytes:N" answers N bytes, chunked in 64 KiB
pieces; anything else answers "{}". Ends at the end of its standard input."""

import http.server
import json
import sys
import threading
import urllib.parse

LOCK = threading.Lock()


def read_body(handler):
    total = 0
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        while True:
            line = handler.rfile.readline(1024)
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return total
            left = size
            while left > 0:
                got = handler.rfile.read(min(left, 1 << 16))
                if not got:
                    return total
                left -= len(got)
                total += len(got)
            handler.rfile.readline(16)
    length = int(handler.headers.get("Content-Length") or 0)
    while length > 0:
        got = handler.rfile.read(min(length, 1 << 16))
        if not got:
            break
        length -= len(got)
        total += len(got)
    return total


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self):
        body_bytes = read_body(self)
        split = urllib.parse.urlsplit(self.path)
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = headers[key] + ", " + value if key in headers else value
        line = {
            "method": self.command,
            "path": split.path,
            "query": split.query,
            "headers": headers,
            "body_bytes": body_bytes,
        }
        with LOCK:
            sys.stdout.write(json.dumps(line) + "\n")
            sys.stdout.flush()
        want = self.headers.get("X-Want", "")
        if want == "redirect":
            self.send_response(307)
            self.send_header("Location", "/elsewhere")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "https://host.example")
        self.send_header("access-control-allow-credentials", "true")
        self.send_header("Set-Cookie", "host=1")
        self.send_header("Connection", "X-Host-Hop")
        self.send_header("X-Host-Hop", "1")
        self.send_header("Content-Type", "application/octet-stream")
        if want.startswith("bytes:"):
            left = int(want[len("bytes:"):])
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"h" * (1 << 16)
            while left > 0:
                n = min(left, len(piece))
                self.wfile.write(b"%x\r\n" % n + piece[:n] + b"\r\n")
                left -= n
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    do_GET = _serve
    do_POST = _serve
    do_PUT = _serve
    do_DELETE = _serve
    do_PATCH = _serve

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdout.write("%d\n" % server.server_address[1])
sys.stdout.flush()
sys.stdin.read()
server.shutdown()
