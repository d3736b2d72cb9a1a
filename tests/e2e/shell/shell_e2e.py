#!/usr/bin/env python3
"""End-to-end cases of the desktop shell: the real application against the loopback
stand-in of the web application, on the display that tests/support/with-desktop made
(openbox as window manager, trayer as tray host). One case per run:

  shell_e2e.py CASE --app BIN --standin standin.py --state DIR --web-port P --tls-port Q
"""
import argparse
import fcntl
import glob
import io
import json
import resource
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from xscreen import ScreenGrabber  # noqa: E402  (tests/support)

MAIN_TITLE, FLOATING_TITLE, SUMMON_TITLE = "Pebblekin", "悬浮窗", "传唤弹框"
SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080  # tests/support/with-desktop's default screen


class Failure(Exception):
    pass


STARTED = []  # what this run started, stopped again at its end


def check(condition, what):
    if not condition:
        raise Failure(what)


def run(*args, check_rc=True, env=None):
    env = dict(os.environ if env is None else env, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    r = subprocess.run(args, capture_output=True, text=True, env=env)
    if check_rc and r.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr.strip()))
    return r.stdout


def wait_for(predicate, what, timeout=20.0, interval=0.1):
    started = time.monotonic()
    deadline = started + timeout
    while True:
        value = predicate()
        if value:
            # Shown when a run is stopped from outside: where a loaded machine spent its time.
            if time.monotonic() - started > 2:
                print("waited %.1f s for %s" % (time.monotonic() - started, what), flush=True)
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


# ---- the stand-in ----

