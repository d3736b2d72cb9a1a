#!/usr/bin/env python3
"""A loopback stand-in of the school's remote web application and the maker's services.

Plain HTTP (the web application: its page, the summons event stream, the alert sound):
  GET  /            the page, with the minimise-to-bubble control; 503 instead to the
                    first --busy-pages requests, as a gateway answers while the server restarts;
                    no answer at all to the first --silent-pages requests (the connection is
                    held open until the stand-in stops)
  GET  /events      server-sent events; POST /emit sends one to every open stream
  POST /emit        body = the event's data; ?type=summon by default
  POST /summon-on-connect  body = a summons text that every event stream opened from now
                    on gets the moment it connects (an empty body stops that)
  GET  /clients     how many event streams are open
  POST /page-event  the page's own notes (what its handlers saw)
  GET  /alert.wav   the summons page's alert sound
  GET  /log         what was received, as JSON
  POST /hold-load   from now on the page's load event waits for /held, which answers only
                    after POST /release-load (or two minutes); the page opens its event
                    stream at DOMContentLoaded then, so summonses reach it while it loads
  GET|POST /slow?name=N&after=S&answer=A  a report the server takes S seconds to build: each
                    request is logged (its method and N) as it comes; then A: "page" (a page that
                    notes "slow shown N" and runs bridge_probe.js), "503" (the same page as a
                    gateway's 503) or "cut" (the connection closed, nothing answered)
With --foreign-port P, the same plain HTTP also on 127.0.0.1:P (0: any free port, named in
the ready line as foreign=P) and on 127.0.0.2 at the web port, as pages of other origins:
  GET|POST /foreign         a page that reports whether it has the page bridge and what
                    each shell command answers it, then goes back to ?back=
  GET  /redirect?to=U       a redirect to U;  GET /meta-refresh?to=U  a meta refresh to U
With --bridge-probe the page also runs bridge_probe.js (reports, and moves on events).
HTTPS with a throwaway CA made by openssl (the maker's web service and storage):
  POST /api/public/install/report      the install report
  GET  /wispenhollow/app/latest.json   the release manifest (--release-dir: its latest.json)
  GET  /releases/NAME                  a file of --release-dir (the packages)

Everything listens on loopback only. Prints one "ready" line when both servers listen.
"""
import argparse
import html
import io
import json
import os
import queue
import ssl
import struct
import subprocess
import sys
import threading
import wave
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))


class State:
    def __init__(self, manifest):
        self.lock = threading.Lock()
        self.streams = []  # one queue per open event stream
        self.log = {"reports": [], "alerts": 0, "page_events": [], "manifest_requests": 0, "manifests_answered": 0,
                    "emitted": [], "pages": 0, "busy": 0, "silent": 0, "not_found": [],
                    "package_requests": 0, "streams_opened": 0, "slow": []}
        self.manifest = manifest
        self.hold_load = False
        self.released = threading.Event()
        self.held_waiting = 0  # /held requests not answered yet
        self.on_connect = None  # the summons each new stream gets first
        self.acknowledge_on_connect = False  # and right after it, the page's own acknowledgement
        self.busy_pages = 0  # page requests still to be answered 503
        self.silent_pages = 0  # page requests still to be left unanswered

    def note(self, key, value=None):
        with self.lock:
            if value is None:
                self.log[key] += 1
            else:
                self.log[key].append(value)


def make_certificates(state_dir):
    """CA and a server certificate for 127.0.0.1 / localhost, made once per state dir."""
    ca, key, cert = (os.path.join(state_dir, n) for n in ("ca.pem", "server.key", "server.pem"))
    if all(os.path.exists(p) for p in (ca, key, cert)):
        return ca, key, cert
    os.makedirs(state_dir, exist_ok=True)
    ca_key = os.path.join(state_dir, "ca.key")
    csr = os.path.join(state_dir, "server.csr")
    ext = os.path.join(state_dir, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca + ".tmp",
        "-days", "30", "-subj", "/CN=Pebblekin stand-in test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca + ".tmp", "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "30", "-extfile", ext)
    os.replace(ca + ".tmp", ca)
    return ca, key, cert


