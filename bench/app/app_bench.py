#!/usr/bin/env python3
"""The whole application against the anchor (one GtkWindow + one WebKitWebView), on one
loopback page, on the display that tests/support/with-desktop made. Run it through the
generated wrapper: build/<preset>/bench/app/run-app-bench [--runs N] [--idle S] [--soak N]

Start-up rounds alternate the anchor and the application, each with fresh data, cache and
config directories, and measure for each run:
  load   exec -> the page's `load` event (the page fetches /loaded from its load handler)
  memory the memory of the whole process tree (UI, web and network processes), read from
         /proc/*/smaps_rollup 1.25 s after the load: PSS, and beside it USS (private clean
         + dirty) and anonymous memory. PSS splits each shared page among the processes that
         map it, and USS counts a library's page as private while no other process maps it,
         so both move with the other programs on the machine that use the same libraries
         (other WebKit processes coming and going); anonymous memory, what the processes
         allocated themselves, does not
  cpu    CPU time of the tree over the idle window, which starts --idle-after seconds after
         the load (8: after the page's own delayed work) and lasts --idle seconds
  csw    voluntary context switches of every thread of the tree over the same window
         (--threads lists, per program, the threads that switched most in the idle window and
         the CPU time of each process; web1, web2 are the web processes by start)
Then the early minimise (--early-minimise N, 0 skips it): the application alone, main
minimised the moment it is mapped; for each start the time from the minimise until the
bubble is mapped, how long it is then mapped but see-through (its input shape empty), and
exec -> the load of main's page in the same start.
Then the first shows (--first-shows N, 0 skips it): the application alone, each start left
until its process tree has gone quiet after the load (the CPU time and memory of the tree
then, the memory of the local pages' web process then, and how long from the load that took);
then main is minimised, and how long the bubble is mapped but see-through is measured, then
a summons is sent, and the same of the card, with the CPU time the tree used from the summons
until the card took the pointer.
--burn runs a busy loop on each CPU the bench may use for the whole run: under
`taskset -c A,B`, a loaded two-core machine.
Then the summons soak (--soak N, 0 skips it): the application alone, with the page holding
the summons event stream; N summonses in a row, each with new names, timed from the POST to
the first screen frame of the popup that differs from the one before (the card repainted
with the new names), and the memory of each web process after every 50 and at the end.
Each start waits for its own page's event stream by the stand-in's count of streams opened.
"""
import argparse
import hashlib
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from xscreen import ScreenGrabber, input_rectangles  # noqa: E402  (tests/support)

PAGE = """<!doctype html><html lang="zh"><head><meta charset="utf-8"><title>bench page</title>
<style>body{font-family:sans-serif;margin:0;background:#f4f6fb;color:#223}
header{height:56px;padding:12px 20px;box-sizing:border-box;background:#2d6cdf;color:#fff}
main{padding:20px;display:grid;grid-template-columns:1fr 1fr;gap:20px}
section{background:#fff;border-radius:8px;padding:16px;box-shadow:0 1px 3px #0002}</style></head>
<body><header><h1>校园 bench page</h1></header>
<main><section><h2>Section one</h2><p>Loaded from loopback.</p><input value="text"></section>
<section><h2>第二部分</h2><ul><li>one</li><li>two</li><li>three</li></ul></section></main>
<script>
addEventListener('load', () => {
  fetch('/loaded', {cache: 'no-store'});
  if (%s) new EventSource('/events');
});
</script></body></html>"""

marks = []  # monotonic times of /loaded requests
marks_cv = threading.Condition()
page_opens_stream = False


def start_servers(standin_dir, state_dir, web_port, tls_port):
    sys.path.insert(0, standin_dir)
    import standin  # noqa: E402  (tests/support/standin)

    class Handler(standin.Handler):
        def web_get(self, path, query):
            if path == "/":
                body = (PAGE % ("true" if page_opens_stream else "false")).encode()
                return self.send(200, body, "text/html; charset=utf-8")
            if path == "/loaded":
                with marks_cv:
                    marks.append(time.monotonic())
                    marks_cv.notify_all()
                return self.send(200, b"ok", "text/plain")
            return super().web_get(path, query)

    ca, key, cert = standin.make_certificates(state_dir)
    # An older release than any build: the update check finds nothing to offer.
    state = standin.State({"version": "0.0.1", "notes": "", "pub_date": "2026-01-01T00:00:00Z", "platforms": {}})
    stopping = threading.Event()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    for port, tls in ((web_port, None), (tls_port, ctx)):
        server = standin.Server(("127.0.0.1", port), Handler)
        server.state, server.stopping, server.verbose, server.tls = state, stopping, False, tls is not None
        server.tls_context = tls
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return state