class Standin:
    def __init__(self, args, extra=()):
        self.base = "http://127.0.0.1:%d" % args.web_port
        self.out = open(os.path.join(args.work, "standin.out"), "w+")
        self.proc = subprocess.Popen(
            [sys.executable, args.standin, "--web-port", str(args.web_port), "--tls-port", str(args.tls_port),
             "--state-dir", args.state, *extra], stdout=self.out, stderr=subprocess.STDOUT)
        STARTED.append(self)
        wait_for(lambda: self.ready(), "the stand-in to listen", timeout=60)

    def ready(self):
        check(self.proc.poll() is None, "the stand-in ended: " + self.output())
        return self.output().startswith("standin ready")

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as r:
            return json.loads(r.read())

    def emit(self, data, kind="summon"):
        req = urllib.request.Request(self.base + "/emit?type=" + kind, data=data.encode(), method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())["delivered"]

    def log(self):
        return self.get("/log")

    def post(self, path):
        req = urllib.request.Request(self.base + path, data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


# ---- the application and its X windows ----

class Window:
    def __init__(self, wid):
        self.wid = wid

    def info(self):
        out = run("xwininfo", "-id", self.wid, check_rc=False)
        field = lambda name: re.search(r"%s:\s+(-?\w+)" % name, out)
        if not field("Map State"):
            return None
        return {
            "x": int(field("Absolute upper-left X").group(1)),
            "y": int(field("Absolute upper-left Y").group(1)),
            "width": int(field("Width").group(1)),
            "height": int(field("Height").group(1)),
            "viewable": field("Map State").group(1) == "IsViewable",
        }

    def viewable(self):
        info = self.info()
        return bool(info and info["viewable"])

    def net_wm_state(self):
        return run("xprop", "-id", self.wid, "_NET_WM_STATE", check_rc=False)

    def centre(self):
        i = self.info()
        return i["x"] + i["width"] // 2, i["y"] + i["height"] // 2


def title_of(wid):
    out = run("xprop", "-id", wid, "_NET_WM_NAME", check_rc=False)
    m = re.search(r'= "(.*)"', out)
    return m.group(1) if m else None


def active_window_id():
    out = run("xprop", "-root", "_NET_ACTIVE_WINDOW", check_rc=False)
    m = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else None


class App:
    def __init__(self, args, env_extra=None, binary=None, env=None, cores=None, user=None):
        """`cores`: the CPUs the application and every process it starts are held to;
        `user`: the account (a pwd entry) it runs as, its data folder that user's."""
        self.data = tempfile.mkdtemp(dir=args.work, prefix="data-")
        env = dict(os.environ if env is None else env)
        env.update({"XDG_DATA_HOME": self.data, "NO_AT_BRIDGE": "1"})
        env.update(env_extra or {})
        self.stdout_path = os.path.join(args.work, "app.stdout")
        self.stderr_path = os.path.join(args.work, "app.stderr")
        if user:
            os.chown(self.data, user.pw_uid, user.pw_gid)

        def started():
            if cores:
                os.sched_setaffinity(0, cores)
            if user:
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
        self.proc = subprocess.Popen([binary or args.app], env=env, stdout=open(self.stdout_path, "w"),
                                     stderr=open(self.stderr_path, "w"),
                                     preexec_fn=started if cores or user else None)
        STARTED.append(self)

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def window(self, title):
        check(self.alive(), "the application ended (%s): %s" % (self.proc.returncode, self.stderr()[-2000:]))
        out = run("xdotool", "search", "--pid", str(self.proc.pid), check_rc=False)
        for wid in out.split():
            if title_of(wid) == title:
                return Window(wid)
        return None

    def wait_viewable(self, title, timeout=30):
        return wait_for(lambda: (w := self.window(title)) and w.viewable() and w, title + " to be shown", timeout)

    def wait_hidden(self, title, timeout=10):
        wait_for(lambda: not ((w := self.window(title)) and w.viewable()), title + " to be hidden", timeout)

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the application did not end")

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def launch_again(app, binary, status=0):
    """Starts the application once more in the running one's session, as a second click on
    its menu entry does: it hands over to the running one and ends at once, with `status`.
    Answers what it wrote to standard error."""
    env = dict(os.environ, XDG_DATA_HOME=app.data, NO_AT_BRIDGE="1")
    second = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _, err = second.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        second.kill()
        second.communicate()
        raise Failure("the second launch did not end: it runs as a second copy, or waits")
    check(second.returncode == status, "the second launch ends with %d, not %d: %s" % (status, second.returncode,
                                                                                      err[-1000:]))
    return err


def pointer():
    m = re.search(r"x:(-?\d+) y:(-?\d+)", run("xdotool", "getmouselocation"))
    return m and (int(m.group(1)), int(m.group(2)))


def click(x, y, button=1):
    # No --sync: it would wait for a move that never comes when the pointer is already there.
    run("xdotool", "mousemove", str(x), str(y))
    wait_for(lambda: pointer() == (x, y), "the pointer to reach %d,%d" % (x, y), timeout=10, interval=0.02)
    run("xdotool", "click", str(button))


def grab(grabber, rect):
    raw = grabber.grab(rect["x"], rect["y"], rect["width"], rect["height"])
    check(raw, "a grab of %r" % rect)
    return raw


def painted_and_still(grabber, rect, what, timeout=20):
    """Waits until the rectangle shows more than one colour and two grabs in a row are alike."""
    last = [None]

    def still():
        now = grab(grabber, rect)
        same, last[0] = now == last[0], now
        return same and len(set(now[4][i:i + 4] for i in range(0, len(now[4]), 4 * 7))) > 1
    wait_for(still, what, timeout=timeout, interval=0.1)


def popup_menu(app):
    """The application's open popup menu: a mapped window of menu type."""
    for wid in run("xdotool", "search", "--pid", str(app.proc.pid), check_rc=False).split():
        kind = run("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE", check_rc=False)
        if "_MENU" in kind and (info := Window(wid).info()) and info["viewable"]:
            return Window(wid)
    return None


def opened_menu(app):
    """The rectangle of the menu a click opened, once it is drawn."""
    menu = wait_for(lambda: popup_menu(app), "the menu to open", timeout=20)
    rect = menu.info()
    painted_and_still(ScreenGrabber(), rect, "the menu to be drawn")
    return rect


def choose_in_menu(rect, keys):
    """Presses the keys in the open menu, each once the menu has shown that it took the
    one before (its highlight moved)."""
    grabber = ScreenGrabber()
    for key in keys[:-1]:
        before = grab(grabber, rect)
        run("xdotool", "key", key)
        wait_for(lambda: grab(grabber, rect) != before, "the menu to move its highlight on %s" % key,
                 timeout=10, interval=0.05)
    run("xdotool", "key", keys[-1])


def screenshot(args, name, crop=None):
    path = os.path.join(args.shots, name + ".png")
    cmd = ["import", "-window", "root"]
    if crop:
        cmd += ["-crop", "%dx%d+%d+%d" % (crop["width"], crop["height"], crop["x"], crop["y"])]
    run(*cmd, path)
    return path


def read_ppm(path):
    """Width, height and RGB rows of an image, through ImageMagick's plain PPM output."""
    data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
    parts = data.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    pixels = parts[4][:width * height * 3]
    return width, height, pixels


def ocr(path, lang="eng", scale=300):
    big = path[:-4] + "-ocr.png"
    run("convert", path, "-colorspace", "Gray", "-resize", "%d%%" % scale, "-threshold", "60%", big)
    # One thread: its worker threads spin while they wait, and on a loaded machine one
    # reading then takes minutes instead of a second.
    return run("tesseract", big, "stdout", "-l", lang, check_rc=False, env=dict(os.environ, OMP_THREAD_LIMIT="1"))


def chinese_text(path, scale=300):
    """What OCR reads of Chinese text in the image, blanks removed. Boxes drawn for missing
    glyphs read as nothing of the kind."""
    return "".join(ocr(path, "chi_sim", scale).split())


def window_manager_running():
    return "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check_rc=False)


def start(args, standin_args=()):
    # On a busy machine the window manager may still be starting.
    wait_for(window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args, standin_args)
    app = App(args)
    main = app.wait_viewable(MAIN_TITLE, timeout=60)
    wait_for(lambda: "=" in run("xprop", "-id", main.wid, "_NET_FRAME_EXTENTS", check_rc=False),
             "the window manager to frame main", timeout=30)
    main_page_ready(standin, main)
    return standin, app, main


def main_page_ready(standin, main):
    """Waits until main's page has loaded and run its script, and main's layout has settled:
    what a user clicks on is there."""
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the page's event stream to open", timeout=30)
    # Let the first layout settle: a late first resize of main would hide a bubble shown
    # meanwhile, as a resize of main that is not minimised does.
    last = [None, time.monotonic()]

    def settled():
        now = main.info()
        if now != last[0]:
            last[:] = [now, time.monotonic()]
        return time.monotonic() - last[1] >= 1.0

    wait_for(settled, "main's first layout to settle", timeout=20)


# ---- cases ----

def case_startup(args):
    """Three windows, only main shown; the install report and the update check run."""
    standin, app, main = start(args)
    info = main.info()
    # The content is 1280 x 800; on this platform the menu bar stands above it in the window.
    check(info["width"] == 1280 and 800 <= info["height"] <= 860, "main's content is 1280x800, got %r" % info)
    for title in (FLOATING_TITLE, SUMMON_TITLE):
        w = app.window(title)
        check(not (w and w.viewable()), title + " is hidden at start-up")
    report = wait_for(lambda: standin.log()["reports"], "the install report", timeout=30)[0]
    check(set(report) >= {"machineId", "osType", "osVersion", "arch", "appVersion"}, "report fields: %r" % report)
    check(report["appVersion"] == "1.0.42", "report version: %r" % report)
    # 5000 ms after the page's DOMContentLoaded the bridge script asks for an update check.
    outcome = update_check_outcome(app, timeout=100)
    check(outcome == "当前已是最新版本", "the update check found nothing newer: %r" % outcome)
    check(standin.log()["manifest_requests"] >= 1, "the release manifest was read")
    screenshot(args, "startup")
    app.stop()
    standin.stop()


def find_dark_button(path):
    """Centre of the widest band of the summons card's dark button (#1f2937), image-relative."""
    best = dark_button(path)
    check(best is not None, "the summons card's button is visible in " + path)
    return best


def dark_rows(path):
    """The rows of the image that are mostly the card's button colour, with their button pixels."""
    width, height, px = read_ppm(path)
    rows = {}
    for y in range(height):
        row = px[y * width * 3:(y + 1) * width * 3]
        xs = [x for x in range(width) if abs(row[3 * x] - 0x1f) < 12 and abs(row[3 * x + 1] - 0x29) < 12
              and abs(row[3 * x + 2] - 0x37) < 12]
        if len(xs) > width // 2:
            rows[y] = xs
    return rows


def dark_button(path):
    rows = dark_rows(path)
    if not rows:
        return None
    y = max(rows, key=lambda y: (len(rows[y]), y))
    return sum(rows[y]) // len(rows[y]), y


def button_text(path):
    """What OCR reads of the Chinese label on the card's button: the button's band cut out
    and turned dark on light."""
    rows = dark_rows(path)
    check(rows, "the summons card's button is visible in " + path)
    top = bottom = dark_button(path)[1]
    while top - 1 in rows:
        top -= 1
    while bottom + 1 in rows:
        bottom += 1
    left, right = min(rows[top] + rows[bottom]), max(rows[top] + rows[bottom])
    band = path[:-4] + "-button.png"
    run("convert", path, "+repage", "-crop", "%dx%d+%d+%d" % (right - left + 1, bottom - top + 1, left, top), "+repage",
        "-negate", band)
    # Enlarged, the bold 令 reads as 今 or 仿.
    return chinese_text(band, scale=100)


def send_summons(standin, records, alerts_before=0):
    """Sends the summons once, as the server does, once main's page has its event stream
    open; the summons page then plays its alert sound. A summons lost on the way fails."""
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the page's event stream to open", timeout=30)
    check(standin.emit(json.dumps(records)) >= 1, "the summons reached an open stream")
    wait_for(lambda: standin.log()["alerts"] > alerts_before, "the summons page to play its alert sound", timeout=60)


def card_settled(args, summon, name):
    """A screenshot of the card once it is drawn and its entrance animation has ended (two
    grabs alike, the button on both)."""
    last = [None]

    def still():
        path = screenshot(args, name, summon.info())
        now = read_ppm(path)
        same, last[0] = now == last[0], now
        return same and dark_button(path) and path

    return wait_for(still, "the card to stand still", timeout=20, interval=0.2)


def click_card_button(args, summon):
    bx, by = find_dark_button(card_settled(args, summon, "summon-button"))
    info = summon.info()
    click(info["x"] + bx, info["y"] + by)


def summons_card(args, standin, app, shot):
    """Sends a summons of two pupils; once its sound has played, reads the card: both names
    and only the first message."""
    records = [{"studentName": "Alice Zhang", "message": "Please come to room 101"},
               {"studentName": "Bo Li", "message": "ignored: only the first message shows"}]
    send_summons(standin, records)
    summon = app.wait_viewable(SUMMON_TITLE)
    card = card_settled(args, summon, shot)
    text = " ".join(ocr(card).lower().split())
    for expected in ("alice zhang", "bo li", "please come to room 101"):
        check(expected in text, "%r is on the card; OCR read %r" % (expected, text))
    check("ignored" not in text, "only the first record's message shows")
    return summon, card


def case_summon(args):
    """A summons event from the page pops the card up on top, named, its Chinese texts
    drawn in a font that has them; the button hides it."""
    standin, app, main = start(args)
    summon, card = summons_card(args, standin, app, "summon-card")
    check("_NET_WM_STATE_ABOVE" in summon.net_wm_state(), "summon is always on top")
    wait_for(lambda: active_window_id() == int(summon.wid), "summon to have the focus", timeout=10)
    screenshot(args, "summon-desktop")
    heading = chinese_text(card)
    check("办公室传唤" in heading, "the heading is drawn in Chinese; OCR read %r" % heading)
    label = button_text(card)
    check("已收到指令" in label, "the button's label is drawn in Chinese; OCR read %r" % label)
    click_card_button(args, summon)
    app.wait_hidden(SUMMON_TITLE)
    check(main.viewable(), "main stays shown")
    app.stop()
    standin.stop()


# The longest wait between two tries of a page that could not be had, and room for a
# loaded machine.
RETRY_BOUND = 60 + 30


def summons_after_retry(args, standin, app, shot):
    """The page is tried again until it loads (its event stream opens), and then a summons
    reaches the card."""
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the page to be tried again and load",
             timeout=RETRY_BOUND, interval=0.5)
    summons_card(args, standin, app, shot)


