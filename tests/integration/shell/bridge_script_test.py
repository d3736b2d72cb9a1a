#!/usr/bin/env python3
"""The main-window bridge script in a real web view: bridge_probe shows a loopback page
with the script and prints every shell command the page invokes. Runs on the display
that tests/support/with-desktop made.

  bridge_script_test.py <bridge_probe> <port of its web application origin>
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
PAYLOAD = "L1 'single' \"double\" \\ \\n\nline two \u2028 </script>"


class Streams:
    def __init__(self):
        self.lock = threading.Lock()
        self.queues = {}

    def attach(self, name):
        q = queue.Queue()
        with self.lock:
            self.queues[name] = q
        return q

    def send(self, name, event_type, data):
        with self.lock:
            q = self.queues[name]
        lines = data.split("\n")
        q.put(("event: %s\n" % event_type + "".join("data: %s\n" % l for l in lines) + "\n").encode())


STREAMS = Streams()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/events":
            name = parse_qs(url.query)["name"][0]
            q = STREAMS.attach(name)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(b": open\n\n")
                self.wfile.flush()
                while True:
                    self.wfile.write(q.get())
                    self.wfile.flush()
            except OSError:
                return
        files = {"/": "bridge_page.html", "/frame.html": "bridge_frame.html"}
        if url.path not in files:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(os.path.join(HERE, files[url.path]), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class Probe:
    def __init__(self, binary, url):
        self.proc = subprocess.Popen([binary, url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def next(self, predicate, what, timeout=30):
        """The first line, from those not yet taken, for which predicate holds."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (kind, ms, body) in enumerate(self.seen):
                if predicate(kind, body):
                    return self.seen.pop(i)[1:]
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; unclaimed lines: %r" % (what, self.seen))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            kind, ms, rest = line.split(" ", 2)
            if kind == "CALL":
                command, body = rest.split(" ", 1)
                self.seen.append(("CALL", int(ms), {"command": command, "body": json.loads(body)}))
            elif kind == "REPORT":
                self.seen.append(("REPORT", int(ms), json.loads(rest)))

    def drain(self, seconds):
        """Takes in what arrives within `seconds`."""
        try:
            self.next(lambda k, b: False, "nothing", timeout=seconds)
        except AssertionError:
            pass

    def report(self, doc, key, value=None, timeout=30):
        return self.next(lambda k, b: k == "REPORT" and b.get("doc") == doc and
                         (b.get(key) == value if value is not None else key in b),
                         "report %s=%s of document %d" % (key, value, doc), timeout)

    def call(self, command, timeout=30):
        return self.next(lambda k, b: k == "CALL" and b["command"] == command, "call " + command, timeout)

    def calls(self, command):
        return [b for k, _, b in self.seen if k == "CALL" and b["command"] == command]


