#!/usr/bin/env python3
"""A desktop host for the node's tests: listens on 127.0.0.1 (a free port), prints the port as its
first line, then one JSON line per request received: {"method", "path", "headers" (names lower
case), "body"}. Every request is answered 200 with "{}", or, when a redirect target is given as
the first argument, 307 to that target. Ends at the end of its standard input."""

import http.server
import json
import sys
import threading

REDIRECT = sys.argv[1] if len(sys.argv) > 1 else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        line = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        }
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()
        if REDIRECT:
            self.send_response(307)
            self.send_header("Location", REDIRECT)
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    do_GET = _serve
    do_POST = _serve

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdout.write("%d\n" % server.server_address[1])
sys.stdout.flush()
sys.stdin.read()
server.shutdown()