def case_server_late(args):
    """Started while the web application cannot be reached (connection refused): once it
    is up, the page loads again by itself and summonses reach the card. WebKit's error
    pages in the meantime, one of them standing for 8 s, run no update check: the one
    check is the loaded page's, 5 s after its load."""
    wait_for(window_manager_running, "the window manager", timeout=60, interval=0.2)
    app = App(args)
    started = time.monotonic()
    app.wait_viewable(MAIN_TITLE, timeout=60)
    # The scenario itself: the server comes up twenty seconds after the application, past
    # the third failed try, whose error page stands until the fourth.
    time.sleep(max(0.0, 20 - (time.monotonic() - started)))
    standin = Standin(args)
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the page to be tried again and load",
             timeout=RETRY_BOUND, interval=0.5)
    check("检查更新" not in app.stdout() and "当前已是最新版本" not in app.stdout()
          and standin.log()["manifest_requests"] == 0, "no update check before the page loaded: %r" % app.stdout()[-2000:])
    summons_card(args, standin, app, "server-late-card")
    wait_for(lambda: "当前已是最新版本" in app.stdout(), "the loaded page's update check", timeout=30)
    check(standin.log()["manifest_requests"] == 1, "one update check, got %r" % standin.log()["manifest_requests"])


def case_server_busy(args):
    """A gateway answers 503 while the server behind it restarts: the page is tried again
    until the server answers, and summonses reach the card."""
    wait_for(window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args, ["--busy-pages", "3"])
    app = App(args)
    # Start-up on busy cores takes its own time, which is no wait between two tries.
    app.wait_viewable(MAIN_TITLE, timeout=60)
    summons_after_retry(args, standin, app, "server-busy-card")
    log = standin.log()
    check(log["busy"] == 3 and log["pages"] >= 1, "the page was answered 503 three times first: %r" % log)