def alert_sound():
    """A quarter second of quiet tone as a WAV file."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"".join(struct.pack("<h", 800 if (i // 10) % 2 else -800) for i in range(2000)))
    return buf.getvalue()


# What a held page adds: an image whose answer waits, and its event stream opened earlier
# than the page's own (after the shell's hook at DOMContentLoaded has been set up).
HELD_LOAD = (b'<img src="/held" alt="" width="1" height="1">'
             b"<script>addEventListener('DOMContentLoaded', function () { new EventSource('/events'); });</script>")


def sse_frame(event_type, data):
    lines = data.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    return ("event: %s\n" % event_type + "".join("data: %s\n" % l for l in lines) + "\n").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("standin: " + fmt % args + "\n")

    @property
    def state(self):
        return self.server.state

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, payload, content_type="application/json; charset=utf-8"):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload, ensure_ascii=False).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(payload)

    # ---- the web application (plain HTTP) ----
    def web_get(self, path, query):
        if path in ("/foreign", "/bridge-probe.js"):
            name = "foreign.html" if path == "/foreign" else "bridge_probe.js"
            with open(os.path.join(HERE, name), "rb") as f:
                kind = "text/html" if name.endswith(".html") else "text/javascript"
                return self.send(200, f.read(), kind + "; charset=utf-8")
        if path == "/redirect":
            self.send_response(302)
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if path == "/meta-refresh":
            to = html.escape(query["to"][0], quote=True)
            return self.send(200, ('<!doctype html><meta http-equiv="refresh" content="0; url=%s">' % to).encode(),
                             "text/html; charset=utf-8")
        if path == "/":
            with self.state.lock:
                silent = self.state.silent_pages > 0
                self.state.silent_pages -= silent
                busy = not silent and self.state.busy_pages > 0
                self.state.busy_pages -= busy
            if silent:
                self.state.note("silent")
                self.close_connection = True
                self.server.stopping.wait()
                return None
            if busy:
                self.state.note("busy")
                return self.send(503, b"<html><body>503 Service Temporarily Unavailable</body></html>",
                                 "text/html; charset=utf-8")
            self.state.note("pages")
            with open(os.path.join(HERE, "page.html"), "rb") as f:
                page = f.read()
            if self.state.hold_load:
                page = page.replace(b"</body>", HELD_LOAD + b"</body>")
            if self.server.bridge_probe:
                page = page.replace(b"</body>", b'<script src="/bridge-probe.js"></script></body>')
            return self.send(200, page, "text/html; charset=utf-8")
        if path == "/slow":
            return self.slow(query)
        if path == "/held":
            with self.state.lock:
                self.state.held_waiting += 1
            self.state.released.wait(120)
            with self.state.lock:
                self.state.held_waiting -= 1
            return self.send(200, b"", "image/gif")
        if path == "/events":
            return self.stream_events()
        if path == "/clients":
            with self.state.lock:
                return self.send(200, {"clients": len(self.state.streams)})
        if path == "/alert.wav":
            self.state.note("alerts")
            return self.send(200, alert_sound(), "audio/wav")
        if path == "/log":
            with self.state.lock:
                return self.send(200, dict(self.state.log, held_waiting=self.state.held_waiting))
        self.state.note("not_found", path)
        self.send(404, {"error": "not found"})

    def web_post(self, path, query):
        data = self.body()
        if path == "/emit":
            kind = query.get("type", ["summon"])[0]
            text = data.decode("utf-8")
            with self.state.lock:
                streams = list(self.state.streams)
                self.state.log["emitted"].append({"type": kind, "data": text})
            for q in streams:
                q.put(sse_frame(kind, text))
            return self.send(200, {"delivered": len(streams)})
        if path == "/summon-on-connect":
            self.state.on_connect = data.decode("utf-8") or None
            self.state.acknowledge_on_connect = query.get("acknowledge", ["0"])[0] == "1"
            return self.send(200, {})
        if path in ("/foreign", "/slow"):  # a form's post
            return self.web_get(path, query)
        if path == "/page-event":
            self.state.note("page_events", data.decode("utf-8", "replace"))
            return self.send(200, {})
        if path == "/hold-load":
            self.state.hold_load = True
            self.state.released.clear()
            return self.send(200, {})
        if path == "/release-load":
            self.state.hold_load = False
            self.state.released.set()
            return self.send(200, {})
        self.send(404, {"error": "not found"})

    def slow(self, query):
        name = query.get("name", [""])[0]
        self.state.note("slow", {"method": self.command, "name": name})
        self.server.stopping.wait(float(query.get("after", ["0"])[0]))
        answer = query.get("answer", ["page"])[0]
        if answer == "cut":
            self.close_connection = True
            return None
        page = ('<!doctype html><meta charset="utf-8"><title>slow</title><body style="background:#3c9">'
                "<script>navigator.sendBeacon('/page-event', 'slow shown ' + %s);</script>"
                '<script src="/bridge-probe.js"></script></body>' % json.dumps(name)).encode()
        return self.send(503 if answer == "503" else 200, page, "text/html; charset=utf-8")

    def stream_events(self):
        q = queue.Queue()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.close_connection = True
        with self.state.lock:
            self.state.streams.append(q)
            self.state.log["streams_opened"] += 1  # a stream of a killed page stays open until a write fails
            first = self.state.on_connect
            acknowledge = first is not None and self.state.acknowledge_on_connect
            if first is not None:
                self.state.log["emitted"].append({"type": "summon", "data": first})
        try:
            self.wfile.write(b": connected\n\n" + (sse_frame("summon", first) if first is not None else b"") +
                             (sse_frame("acknowledge", "") if acknowledge else b""))
            self.wfile.flush()
            while not self.server.stopping.is_set():
                try:
                    frame = q.get(timeout=15)
                except queue.Empty:
                    frame = b": keep-alive\n\n"
                self.wfile.write(frame)
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, OSError):
            pass
        finally:
            with self.state.lock:
                self.state.streams.remove(q)

    # ---- the maker's web service and storage (HTTPS) ----
    def tls_get(self, path):
        if path == "/wispenhollow/app/latest.json":
            self.state.note("manifest_requests")
            self.send(200, self.state.manifest)
            # Beside the count of requests: a check asked for and never answered shows here.
            return self.state.note("manifests_answered")
        if path.startswith("/releases/") and self.server.release_dir:
            name = path[len("/releases/"):]
            file = os.path.join(self.server.release_dir, name)
            if "/" not in name and not name.startswith(".") and os.path.isfile(file):
                self.state.note("package_requests")
                with open(file, "rb") as f:
                    return self.send(200, f.read(), "application/gzip")
        self.send(404, {"error": "not found"})

    def tls_post(self, path):
        data = self.body()
        if path == "/api/public/install/report":
            try:
                self.state.note("reports", json.loads(data))
            except ValueError:
                self.state.note("reports", {"unreadable": data.decode("utf-8", "replace")})
            return self.send(200, {"code": 0, "message": "ok"})
        self.send(404, {"error": "not found"})

    def do_GET(self):
        url = urlsplit(self.path)
        if self.server.tls:
            self.tls_get(url.path)
        else:
            self.web_get(url.path, parse_qs(url.query))

    def do_POST(self):
        url = urlsplit(self.path)
        if self.server.tls:
            self.tls_post(url.path)
        else:
            self.web_post(url.path, parse_qs(url.query))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls_context = None

    def finish_request(self, request, client_address):
        # The TLS handshake happens on the connection's own thread.
        if self.tls_context:
            request = self.tls_context.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def serve(port, state, stopping, verbose, tls_context=None, release_dir=None, host="127.0.0.1", bridge_probe=False):
    server = Server((host, port), Handler)
    server.bridge_probe = bridge_probe
    server.release_dir = release_dir
    server.state, server.stopping, server.verbose, server.tls = state, stopping, verbose, tls_context is not None
    server.tls_context = tls_context
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def long_notes(size, shape):
    piece = {
        "lines": "更新说明 stand-in release notes, one line of many, to fill the dialog.\n",
        "one-line": "更新说明 stand-in release notes without a line feed ",
    }[shape]
    return piece * (size // len(piece.encode()))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--web-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--state-dir", required=True, help="CA, certificate and key live here")
    p.add_argument("--manifest-version", default="1.0.42", help="version the release manifest offers")
    p.add_argument("--manifest-notes-bytes", type=int, default=0, help="release notes of about this size")
    p.add_argument("--manifest-notes-shape", choices=("lines", "one-line"), default="lines",
                   help="long notes as many short lines or as one line of words")
    p.add_argument("--release-dir", help="a release of scripts/make-release: its latest.json is the manifest")
    p.add_argument("--busy-pages", type=int, default=0, help="how many page requests are answered 503 first")
    p.add_argument("--silent-pages", type=int, default=0, help="how many page requests are never answered first")
    p.add_argument("--foreign-port", type=int, help="also serve pages of other origins (see above)")
    p.add_argument("--bridge-probe", action="store_true", help="the page runs bridge_probe.js")
    p.add_argument("--verbose", action="store_true")
    a = p.parse_args()

    ca, key, cert = make_certificates(a.state_dir)
    tls_port = a.tls_port
    manifest = {
        "version": a.manifest_version,
        "notes": long_notes(a.manifest_notes_bytes, a.manifest_notes_shape) if a.manifest_notes_bytes else "stand-in release",
        "pub_date": "2026-01-01T00:00:00Z",
        "platforms": {
            name: {"signature": "", "url": "https://127.0.0.1:%d/pebblekin-%s.tar.gz" % (tls_port, a.manifest_version)}
            for name in ("linux-x86_64-bundle", "linux-x86_64", "darwin-x86_64-app", "darwin-x86_64")
        },
    }
    if a.release_dir:
        with open(os.path.join(a.release_dir, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
    state = State(manifest)
    state.busy_pages = a.busy_pages
    state.silent_pages = a.silent_pages
    stopping = threading.Event()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    servers = [serve(a.web_port, state, stopping, a.verbose, bridge_probe=a.bridge_probe),
               serve(tls_port, state, stopping, a.verbose, ctx, a.release_dir)]
    foreign = ""
    if a.foreign_port is not None:
        servers += [serve(a.foreign_port, state, stopping, a.verbose),
                    serve(a.web_port, state, stopping, a.verbose, host="127.0.0.2")]
        foreign = " foreign=%d" % servers[2].server_address[1]
    print("standin ready web=http://127.0.0.1:%d tls=https://127.0.0.1:%d ca=%s%s" % (a.web_port, tls_port, ca, foreign),
          flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        stopping.set()
        for s in servers:
            s.shutdown()


if __name__ == "__main__":
    main()
