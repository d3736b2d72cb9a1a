#!/usr/bin/env python3
"""Start-up and memory of a framework window vs WebKitGTK's MiniBrowser, side by side.

Run under a display:  tests/support/with-desktop --wm -- python3 bench/desktop/run_bench.py \
                        build/default/bench/desktop/desktop_bench [rounds]
Both load the same page from a loopback HTTP server; the page's load handler sends a
beacon back, which marks "first page loaded". Peak memory is the largest sum of RSS over
the process and all its descendants (web, network processes), sampled every 10 ms from
the start until one second after the beacon. Rounds alternate the two programs, each with
fresh data and cache directories. Also prints the bridge round trip.
"""
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
PAGE = b"""<!doctype html><html><head><meta charset="UTF-8"><title>bench</title></head>
<body><h1>bench page</h1><p>Loaded from loopback.</p>
<script>addEventListener('load', () => fetch('/loaded' + location.search));</script></body></html>"""

beacons = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/loaded'):
            beacons[self.path.split('run=')[-1]] = time.monotonic()
            body = b'ok'
        else:
            body = PAGE
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def tree_rss_kib(root):
    children = {}
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open(f'/proc/{pid}/stat') as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(pid))
        except OSError:
            pass
    total, stack = 0, [root]
    while stack:
        pid = stack.pop()
        stack.extend(children.get(pid, []))
        try:
            with open(f'/proc/{pid}/status') as f:
                for line in f:
                    if line.startswith('VmRSS:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(cmd, run_id):
    data = tempfile.mkdtemp()
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(data, 'data'), XDG_CACHE_HOME=os.path.join(data, 'cache'),
               XDG_CONFIG_HOME=os.path.join(data, 'config'))
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    peak, loaded_at = 0, None
    while time.monotonic() - t0 < 60:
        peak = max(peak, tree_rss_kib(proc.pid))
        if loaded_at is None and run_id in beacons:
            loaded_at = beacons[run_id]
        if loaded_at is not None and time.monotonic() - loaded_at > 1.0:
            break
        time.sleep(0.01)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    shutil.rmtree(data, ignore_errors=True)
    if loaded_at is None:
        sys.exit(f'no load beacon from {cmd[0]}')
    return (loaded_at - t0) * 1000, peak / 1024


def main():
    bench = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if not os.path.exists(MINIBROWSER):
        sys.exit('MiniBrowser is not installed')
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f'http://127.0.0.1:{server.server_port}/page'
    results = {'framework': [], 'MiniBrowser': []}
    for r in range(rounds):
        for name in ('framework', 'MiniBrowser') if r % 2 == 0 else ('MiniBrowser', 'framework'):
            run_id = f'{name}-{r}'
            url = f'{base}?run={run_id}'
            cmd = [bench, 'startup', url] if name == 'framework' else [MINIBROWSER, url]
            results[name].append(measure(cmd, run_id))
    med = {n: (statistics.median(t for t, _ in v), statistics.median(m for _, m in v)) for n, v in results.items()}
    for n, (t, m) in med.items():
        print(f'{n:12s} start-up to page loaded: median {t:7.1f} ms   peak RSS (all processes): median {m:7.1f} MiB')
    print(f'ratio framework/MiniBrowser: start-up {med["framework"][0] / med["MiniBrowser"][0]:.2f}, '
          f'peak RSS {med["framework"][1] / med["MiniBrowser"][1]:.2f}')
    out = subprocess.run([bench, 'bridge', '5000'], capture_output=True, text=True, timeout=120).stdout.strip()
    print(out)


if __name__ == '__main__':
    main()