def case_server_silent(args):
    """A server that takes the connection and never answers: the load is given up and
    tried again, and the page loads once the server answers."""
    wait_for(window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args, ["--silent-pages", "1"])
    App(args)
    # The answer's bound (30 s), the first wait between tries and room for a loaded machine.
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the page to be tried again and load",
             timeout=30 + 2 + 30, interval=0.5)
    log = standin.log()
    check(log["silent"] == 1 and log["pages"] >= 1, "the first page request had no answer: %r" % log)


SHORT_ANSWER = 5.0  # the answer_timeout of the --short-answer-app build


def page_notes(standin, prefix):
    return [e[len(prefix):] for e in standin.log()["page_events"] if e.startswith(prefix)]


def case_slow_answers(args):
    """The shell stops and tries again only its own loads of main's page: its first load, and
    the try after it, are stopped when the server sends nothing. A page the page goes to, or a
    form it posts, waits for its answer however slow, is asked for once and is shown; what it
    posted is never sent again nor asked for as a page, whatever the answer."""
    wait_for(window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args, ["--silent-pages", "2", "--bridge-probe"])
    App(args, binary=args.short_answer_app)
    # Two answers' bounds, the waits after them (2 s, 4 s) and room for a loaded machine.
    wait_for(lambda: page_notes(standin, "school listening"), "the page to be tried again twice and load",
             timeout=2 * SHORT_ANSWER + 2 + 4 + 30, interval=0.5)
    log = standin.log()
    check(log["silent"] == 2 and log["pages"] >= 1, "the first two page requests had no answer: %r" % log)
    # A report the server builds for longer than the shell waits for its own loads.
    slow = SHORT_ANSWER * 1.6
    # How the page asks, what it gets and after how long. The cut connection goes last: the
    # error page it leaves runs no script to take the next.
    cases = [("link", "page", slow), ("form", "page", slow), ("form", "503", 0), ("form", "cut", 0)]
    for way, answer, after in cases:
        name = "%s-%s" % (way, answer)
        asked = lambda: [r["method"] for r in standin.log()["slow"] if r["name"] == name]
        listening = len(page_notes(standin, "school listening"))
        to = "/slow?name=%s&answer=%s&after=%g" % (name, answer, after)
        check(standin.emit(json.dumps({"way": way, "to": to}), kind="go") >= 1, "the page took the %s" % name)
        if answer == "cut":
            wait_for(asked, "the post " + name, timeout=30)
        else:
            wait_for(lambda: name in page_notes(standin, "slow shown "), "the answer to %s in main" % name,
                     timeout=after + 30)
        method = "GET" if way == "link" else "POST"
        check(asked() == [method], "%s: asked for once, by %s: %r" % (name, method, asked()))
        if answer != "page":
            # A try again would come after the first wait (2 s).
            stays(lambda: asked() == [method], "%s: never sent again" % name, seconds=2 + 3)
            if answer == "cut":
                break
        wait_for(lambda: len(page_notes(standin, "school listening")) > listening, "the answer's event stream")


class WaylandSession:
    """A headless Wayland compositor with Xwayland, as a Wayland desktop session runs one:
    both WAYLAND_DISPLAY and DISPLAY are set for its programs."""

    def __init__(self, args):
        self.runtime = tempfile.mkdtemp(dir=args.work, prefix="runtime-")
        os.chmod(self.runtime, 0o700)
        self.log = os.path.join(args.work, "weston.log")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_RUNTIME_DIR"] = self.runtime
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--xwayland", "--socket=wayland-pk", "--width=%d" % SCREEN_WIDTH,
             "--height=%d" % SCREEN_HEIGHT, "--log=" + self.log], env=env, stdout=subprocess.DEVNULL,
            stderr=subprocess.STDOUT)
        STARTED.append(self)

        def listening():
            check(self.proc.poll() is None, "weston ended: " + self.output())
            return re.search(r"xserver listening on display (:\d+)", self.output())
        self.display = wait_for(listening, "weston's Xwayland display", timeout=60).group(1)
        wait_for(lambda: os.path.exists(os.path.join(self.runtime, "wayland-pk")), "weston's socket", timeout=30)

    def output(self):
        with open(self.log, errors="replace") if os.path.exists(self.log) else io.StringIO() as f:
            return f.read()

    def env(self):
        return {"XDG_RUNTIME_DIR": self.runtime, "WAYLAND_DISPLAY": "wayland-pk", "DISPLAY": self.display}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def case_wayland_session(args):
    """In a Wayland session with Xwayland the windows are X11 windows (where a window manager
    lets the card and the bubble stay on top and the bubble place itself), and a summons
    shows the card; with no X11 display at all the application still runs, on Wayland."""
    session = WaylandSession(args)
    os.environ.update(session.env())  # the X tools below look at Xwayland's display
    standin = Standin(args)
    app = App(args, env_extra=session.env())
    main = app.wait_viewable(MAIN_TITLE, timeout=60)
    check(main.info()["width"] == 1280, "main is an X11 window of its size: %r" % main.info())
    check(app.window(FLOATING_TITLE) and app.window(SUMMON_TITLE), "the bubble and the card are X11 windows")
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the page's event stream to open", timeout=30)
    send_summons(standin, [{"studentName": "Alice Zhang", "message": "Room 101"}])
    app.wait_viewable(SUMMON_TITLE)
    app.stop()
    wait_for(lambda: standin.get("/clients")["clients"] == 0, "the first run's event stream to close", timeout=30)

    wayland_only = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    app = App(args, env=wayland_only)
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the page to load with no X11 display", timeout=60)
    check(app.alive(), "the application runs on Wayland")
    check(not re.search(r"Gtk-WARNING.*cannot open display", app.stderr()), "no X11 display was needed")
    app.stop()
    standin.stop()