# ---- the process tree ----

def children_map():
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(pid))
        except OSError:
            pass
    return children


def tree(root):
    children, out, stack = children_map(), [], [root]
    while stack:
        pid = stack.pop()
        out.append(pid)
        stack.extend(children.get(pid, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except OSError:
        return 0


MEMORY_FIELDS = {"Pss:": "pss", "Private_Clean:": "uss", "Private_Dirty:": "uss", "Anonymous:": "anon"}


def memory_kib(pid):
    """PSS, USS (private clean + dirty) and anonymous memory of one process in KiB, from its
    smaps_rollup; zeros for a process that has gone."""
    out = {"pss": 0, "uss": 0, "anon": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] in MEMORY_FIELDS:
                    out[MEMORY_FIELDS[parts[0]]] += int(parts[1])
    except OSError:
        pass
    return out


def memory_mib(pids):
    """The memory of memory_kib summed over the processes, in MiB, under names of a result row."""
    total = {"pss": 0, "uss": 0, "anon": 0}
    for pid in pids:
        for key, kib in memory_kib(pid).items():
            total[key] += kib
    return {key + "_mib": kib / 1024 for key, kib in total.items()}


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return "%s/%s" % (comm(pid), f.read().strip())
    except OSError:
        return "%s/?" % comm(pid)


def switches(pids):
    """Voluntary context switches per thread, keyed by (pid, tid)."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            out[(pid, tid)] = int(line.split()[1])
            except OSError:
                pass
    return out


# ---- one run ----

def fresh_env(work):
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
        env[name] = os.path.join(work, name.lower())
    env["HOME"] = os.path.join(work, "home")
    os.makedirs(env["HOME"])
    return env


def wait_mark(after, timeout):
    with marks_cv:
        ok = marks_cv.wait_for(lambda: any(m > after for m in marks), timeout)
        return next(m for m in marks if m > after) if ok else None


def stop(proc):
    try:
        os.killpg(proc.pid, 15)
        proc.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        os.killpg(proc.pid, 9)
        proc.wait()


def run_once(cmd, idle, idle_after):
    work = tempfile.mkdtemp(prefix="app-bench-")
    env = fresh_env(work)
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        loaded = wait_mark(t0, 60)
        if loaded is None:
            raise RuntimeError("%s: no load within 60 s" % cmd[0])
        time.sleep(max(0.0, loaded + 1.25 - time.monotonic()))
        pids = tree(proc.pid)
        result = {"load_ms": (loaded - t0) * 1000, **memory_mib(pids), "procs": len(pids)}
        if idle > 0:
            time.sleep(max(0.0, loaded + idle_after - time.monotonic()))
            pids = tree(proc.pid)
            # Web processes by start: web1 is the first window's.
            role = {p: "web%d" % (i + 1) for i, p in enumerate(web_processes(proc.pid))}
            cpu0, sw0, w0 = {p: cpu_ticks([p]) for p in pids}, switches(pids), time.monotonic()
            time.sleep(idle)
            pids = tree(proc.pid)
            cpu1, sw1, w1 = {p: cpu_ticks([p]) for p in pids}, switches(pids), time.monotonic()
            hz = os.sysconf("SC_CLK_TCK")
            result["cpu_ms"] = (sum(cpu1.values()) - sum(cpu0.values())) * 1000 / hz
            result["cpu_ms_by_process"] = {role.get(p, comm(p)): (t - cpu0.get(p, 0)) * 1000 / hz
                                           for p, t in cpu1.items()}
            delta = {k: max(0, v - sw0.get(k, 0)) for k, v in sw1.items()}
            result["csw_per_s"] = sum(delta.values()) / (w1 - w0)
            by_thread = {}
            for (pid, tid), n in delta.items():
                name = thread_name(pid, tid)
                if pid in role:
                    name = role[pid] + name[name.index("/"):]
                by_thread[name] = by_thread.get(name, 0) + n
            result["threads"] = by_thread
        return result
    finally:
        stop(proc)
        shutil.rmtree(work, ignore_errors=True)


def spread(values):
    return "%8.1f  [%7.1f .. %7.1f]" % (statistics.median(values), min(values), max(values))


def startup_rounds(args):
    url = "http://127.0.0.1:%d/" % args.web_port
    programs = {"anchor": [args.anchor, url], "app": [args.app]}
    results = {name: [] for name in programs}
    for i in range(args.runs):
        for name, cmd in programs.items():
            r = run_once(cmd, args.idle, args.idle_after)
            threads = r.pop("threads", {})
            by_process = r.pop("cpu_ms_by_process", {})
            results[name].append(r)
            print("run %d %-6s %s" % (i + 1, name, json.dumps({k: round(v, 2) for k, v in r.items()})), flush=True)
            if args.threads:
                top = sorted(threads.items(), key=lambda kv: -kv[1])[:args.threads]
                print("      switches in the idle window: " + ", ".join("%s %d" % kv for kv in top if kv[1]), flush=True)
                print("      CPU ms in the idle window: " + ", ".join("%s %.0f" % kv for kv in sorted(by_process.items())),
                      flush=True)
    print("\nmeasure            program   median    [min .. max]      ratio app/anchor (medians)")
    keys = [("load_ms", "exec->load ms"), ("pss_mib", "PSS MiB"), ("uss_mib", "USS MiB"), ("anon_mib", "anon MiB"),
            ("procs", "processes")]
    if args.idle > 0:
        keys += [("cpu_ms", "idle CPU ms/%ds" % args.idle), ("csw_per_s", "idle csw/s")]
    for key, label in keys:
        a = [r[key] for r in results["anchor"]]
        b = [r[key] for r in results["app"]]
        ratio = statistics.median(b) / statistics.median(a) if statistics.median(a) else float("nan")
        print("%-18s anchor %s" % (label, spread(a)))
        print("%-18s app    %s   %.2f x" % ("", spread(b), ratio))


# ---- the summons soak ----

class Screen:
    """Digests of screen rectangles, to see when the card's pixels change."""

    def __init__(self):
        self.grabber = ScreenGrabber()

    def digest(self, rect):
        raw = self.grabber.grab(*rect)
        return hashlib.blake2b(raw[4], digest_size=16).digest() if raw else None


def window_rect(title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                       capture_output=True, text=True)
    ids = r.stdout.split()
    if not ids:
        return None
    g = subprocess.run(["xwininfo", "-id", ids[0]], capture_output=True, text=True).stdout
    val = {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in g.splitlines() if ":" in l)}
    return (int(val["Absolute upper-left X"]), int(val["Absolute upper-left Y"]),
            int(val["Width"]), int(val["Height"]))


def until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = predicate()
        if v:
            return v
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for " + what)


def visible_window(title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title], capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def start_fresh(args, prefix):
    """The application alone, with data, cache and config directories of its own: (their
    folder, the start's time, the process)."""
    work = tempfile.mkdtemp(prefix=prefix)
    t0 = time.monotonic()
    proc = subprocess.Popen([args.app], env=fresh_env(work), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    return work, t0, proc


def print_rows(title, rows):
    print("\nmeasure (%s)%smedian    [min .. max]" % (title, " " * max(1, 17 - len(title))))
    for key in rows[0]:
        print("%-22s %s" % (key, spread([r[key] for r in rows])))


def early_minimise_rounds(args):
    rows = []
    for i in range(args.early_minimise):
        work, t0, proc = start_fresh(args, "app-bench-minimise-")
        try:
            main = until(lambda: visible_window("Pebblekin"), 120, "main to be mapped")
            subprocess.run(["xdotool", "windowminimize", main], check=True)
            minimised = time.monotonic()
            bubble = until(lambda: visible_window("悬浮窗"), 60, "the bubble to be mapped")
            mapped = time.monotonic()
            until(lambda: input_rectangles(int(bubble, 0)) > 0, 60, "the bubble to be revealed")
            revealed = time.monotonic()
            loaded = wait_mark(t0, 120)
            row = {"to_mapped_ms": (mapped - minimised) * 1000, "see_through_ms": (revealed - mapped) * 1000,
                   "to_in_sight_ms": (revealed - minimised) * 1000,
                   "load_ms": (loaded - t0) * 1000 if loaded else float("nan")}
            rows.append(row)
            print("minimise %d %s" % (i + 1, json.dumps({k: round(v, 1) for k, v in row.items()})), flush=True)
        finally:
            stop(proc)
            shutil.rmtree(work, ignore_errors=True)
    print_rows("early minimise", rows)


def until_quiet(root, timeout):
    """Until the process tree has used at most two ticks of CPU over a second: what start-up
    gave it to do is done."""
    looks = []

    def quiet():
        looks.append(cpu_ticks(tree(root)))
        del looks[:-6]
        return len(looks) == 6 and looks[-1] - looks[0] <= 2
    deadline = time.monotonic() + timeout
    while not quiet():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for the application to go quiet")
        time.sleep(0.2)


def see_through_ms(title, timeout):
    """From the moment the window is mapped until it takes the pointer (its input shape is no
    longer empty)."""
    wid = until(lambda: visible_window(title), timeout, title + " to be mapped")
    mapped = time.monotonic()
    until(lambda: input_rectangles(int(wid, 0)) > 0, timeout, title + " to be revealed")
    return (time.monotonic() - mapped) * 1000


def streams_opened(base):
    return json.load(urllib.request.urlopen(base + "/log", timeout=5))["streams_opened"]


def wait_new_stream(base, opened, timeout):
    """Until an event stream has been opened since the stand-in had counted `opened`: the page
    of this start has its stream. The count of open streams would not tell: a stream of an
    earlier start's page stays open there until a write to it fails."""
    until(lambda: streams_opened(base) > opened, timeout, "the page's event stream")


def local_web_process(root):
    """The web process of the local pages (the bubble's and the card's, which share one): the
    second by start, main's page being loaded first."""
    webs = web_processes(root)
    if len(webs) != 2:
        raise RuntimeError("two web processes expected, main's and the local pages': %r" % webs)
    return webs[1]


def first_show_rounds(args):
    global page_opens_stream
    page_opens_stream = True
    base = "http://127.0.0.1:%d" % args.web_port
    hz = os.sysconf("SC_CLK_TCK")
    rows = []
    for i in range(args.first_shows):
        opened = streams_opened(base)
        work, t0, proc = start_fresh(args, "app-bench-first-")
        try:
            loaded = wait_mark(t0, 120)
            if loaded is None:
                raise RuntimeError("no load")
            wait_new_stream(base, opened, 60)
            until_quiet(proc.pid, 120)
            quiet = time.monotonic()
            pids = tree(proc.pid)
            start_cpu = cpu_ticks(pids) / hz
            quiet_memory = {k.replace("_mib", "_quiet_mib"): v for k, v in memory_mib(pids).items()}
            local_memory = {"local_web_" + k: v for k, v in memory_mib([local_web_process(proc.pid)]).items()}
            main = until(lambda: visible_window("Pebblekin"), 30, "main to be mapped")
            subprocess.run(["xdotool", "windowminimize", main], check=True)
            bubble = see_through_ms("悬浮窗", 60)
            until_quiet(proc.pid, 120)
            before = cpu_ticks(tree(proc.pid))
            emit(base, ["首次"])
            card = see_through_ms("传唤弹框", 60)
            card_cpu = (cpu_ticks(tree(proc.pid)) - before) * 1000 / hz
            row = {"bubble_see_through_ms": bubble, "card_see_through_ms": card, "card_cpu_ms": card_cpu,
                   "load_ms": (loaded - t0) * 1000, "load_to_quiet_s": quiet - loaded, "cpu_to_quiet_s": start_cpu,
                   **quiet_memory, **local_memory}
            rows.append(row)
            print("first shows %d %s" % (i + 1, json.dumps({k: round(v, 1) for k, v in row.items()})), flush=True)
        finally:
            stop(proc)
            shutil.rmtree(work, ignore_errors=True)
    page_opens_stream = False
    print_rows("first shows", rows)


def emit(base, names):
    body = json.dumps([{"studentName": n, "message": "请到办公室"} for n in names]).encode()
    urllib.request.urlopen(urllib.request.Request(base + "/emit", data=body, method="POST"), timeout=10).read()


def web_processes(root):
    # Ordered by start: the main window's web process starts first.
    pids = [p for p in tree(root) if comm(p).startswith("WebKitWebProces")]
    return sorted(pids, key=start_time)


def soak(args):
    global page_opens_stream
    page_opens_stream = True
    base = "http://127.0.0.1:%d" % args.web_port
    opened = streams_opened(base)
    work, t0, proc = start_fresh(args, "app-bench-soak-")
    screen = Screen()
    try:
        if wait_mark(t0, 60) is None:
            raise RuntimeError("no load")
        wait_new_stream(base, opened, 30)
        emit(base, ["预热"])
        rect = until(lambda: window_rect("传唤弹框"), 30, "the summons popup")
        time.sleep(1.0)
        webs = web_processes(proc.pid)
        print("\nsummons soak: %d summonses; web processes %s, by start" % (args.soak, webs))
        cell = "%-8s %6s %6s %6s"
        print("after   " + "  ".join(cell % ("web%d MiB" % (i + 1), "PSS", "USS", "anon") for i in range(len(webs))))

        def memory_line(count):
            print("%5d   %s" % (count, "  ".join(cell % ("", *("%.1f" % v for v in memory_mib([p]).values()))
                                                 for p in webs)), flush=True)
        memory_line(0)
        latencies = []
        before = screen.digest(rect)
        for i in range(1, args.soak + 1):
            names = ["学生%04d" % i, "同学%04d" % (i * 7 % 10000)]
            sent = time.monotonic()
            emit(base, names)
            deadline = sent + 5
            while True:
                now = time.monotonic()
                d = screen.digest(rect)
                if d != before:
                    latencies.append((now - sent) * 1000)
                    break
                if now > deadline:
                    latencies.append(float("inf"))
                    break
            # Let the frame settle, so the next summons starts from the card it shows.
            time.sleep(0.05)
            before = screen.digest(rect)
            if i % 50 == 0 or i == args.soak:
                memory_line(i)
        finite = [v for v in latencies if v != float("inf")]
        if not finite:
            raise RuntimeError("no summons repainted the card within 5 s")
        print("POST -> card repainted: median %.1f ms, max %.1f ms, min %.1f ms; %d of %d not seen within 5 s"
              % (statistics.median(finite), max(finite), min(finite), len(latencies) - len(finite), len(latencies)))
    finally:
        stop(proc)
        shutil.rmtree(work, ignore_errors=True)
        page_opens_stream = False


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--app", required=True)
    p.add_argument("--anchor", required=True)
    p.add_argument("--standin", required=True, help="directory of standin.py")
    p.add_argument("--state", required=True)
    p.add_argument("--web-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--runs", type=int, default=7, help="start-up runs of each program")
    p.add_argument("--idle", type=float, default=60, help="idle window in seconds (0 skips it)")
    p.add_argument("--idle-after", type=float, default=8, help="seconds from the load to the idle window")
    p.add_argument("--early-minimise", type=int, default=10, help="starts minimised at once (0 skips them)")
    p.add_argument("--first-shows", type=int, default=10, help="starts with first shows once quiet (0 skips them)")
    p.add_argument("--soak", type=int, default=300, help="summonses in the soak (0 skips it)")
    p.add_argument("--threads", type=int, default=0, help="list this many busiest threads of each idle window")
    p.add_argument("--burn", action="store_true", help="a busy loop on each CPU the bench may use")
    a = p.parse_args()
    burners = [subprocess.Popen(["sh", "-c", "while :; do :; done"], preexec_fn=lambda c=c: os.sched_setaffinity(0, {c}))
               for c in sorted(os.sched_getaffinity(0))] if a.burn else []
    try:
        rounds(a)
    finally:
        for b in burners:
            b.kill()
            b.wait()


def rounds(a):
    start_servers(a.standin, a.state, a.web_port, a.tls_port)
    print("load average at start: %s" % open("/proc/loadavg").read().strip(), flush=True)
    if a.runs > 0:
        startup_rounds(a)
    if a.early_minimise > 0:
        early_minimise_rounds(a)
    if a.first_shows > 0:
        first_show_rounds(a)
    if a.soak > 0:
        soak(a)
    print("load average at end: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