def main():
    binary, port = sys.argv[1], int(sys.argv[2])  # the port of the probe's web application origin
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    probe = Probe(binary, "http://127.0.0.1:%d/" % server.server_address[1])
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)
            print("FAIL:", what)

    try:
        probe.report(1, "stage", "dcl", timeout=60)
        _, clicks = probe.report(1, "stage", "clicks")
        _, frame = probe.report(1, "frame")
        probe.report(1, "stage", "ready")

        # The minimise-to-bubble control: one call, from the click inside it; the page's own
        # handler and the link's navigation never happen; capture on window has run.
        probe.call("hide_main_show_floating")
        expect(clicks["own"] == ["near", "contains"], "only the near misses reach their handlers: %r" % clicks["own"])
        expect(clicks["hash"] == "", "the control's link was not followed: %r" % clicks["hash"])
        expect("inner" in clicks["windowCapture"], "capture listeners on window still see the click")
        expect(clicks["genuineSource"], "new EventSource gives a genuine event source")
        expect(frame["frame"] == {"nativeEventSource": True, "ownHandlerSawClick": True, "bridge": "undefined"},
               "a frame gets none of the hooks: %r" % frame)

        # Only "summon" events of sources built after the hooks are forwarded, unchanged.
        STREAMS.send("early-1", "summon", "E")
        STREAMS.send("docearly-1", "summon", "D")
        STREAMS.send("frame-1", "summon", "F")
        STREAMS.send("late1-1", "message", "M")
        STREAMS.send("late1-1", "other", "O")
        STREAMS.send("late1-1", "summon", PAYLOAD)
        STREAMS.send("late2-1", "summon", "")
        first = probe.call("trigger_summon")[1]["body"]
        second = probe.call("trigger_summon")[1]["body"]
        expect(sorted([first, second], key=json.dumps) == sorted([{"payload": PAYLOAD}, {"payload": ""}], key=json.dumps),
               "forwarded payloads: %r, %r" % (first, second))

        # A JSON summons is handed on as what the card shows of it: every record's name and
        # the first one's message, each as it was; a record that is not an object keeps no
        # field, a null stays (the page refuses it), one record stands for a list of it.
        compacted = [
            ('[{"studentName":"A","message":"m","classId":7},{"studentName":"B","message":"n"}]',
             [{"studentName": "A", "message": "m"}, {"studentName": "B"}]),
            ('{"studentName":"甲","message":"' + "\\u8bf7" * 50000 + '"}',
             [{"studentName": "甲", "message": "\u8bf7" * 50000}]),
            ('[{"studentName":null,"message":5},{"message":"x"},{"studentName":{"a":1}}]',
             [{"studentName": None, "message": 5}, {}, {"studentName": {"a": 1}}]),
            ('[5,"s",[1],{"studentName":"B"}]', [{}, {}, {}, {"studentName": "B"}]),
            ('[null,{"studentName":"B"}]', [None, {"studentName": "B"}]),
            ('[]', []),
        ]
        for text, _ in compacted:
            STREAMS.send("late1-1", "summon", text)
        for text, expected in compacted:
            body = probe.call("trigger_summon")[1]["body"]
            expect(json.loads(body["payload"]) == expected, "%.80r is handed on as %.200r" % (text, body))
        # Past what a call carries even so: said through its own command, with the refusal.
        STREAMS.send("late1-1", "summon", json.dumps([{"studentName": "x" * (1 << 20)}]))
        _, body = probe.call("summon_not_shown")
        expect(body["body"] == {"reason": "message refused: the message is larger than 1 MiB"},
               "the refusal is told: %.200r" % body)

        # 5000 ms after DOMContentLoaded: the update check; its rejection goes to the console.
        _, body = probe.call("check_for_updates")
        expect("payload" not in json.dumps(body), "the update check sends no arguments: %r" % body)
        _, console = probe.report(1, "console")
        expect(console["sinceDcl"] >= 4500, "the update check waits 5000 ms: %r" % console["sinceDcl"])
        expect(console["console"] == ["检查更新失败 (可能是本地开发环境未打签名包): ", "probe: no update client"],
               "the console line: %r" % console["console"])

        # A reload is a new document with fresh hooks and another check.
        probe.report(2, "stage", "dcl")
        probe.call("check_for_updates")
        _, console2 = probe.report(2, "console")
        expect(console2["sinceDcl"] >= 4500, "the reload's update check waits 5000 ms: %r" % console2["sinceDcl"])
        probe.call("hide_main_show_floating")
        probe.drain(1.0)
        expect(not probe.calls("trigger_summon"), "no further summons: %r" % probe.calls("trigger_summon"))
    except AssertionError as e:
        failures.append(str(e))
        print("FAIL:", e)
    finally:
        probe.proc.terminate()
        try:
            _, err = probe.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            probe.proc.kill()
            _, err = probe.proc.communicate()
        if failures:
            print("probe stderr:\n" + err[-3000:])
        server.shutdown()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
