#!/usr/bin/env python3
"""Loopback HTTPS server for tests (standard library only).

Prints "PORT <n>" once listening on 127.0.0.1. Serves files under --root at their own
path and these behaviours:
  /_/status/NNN                 answer NNN with a small body (none for 204/304)
  /_/hops/N/REST                N redirects (302) in a row, then serves /REST
  /_/loop/K                     redirects to /_/loop/K+1 forever
  /_/goto?to=URL                redirects to URL
  /_/stall?s=S                  reads the request, then sends nothing for S seconds
  /_/chunks?sizes=a,b,c&length=L|none&gap=S
                                body in chunks of the given sizes, S seconds apart;
                                length none: no Content-Length, the end is the close;
                                a length above the sum cuts the body short
  /_/endless?length=L|none      a body that never ends, as fast as it is read
Every request is appended to --log as one JSON line (method, path, headers, body in base64).
Exits by itself after --max-seconds. With --plain it speaks HTTP without TLS.
"""
import argparse
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": base64.b64encode(body).decode(),
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def _read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body=b"", headers=None, content_length=True):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if content_length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        self._handle(self._read_body())

    def do_POST(self):
        self._handle(self._read_body())

    def _handle(self, body, path=None):
        if path is None:
            self._record(body)
            path = self.path
        url = urllib.parse.urlsplit(path)
        parts = url.path.split("/")
        q = urllib.parse.parse_qs(url.query)
        if url.path.startswith("/_/status/"):
            status = int(parts[3])
            if status in (204, 304):
                self._send(status)
            else:
                self._send(status, b"body that nobody reads")
        elif url.path.startswith("/_/hops/"):
            n = int(parts[3])
            rest = "/" + "/".join(parts[4:])
            if n > 0:
                target = "/_/hops/%d%s" % (n - 1, rest)
                self._send(302, b"", {"Location": target})
            else:
                self._handle(body, rest)
        elif url.path == "/_/goto":
            self._send(302, b"", {"Location": q["to"][0]})
        elif url.path.startswith("/_/loop/"):
            k = int(parts[3])
            self._send(302, b"", {"Location": "/_/loop/%d" % (k + 1)})
        elif url.path == "/_/stall":
            time.sleep(float(q.get("s", [self.server.max_seconds])[0]))
            self.close_connection = True
        elif url.path == "/_/chunks":
            sizes = [int(s) for s in q.get("sizes", ["0"])[0].split(",") if s]
            length = q.get("length", [str(sum(sizes))])[0]
            gap = float(q.get("gap", ["0.15"])[0])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if length != "none":
                self.send_header("Content-Length", length)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            for i, n in enumerate(sizes):
                if i:
                    time.sleep(gap)
                self.wfile.write(b"x" * n)
                self.wfile.flush()
            self.close_connection = True
        elif url.path == "/_/endless":
            length = q.get("length", ["none"])[0]
            self.send_response(200)
            if length != "none":
                self.send_header("Content-Length", length)
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"x" * 65536
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
        else:
            full = os.path.realpath(os.path.join(self.server.root, url.path.lstrip("/")))
            if not full.startswith(self.server.root + os.sep) or not os.path.isfile(full):
                self._send(404, b"not found")
                return
            with open(full, "rb") as f:
                data = f.read()
            self._send(200, data, {"Content-Type": "application/octet-stream"})


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--max-seconds", type=float, default=300)
    ap.add_argument("--plain", action="store_true")
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.root = os.path.realpath(a.root)
    srv.log_path = a.log
    srv.log_lock = threading.Lock()
    srv.max_seconds = a.max_seconds
    if not a.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Timer(a.max_seconds, lambda: os._exit(0)).start()
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