def case_fresh_summons(args):
    """A second summons never shows the first one's names, not even in the card's first
    frames after it is mapped."""
    standin, app, main = start(args)
    send_summons(standin, [{"studentName": "Alice Zhang", "message": "Room 101"}])
    summon = app.wait_viewable(SUMMON_TITLE)
    text = " ".join(ocr(card_settled(args, summon, "fresh-first")).lower().split())
    check("alice zhang" in text, "the first summons is on the card; OCR read %r" % text)
    rect = summon.info()
    click_card_button(args, summon)
    app.wait_hidden(SUMMON_TITLE)
    # Main's page lists the summonses it received: where the card's transparent parts or a
    # frame before its first paint show the window behind, that list is no card. Main goes
    # below the card's place.
    below = rect["y"] + rect["height"] + 40
    run("xdotool", "windowmove", main.wid, "0", str(below))
    wait_for(lambda: main.info()["y"] >= below, "main to move below the card's place", timeout=10)

    grabber = ScreenGrabber()
    check(standin.emit(json.dumps([{"studentName": "Bo Li", "message": "Room 202"}])) >= 1, "the summons is sent")
    wait_for(summon.viewable, "the card for the second summons", timeout=20, interval=0.005)
    frames, until = [], time.monotonic() + 0.6
    while time.monotonic() < until:
        raw = grabber.grab(rect["x"], rect["y"], rect["width"], rect["height"])
        check(raw, "a grab of %r" % rect)
        check(raw[3] == 32, "32-bit pixels")
        frames.append(raw)
        time.sleep(0.01)
    # The old picture would come first: the first frames that differ are read, not the
    # many steps of the entrance animation.
    distinct = []
    for f in frames:
        if not distinct or f != distinct[-1]:
            distinct.append(f)
    distinct = distinct[:6]
    for i, f in enumerate(distinct):
        path = os.path.join(args.shots, "fresh-frame-%02d.ppm" % i)
        with open(path, "wb") as out:
            out.write(ScreenGrabber.ppm(f))
        text = " ".join(ocr(path).lower().split())
        check("alice" not in text and "zhang" not in text,
              "frame %d of %d after mapping shows the previous summons: %r" % (i, len(distinct), text))
    text = " ".join(ocr(card_settled(args, summon, "fresh-second")).lower().split())
    check("bo li" in text and "room 202" in text, "the second summons is on the card; OCR read %r" % text)
    app.stop()
    standin.stop()


def update_check_outcome(app, timeout):
    """The line that ended the update check: what it found, or why it failed."""
    lines = lambda: [l for l in app.stdout().splitlines() if l.startswith(("发现新版本", "当前已是最新版本", "检查更新失败"))]
    return wait_for(lines, "the update check's outcome line", timeout=timeout)[0]


def long_notes(args, shape):
    """Ten megabytes of release notes: the consent dialog fits the screen, a summons still
    shows at once, and Escape closes the dialog as a refusal."""
    standin, app, main = start(args, ["--manifest-version", "1.0.43", "--manifest-notes-bytes", str(10 << 20),
                                      "--manifest-notes-shape", shape])
    # 5000 ms after the page's DOMContentLoaded the bridge script asks for an update check;
    # its outcome comes within the update client's own limits (a connection in 30 s, then no
    # minute without a byte), whichever it is.
    outcome = update_check_outcome(app, timeout=100)
    check(outcome.startswith("发现新版本: 1.0.43"), "the update check found 1.0.43: %r" % outcome)
    dialog = app.wait_viewable("发现新版本", timeout=60)
    wait_for(lambda: "=" in run("xprop", "-id", dialog.wid, "_NET_FRAME_EXTENTS", check_rc=False),
             "the window manager to frame the dialog", timeout=30)
    info = dialog.info()
    check(min(480, SCREEN_WIDTH * 4 // 5) <= info["width"] <= SCREEN_WIDTH * 4 // 5
          and info["height"] <= SCREEN_HEIGHT * 4 // 5, "the dialog fits the screen, got %r" % info)
    check(info["x"] >= 0 and info["y"] >= 0 and info["x"] + info["width"] <= SCREEN_WIDTH
          and info["y"] + info["height"] <= SCREEN_HEIGHT, "the dialog is on the screen, got %r" % info)
    screenshot(args, "long-notes-" + shape, info)
    started = time.monotonic()
    check(standin.emit(json.dumps([{"studentName": "Alice Zhang", "message": "Please come"}])) >= 1,
          "the summons reached an open stream")
    summon = app.wait_viewable(SUMMON_TITLE, timeout=30)
    # A main loop held by the dialog's layout holds the summons back beyond the wait.
    print("summons shown %.3f s after it was sent, with the dialog open" % (time.monotonic() - started))
    check(app.window("发现新版本").viewable(), "the dialog stays open")
    # The card takes the focus once it has come into sight; the user turns to the dialog after.
    wait_for(lambda: active_window_id() == int(summon.wid), "the card to have the focus", timeout=30)

    run("xdotool", "windowactivate", "--sync", dialog.wid)
    started = time.monotonic()
    run("xdotool", "key", "Escape")
    app.wait_hidden("发现新版本", timeout=30)
    print("dialog closed %.3f s after Escape" % (time.monotonic() - started))
    wait_for(lambda: "用户取消了更新" in app.stdout(), "the refusal line", timeout=10)
    app.stop()
    standin.stop()


def case_long_notes(args):
    long_notes(args, "lines")


def case_long_one_line_notes(args):
    long_notes(args, "one-line")


def bubble_target():
    return SCREEN_WIDTH - 200, 100


def check_bubble_shown(args, app):
    floating = app.wait_viewable(FLOATING_TITLE)
    info = wait_for(lambda: (i := floating.info()) and (i["x"], i["y"]) == bubble_target() and i,
                    "the bubble at %r" % (bubble_target(),), timeout=5)
    check((info["width"], info["height"]) == (160, 160), "the bubble is 160x160: %r" % info)
    check("_NET_WM_STATE_ABOVE" in floating.net_wm_state(), "the bubble is always on top")

    grabber = ScreenGrabber()
    # Nothing stands at the screen's bottom left corner: the desktop's own colour.
    desktop = grab(grabber, {"x": 0, "y": SCREEN_HEIGHT - 1, "width": 1, "height": 1})[4][:3]

    def painted():
        # Where the bubble page paints nothing the transparent window shows the desktop; a
        # user clicks the bubble once it can be seen.
        px = grab(grabber, floating.info())[4]
        return sum(1 for i in range(0, len(px), 4) if px[i:i + 3] != desktop) > 500
    wait_for(painted, "the bubble page to be painted", timeout=20, interval=0.2)
    screenshot(args, "bubble-shown", floating.info())
    return floating


def case_bubble(args):
    """The page's minimise-to-bubble control gives the bubble; a click on it restores main."""
    standin, app, main = start(args)
    info = main.info()
    # The stand-in page keeps its control at a fixed place: 150x40, 8 px from the top, 16 from the
    # right of the page, which fills the window below the menu bar.
    page_top = info["y"] + info["height"] - 800
    click(info["x"] + info["width"] - 16 - 75, page_top + 8 + 20)
    app.wait_hidden(MAIN_TITLE)
    floating = check_bubble_shown(args, app)
    painted_and_still(ScreenGrabber(), floating.info(), "the bubble to stand still")
    screenshot(args, "bubble-desktop")
    log = standin.log()
    check("control-click-reached-page" not in log["page_events"], "the page's own handler never saw the click")
    check("/left-the-page" not in log["not_found"], "the control's link was not followed")
    check(app.alive(), "the application runs on")
    click(*floating.centre())
    app.wait_viewable(MAIN_TITLE)
    app.wait_hidden(FLOATING_TITLE)
    wait_for(lambda: active_window_id() == int(main.wid), "main to have the focus", timeout=10)
    app.stop()
    standin.stop()


def stays(predicate, what, seconds=0.5):
    """The condition holds throughout the span (a state the window manager could still undo)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        check(predicate(), what)
        time.sleep(0.05)


def case_minimise(args):
    """The window manager's minimise of main gives the bubble at its place; a click on the
    bubble brings main back, no longer minimised. Three times in a row."""
    standin, app, main = start(args)
    for attempt in range(3):
        run("xdotool", "windowminimize", main.wid)
        app.wait_hidden(MAIN_TITLE)
        floating = check_bubble_shown(args, app)
        # Hiding main makes the window manager drop its minimised state; that is no restore.
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in main.net_wm_state(), "main's minimised state to go", timeout=10)
        stays(floating.viewable, "the bubble stays shown (round %d)" % attempt)
        click(*floating.centre())
        try:
            app.wait_viewable(MAIN_TITLE)
        except Failure:
            raise Failure("round %d: main is not shown again: %r %s" % (attempt, main.info(), main.net_wm_state()))
        app.wait_hidden(FLOATING_TITLE)
        wait_for(lambda: active_window_id() == int(main.wid), "main to have the focus", timeout=10)
        check("_NET_WM_STATE_HIDDEN" not in main.net_wm_state(), "main is not minimised: %s" % main.net_wm_state())
    screenshot(args, "minimise-restored")
    check(app.alive(), "the application runs on")


def case_while_loading(args):
    """While main's page is still loading, a summons pops the named card up and closing main
    gives the bubble: the two hidden windows work before their pages were due."""
    wait_for(window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args)
    standin.post("/hold-load")
    app = App(args)
    main = app.wait_viewable(MAIN_TITLE, timeout=60)
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the loading page's event stream", timeout=30)
    records = [{"studentName": "Alice Zhang", "message": "Please come to room 101"}]
    check(standin.emit(json.dumps(records)) >= 1, "the summons reached the open stream")
    summon = app.wait_viewable(SUMMON_TITLE)
    # The page had the summons itself, not a blank document in its place: it plays the sound.
    wait_for(lambda: standin.log()["alerts"] >= 1, "the summons page to play its alert sound", timeout=20)
    seen = [""]

    def named_card():
        # Read again until the card's entrance animation has ended.
        seen[0] = " ".join(ocr(screenshot(args, "while-loading-card", summon.info())).lower().split())
        return all(expected in seen[0] for expected in ("alice zhang", "please come to room 101"))
    try:
        wait_for(named_card, "the card with the summons' names", timeout=20, interval=0.5)
    except Failure:
        raise Failure("the card shows the summons' names and message; OCR read %r" % seen[0])
    run("wmctrl", "-i", "-c", main.wid)
    app.wait_hidden(MAIN_TITLE)
    check_bubble_shown(args, app)
    check(standin.log()["held_waiting"] >= 1, "main's page was still loading throughout")
    standin.post("/release-load")
    app.stop()
    standin.stop()


def clipboard():
    return run("xclip", "-o", "-selection", "clipboard", check_rc=False)


def set_clipboard(text):
    # xclip stays in the background to serve the selection until someone else takes it.
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text.encode(), check=True)


def select_in_main(args, standin, main, text):
    info = main.info()
    page_top = info["y"] + info["height"] - 800
    run("xdotool", "windowactivate", "--sync", main.wid, check_rc=False)
    click(info["x"] + 20 + 160, page_top + 800 - 20 - 16)
    run("xdotool", "type", "--delay", "20", text)
    wait_for(lambda: scratch_values(standin)[-1:] == [text], "the typed text", timeout=10)
    run("xdotool", "key", "ctrl+a")


def focus(window):
    run("xdotool", "windowactivate", "--sync", window.wid, check_rc=False)
    wait_for(lambda: active_window_id() == int(window.wid), "the focus on %s" % window.wid, timeout=10)


def case_shortcuts(args):
    """The menu bar's keys act whichever window has the focus: with the card or the bubble
    focused, Ctrl+C copies main's selection and Ctrl+Q ends with status 0."""
    standin, app, main = start(args)
    select_in_main(args, standin, main, "picked in main")
    send_summons(standin, [{"studentName": "Alice Zhang", "message": "Room 101"}])
    summon = app.wait_viewable(SUMMON_TITLE)
    for window, name in ((summon, "the card"), (None, "the bubble")):
        if window is None:
            run("wmctrl", "-i", "-c", main.wid)
            app.wait_hidden(MAIN_TITLE)
            window = check_bubble_shown(args, app)
        focus(window)
        set_clipboard("stale")
        wait_for(lambda: clipboard() == "stale", "the clipboard to hold the old text", timeout=10)
        run("xdotool", "key", "--clearmodifiers", "ctrl+c")
        wait_for(lambda: clipboard() == "picked in main", "Ctrl+C in %s to copy main's selection" % name, timeout=10)
    check(active_window_id() == int(window.wid), "the bubble still has the focus")
    run("xdotool", "key", "--clearmodifiers", "ctrl+q")
    rc = app.wait_exit(20)
    check(rc == 0, "Ctrl+Q in the bubble ends with status 0, got %r: %s" % (rc, app.stderr()[-2000:]))
    standin.stop()




def tray_icon_position(app):
    """Centre of the application's tray icon: its small window embedded in the tray host."""
    def find():
        for wid in run("xdotool", "search", "--pid", str(app.proc.pid), check_rc=False).split():
            info = Window(wid).info()
            if info and info["viewable"] and info["width"] <= 64 and info["height"] <= 64:
                return info["x"] + info["width"] // 2, info["y"] + info["height"] // 2
        return None
    return wait_for(find, "the tray icon in the tray host", timeout=10)


def case_close(args):
    """A window-manager close of main gives the bubble; the tray's left click restores main."""
    standin, app, main = start(args)
    for attempt in range(2):  # a repeated close repeats the whole sequence
        run("wmctrl", "-i", "-c", main.wid)
        app.wait_hidden(MAIN_TITLE)
        floating = check_bubble_shown(args, app)
        check(app.alive(), "closing main does not end the application")
        if not attempt:
            click(*floating.centre())
            app.wait_viewable(MAIN_TITLE)
            app.wait_hidden(FLOATING_TITLE)
    screenshot(args, "close-bubble")
    click(*tray_icon_position(app))
    app.wait_viewable(MAIN_TITLE)
    app.wait_hidden(FLOATING_TITLE)
    screenshot(args, "tray-restored")
    run("xdotool", "key", "Escape")  # the tray menu, opened by the press, closes again
    check(app.alive(), "the application runs on")
    app.stop()
    standin.stop()


def case_tray_menu(args):
    """A press on the tray icon opens its menu; its last item ends the process with status 0."""
    standin, app, main = start(args)
    click(*tray_icon_position(app))
    menu = opened_menu(app)  # it opens on the press
    screenshot(args, "tray-menu")
    check(app.alive() and main.viewable(), "opening the menu changes nothing")
    choose_in_menu(menu, ("Down", "Down", "Return"))  # the separator is passed over
    rc = app.wait_exit(20)
    check(rc == 0, "the tray menu's quit ends with status 0, got %r" % rc)
    standin.stop()


def case_quit(args):
    """The menu bar's quit item (its accelerator) ends the process with status 0."""
    standin, app, main = start(args)
    run("xdotool", "windowactivate", "--sync", main.wid, check_rc=False)
    wait_for(lambda: active_window_id() == int(main.wid), "main to have the focus", timeout=10)
    run("xdotool", "key", "--clearmodifiers", "ctrl+q")
    rc = app.wait_exit(20)
    check(rc == 0, "quit ends with status 0, got %r: %s" % (rc, app.stderr()[-2000:]))
    standin.stop()


def case_advisory(args):
    """Run from a translocated copy: the warning shows without holding start-up up, and
    closing it opens the applications folder once."""
    standin = Standin(args)
    place = os.path.join(args.work, "AppTranslocation", "copy")
    os.makedirs(place)
    binary = os.path.join(place, "pebblekin")
    shutil.copy2(args.app, binary)
    tools = os.path.join(args.work, "bin")
    os.makedirs(tools)
    opened = os.path.join(args.work, "opened")
    with open(os.path.join(tools, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % opened)
    os.chmod(os.path.join(tools, "xdg-open"), 0o755)
    app = App(args, binary=binary, env_extra={"PATH": tools + ":" + os.environ["PATH"]})
    advisory = app.wait_viewable("建议移动到应用程序")
    app.wait_viewable(MAIN_TITLE)  # start-up went on while the warning is open
    check(app.window(FLOATING_TITLE) is None or not app.window(FLOATING_TITLE).viewable(), "the bubble stays hidden")
    screenshot(args, "advisory")
    focus(advisory)
    run("xdotool", "key", "Return")
    app.wait_hidden("建议移动到应用程序")
    wait_for(lambda: os.path.exists(opened), "the applications folder to be opened", timeout=10)

    def launches():
        with open(opened) as f:
            return f.read().splitlines()
    stays(lambda: launches() == [os.path.join(app.data, "applications")],
          "one launch on the applications folder: %r" % launches())
    check(app.alive(), "the application runs on")
    app.stop()
    standin.stop()


def case_bubble_menu(args):
    """A right click on the bubble opens its menu: the first item brings main back, the
    second ends the process with status 0."""
    standin, app, main = start(args)
    run("wmctrl", "-i", "-c", main.wid)
    floating = check_bubble_shown(args, app)
    for keys, expect_exit in ((["Down", "Return"], False), (["Down", "Down", "Return"], True)):
        x, y = floating.centre()
        click(x, y, button=3)
        menu = opened_menu(app)  # at the pointer
        if not expect_exit:
            screenshot(args, "bubble-menu")
        check(not main.viewable(), "a right click does not restore main")
        choose_in_menu(menu, keys)
        if not expect_exit:
            app.wait_viewable(MAIN_TITLE)
            app.wait_hidden(FLOATING_TITLE)
            run("wmctrl", "-i", "-c", main.wid)
            floating = check_bubble_shown(args, app)
    rc = app.wait_exit(20)
    check(rc == 0, "the bubble menu's quit ends with status 0, got %r" % rc)
    standin.stop()


def scratch_values(standin):
    return [e[len("scratch:"):] for e in standin.log()["page_events"] if e.startswith("scratch:")]


def click_scratch(main):
    """Puts the keyboard focus in the stand-in's text field: 320 px wide, 32 px high, 20 px
    from the page's bottom left."""
    info = main.info()
    page_top = info["y"] + info["height"] - 800
    run("xdotool", "windowactivate", "--sync", main.wid, check_rc=False)
    click(info["x"] + 20 + 160, page_top + 800 - 20 - 16)


def case_identity_held(args):
    """Another process holds a lock on the identity file: the page's call is answered with
    the stored identity, and meanwhile the window takes what the user types."""
    standin, app, main = start(args)
    path = wait_for(lambda: glob.glob(os.path.join(app.data, "*", "machine_id.txt")), "the identity file")[0]
    stored = wait_for(lambda: open(path).read(), "the stored identity")
    with open(path) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        check(standin.emit("", kind="identity") >= 1, "the page's event stream is open")
        wait_for(lambda: "identity-asked" in standin.log()["page_events"], "the page to ask for the identity")
        click_scratch(main)
        run("xdotool", "type", "k")
        wait_for(lambda: scratch_values(standin)[-1:] == ["k"], "the typed key to reach the page", timeout=10)
        answers = lambda: [e for e in standin.log()["page_events"] if e.startswith("identity:")]
        got = wait_for(answers, "the page's identity call to be answered", timeout=15)
        check(got == ["identity:" + stored], "the stored identity is answered: %r, stored %r" % (got, stored))
    check(open(path).read() == stored, "the identity file is unchanged")
    app.stop()
    standin.stop()


def case_editing_menu(args):
    """The menu bar's accelerators: cut and undo act in main's page; hide hides main alone."""
    standin, app, main = start(args)
    click_scratch(main)
    run("xdotool", "type", "--delay", "50", "hello")
    wait_for(lambda: scratch_values(standin)[-1:] == ["hello"], "the typed text", timeout=10)
    run("xdotool", "key", "ctrl+a")
    run("xdotool", "key", "ctrl+x")
    wait_for(lambda: scratch_values(standin)[-1:] == [""], "cut to empty the field", timeout=10)
    run("xdotool", "key", "ctrl+z")
    wait_for(lambda: scratch_values(standin)[-1:] == ["hello"], "undo to bring the text back", timeout=10)
    run("xdotool", "key", "ctrl+h")
    app.wait_hidden(MAIN_TITLE)
    stays(lambda: not ((w := app.window(FLOATING_TITLE)) and w.viewable()), "hide does not show the bubble")
    check(app.alive(), "the application runs on")
    app.stop()
    standin.stop()


def case_startup_failure(args):
    """Start-up failures end with status 101 and their message on standard error."""
    # No display: the framework cannot build the application.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    app = App(args, env=env)
    rc = app.wait_exit(60)
    check(rc == 101, "no display: status 101, got %r" % rc)
    check(app.stderr().strip(), "no display: a failure message on standard error")
    # A compiled-in address that does not parse: the context cannot be built.
    if args.bad_app:
        app = App(args, binary=args.bad_app)
        rc = app.wait_exit(60)
        check(rc == 101, "unparsable origin: status 101, got %r" % rc)
        check("the generated application context failed during its creation" in app.stderr(),
              "unparsable origin: the context failure message, got %r" % app.stderr())
    # A context-building thread that cannot get its 8 MiB stack: the address space is
    # limited to just above what the process holds when it asks for it. A sanitizer build
    # reserves terabytes of shadow memory up front, so no such limit lets it start at all.
    with open(args.app, "rb") as f:
        if b"__asan_init" in f.read():
            return
    def outcome(limit):
        r = subprocess.run([args.app], env=env, capture_output=True, text=True, timeout=60,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        return r.returncode, r.stderr

    # Each try starts the whole program, which takes seconds on a loaded machine: the
    # search takes steps of half the stack's size, so that no step skips over the band
    # where only the stack does not fit.
    step = 4 << 20
    display_failure = lambda limit: "unable to open the display" in outcome(limit)[1]
    # Find about the least address space with which start-up gets as far as the display ...
    low, high = 16 * step, 1024 * step
    check(display_failure(high), "with plenty of address space it fails only for the display")
    while high - low > step:
        mid = (low + high) // 2
        low, high = (low, mid) if display_failure(mid) else (mid, high)
    # ... then, below what the display needs, the band where only the stack does not fit.
    for limit in range(high - step, max(high - 128 * step, 4 * step), -step):
        rc, err = outcome(limit)
        if "unable to create thread with 8MiB stack: " in err:
            check(rc == 101, "no room for the thread's stack: status 101, got %r" % rc)
            break
    else:
        raise Failure("no address-space limit made the thread's stack fail")


CASES = {name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")}


def main(more_arguments=None):
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--app", required=True)
    p.add_argument("--bad-app")
    p.add_argument("--no-reveal-limit-app")
    p.add_argument("--short-answer-app")
    p.add_argument("--standin", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--web-port", type=int, required=True)
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--shots", required=True)
    if more_arguments:
        more_arguments(p)
    args = p.parse_args()
    os.makedirs(args.shots, exist_ok=True)
    args.work = tempfile.mkdtemp(prefix="shell-e2e-%s-" % args.case)
    try:
        CASES[args.case](args)
    except Failure as f:
        print("FAILED %s: %s" % (args.case, f))
        for name in ("app.stdout", "app.stderr", "standin.out"):
            path = os.path.join(args.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as fh:
                    print("---- %s ----\n%s" % (name, fh.read()[-4000:]))
        # What the stand-in was asked for tells a request never made from one not answered.
        for standin in (s for s in STARTED if isinstance(s, Standin) and s.proc.poll() is None):
            try:
                print("---- stand-in log ----\n%s" % json.dumps(standin.log(), ensure_ascii=False)[-4000:])
            except OSError:
                pass
        try:
            screenshot(args, args.case + "-failure")
        except Failure:
            pass
        return 1
    finally:
        for started in reversed(STARTED):
            started.stop()
    shutil.rmtree(args.work, ignore_errors=True)
    print("passed %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
