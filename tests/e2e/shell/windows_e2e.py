#!/usr/bin/env python3
"""End-to-end cases of the card's and the bubble's windows as the user and the window
manager drive them: what each shows when it comes up again, when it may take the focus
and the pointer, and what a close request from the window manager does. The real
application against the loopback stand-in, on the display of tests/support/with-desktop
(openbox, xcompmgr over its grey desktop, trayer). One case per run:

  windows_e2e.py CASE --app BIN --standin standin.py --state DIR --web-port P --tls-port Q --shots DIR
"""
import json
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_e2e as e2e  # noqa: E402  (the shell's cases: the stand-in, the application, the screen)
from xscreen import input_rectangles  # noqa: E402  (tests/support)
from shell_e2e import (FLOATING_TITLE, MAIN_TITLE, SUMMON_TITLE, App, Failure, ScreenGrabber, Standin,  # noqa: E402
                       check, click, grab, painted_and_still, run, start, wait_for)

# Out of the way of every window: the bottom left corner of the screen.
FAR_AWAY = (5, e2e.SCREEN_HEIGHT - 5)
RECORDS = [{"studentName": "Alice Zhang", "message": "Please come to room 101"}]


def pixels(raw):
    """The RGB triples of a grab, row by row."""
    width, height, stride, _, data = raw
    return [[tuple(data[y * stride + 4 * x + c] for c in (2, 1, 0)) for x in range(width)] for y in range(height)]


def largest_difference(before, after):
    """(difference, x, y) of the pixel that changed most between two grabs of one rectangle."""
    worst = (0, 0, 0)
    for y, (row_a, row_b) in enumerate(zip(pixels(before), pixels(after))):
        for x, (a, b) in enumerate(zip(row_a, row_b)):
            d = max(abs(p - q) for p, q in zip(a, b))
            if d > worst[0]:
                worst = (d, x, y)
    return worst


def around(rect, margin):
    """The rectangle with a margin on every side, kept on the screen."""
    x, y = max(rect["x"] - margin, 0), max(rect["y"] - margin, 0)
    return {"x": x, "y": y, "width": min(rect["x"] + rect["width"] + margin, e2e.SCREEN_WIDTH) - x,
            "height": min(rect["y"] + rect["height"] + margin, e2e.SCREEN_HEIGHT) - y}


def still(grabber, rect, what, timeout=30):
    """A grab of the rectangle once two in a row, 0.2 s apart, are alike and show more than
    the desktop's one colour."""
    last = [None]

    def settled():
        now = grab(grabber, rect)
        same, last[0] = now == last[0], now
        return same and len(set(now[4][i:i + 3] for i in range(0, len(now[4]), 4 * 5))) > 1 and now
    return wait_for(settled, what, timeout=timeout, interval=0.2)


def save(args, name, raw):
    path = os.path.join(args.shots, name + ".ppm")
    with open(path, "wb") as f:
        f.write(ScreenGrabber.ppm(raw))
    return path


def move_pointer(x, y):
    run("xdotool", "mousemove", str(x), str(y))
    wait_for(lambda: e2e.pointer() == (x, y), "the pointer to reach %d,%d" % (x, y), timeout=10, interval=0.02)


class Summonses:
    """Sends summonses and counts the alert sounds the card's page plays for them."""

    def __init__(self, standin, app):
        self.standin, self.app, self.alerts = standin, app, 0

    def send(self, records=RECORDS):
        e2e.send_summons(self.standin, records, self.alerts)
        self.alerts = self.standin.log()["alerts"]
        return self.app.wait_viewable(SUMMON_TITLE)


def acknowledge(args, app, summon):
    """Clicks the card's button, as the user acknowledges a summons."""
    e2e.click_card_button(args, summon)
    app.wait_hidden(SUMMON_TITLE)
    move_pointer(*FAR_AWAY)


def restore_from_tray(app):
    e2e.click(*e2e.tray_icon_position(app))
    app.wait_viewable(MAIN_TITLE)
    app.wait_hidden(FLOATING_TITLE)
    run("xdotool", "key", "Escape")  # the tray menu, opened by the press, closes again
    wait_for(lambda: not e2e.popup_menu(app), "the tray menu to close", timeout=10)


def bubble_rect():
    x, y = e2e.bubble_target()
    return {"x": x, "y": y, "width": 160, "height": 160}


# ---- cases ----

def case_redraws(args):
    """Shown twenty times, the card and the bubble each show what their page paints and
    nothing left over: the pixels around them equal those after their first show."""
    standin, app, main = start(args)
    move_pointer(*FAR_AWAY)
    grabber = ScreenGrabber()
    summonses = Summonses(standin, app)

    # Main's page lists every summons it receives: it goes below the card's place, which then
    # shows the desktop alone around the card.
    summon = summonses.send()
    rect = around(summon.info(), 24)
    acknowledge(args, app, summon)
    below = rect["y"] + rect["height"] + 10
    run("xdotool", "windowmove", main.wid, "0", str(below))
    wait_for(lambda: main.info()["y"] >= below, "main to move below the card's place", timeout=10)

    first = None
    for show in range(1, 21):
        summon = summonses.send()
        now = still(grabber, rect, "the card to stand still (show %d)" % show)
        first = first or now
        if show == 1:
            save(args, "redraws-card-first", now)
        acknowledge(args, app, summon)
    save(args, "redraws-card-last", now)
    worst = largest_difference(first, now)
    check(worst[0] <= 2, "after 20 shows the card's surroundings changed by %d at %r of %r" % (worst[0], worst[1:], rect))

    first = None
    rect = around(bubble_rect(), 24)
    for show in range(1, 21):
        run("wmctrl", "-i", "-c", main.wid)
        app.wait_hidden(MAIN_TITLE)
        e2e.check_bubble_shown(args, app)
        now = still(grabber, rect, "the bubble to stand still (show %d)" % show)
        first = first or now
        if show == 1:
            save(args, "redraws-bubble-first", now)
        restore_from_tray(app)
        move_pointer(*FAR_AWAY)
    save(args, "redraws-bubble-last", now)
    worst = largest_difference(first, now)
    check(worst[0] <= 2, "after 20 shows the bubble's surroundings changed by %d at %r" % (worst[0], worst[1:]))
    app.stop()
    standin.stop()


def case_wm_close(args):
    """A close request from the window manager hides the card or the bubble, and the next
    summons or minimise shows it again; the application goes on."""
    standin, app, main = start(args)
    summonses = Summonses(standin, app)
    closes = (("Alt+F4", lambda w: (e2e.focus(w), run("xdotool", "key", "--clearmodifiers", "alt+F4"))),
              ("wmctrl -c", lambda w: run("wmctrl", "-i", "-c", w.wid)))
    for how, close in closes:
        summon = summonses.send()
        close(summon)
        app.wait_hidden(SUMMON_TITLE)
        check(app.window(SUMMON_TITLE), "the card still exists after %s" % how)
        summon = summonses.send([{"studentName": "Bo Li", "message": "Room 202"}])
        text = " ".join(e2e.ocr(e2e.card_settled(args, summon, "wm-close-card")).lower().split())
        check("bo li" in text, "after %s the next summons shows its names; OCR read %r" % (how, text))
        acknowledge(args, app, summon)

    for how, close in closes:
        run("xdotool", "windowminimize", main.wid)
        app.wait_hidden(MAIN_TITLE)
        floating = e2e.check_bubble_shown(args, app)
        close(floating)
        app.wait_hidden(FLOATING_TITLE)
        check(app.window(FLOATING_TITLE), "the bubble still exists after %s" % how)
        check(not main.viewable(), "closing the bubble does not bring main back")
        restore_from_tray(app)
        run("xdotool", "windowminimize", main.wid)
        app.wait_hidden(MAIN_TITLE)
        e2e.check_bubble_shown(args, app)
        restore_from_tray(app)
    check(app.alive(), "the application runs on")
    app.stop()
    standin.stop()


def case_bubble_at_rest(args):
    """A bubble that was hovered and clicked comes back at rest when it is next shown with
    the pointer far away: no popover, no raised disc, from its first painted frame on."""
    standin, app, main = start(args)
    grabber = ScreenGrabber()
    rect = bubble_rect()
    move_pointer(*FAR_AWAY)
    run("wmctrl", "-i", "-c", main.wid)
    e2e.check_bubble_shown(args, app)
    rest = still(grabber, rect, "the bubble at rest")
    save(args, "bubble-rest", rest)
    for round in range(3):
        floating = app.window(FLOATING_TITLE)
        move_pointer(*floating.centre())
        hovered = wait_for(lambda: (g := grab(grabber, rect)) != rest and g, "the popover on hover", timeout=10)
        run("xdotool", "click", "1")
        app.wait_viewable(MAIN_TITLE)
        app.wait_hidden(FLOATING_TITLE)
        move_pointer(*FAR_AWAY)
        run("xdotool", "windowminimize", main.wid)
        wait_for(floating.viewable, "the bubble to come back", timeout=20, interval=0.005)
        # Every frame from its mapping on, once painted at all, is the bubble at rest.
        frames, settled_since = [], None
        while True:
            now = grab(grabber, rect)
            if not frames or now != frames[-1]:
                frames.append(now)
                settled_since = time.monotonic()
            elif time.monotonic() - settled_since > 1.0:
                break
            check(len(frames) < 400, "the bubble never stood still")
            time.sleep(0.01)
        desktop = rest[4][:3]  # its top left corner shows the desktop
        painted = [f for f in frames if any(f[4][i:i + 3] != desktop for i in range(0, len(f[4]), 4))]
        check(painted, "the bubble is painted")
        for i, f in enumerate(painted):
            worst = largest_difference(rest, f)
            if worst[0] > 2:
                save(args, "bubble-round%d-frame%d" % (round, i), f)
                save(args, "bubble-hovered", hovered)
                raise Failure("round %d: frame %d of %d of the shown bubble is not at rest (%d at %r)"
                              % (round, i, len(painted), worst[0], worst[1:]))
    app.stop()
    standin.stop()


def early_minimise(args, release):
    e2e.wait_for(e2e.window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args)
    # Main's page keeps loading, so the bubble's page, due after it, is first loaded by the show.
    standin.post("/hold-load")
    app = App(args, binary=args.no_reveal_limit_app)
    main = app.wait_viewable(MAIN_TITLE, timeout=60)
    started = time.monotonic()
    if release:
        standin.post("/release-load")  # the hidden pages start loading as main's page ends
    run("xdotool", "windowminimize", main.wid)
    app.wait_hidden(MAIN_TITLE)
    print("minimised %.2f s after main was shown" % (time.monotonic() - started))
    e2e.check_bubble_shown(args, app)
    if not release:
        check(standin.log()["held_waiting"] >= 1, "main's page was still loading throughout")
        standin.post("/release-load")
    app.stop()
    standin.stop()


def case_early_minimise(args):
    """Minimised in its first second, main gives a bubble that its page paints: what reveals
    the bubble is the frames of the page it shows, also when the show starts that page's
    first load, or comes while it loads. The time limit that would reveal it otherwise is
    taken out of reach."""
    for release in (False, True):
        early_minimise(args, release)


def drag_bubble(floating, by):
    """Drags the bubble by its disc as a hand does: presses, moves on until the window
    manager moves the bubble with the pointer, goes on to `by` from the press and lets go
    once the bubble has followed."""
    start = floating.info()
    x0, y0 = floating.centre()
    move_pointer(x0, y0)
    run("xdotool", "mousedown", "1")
    # The page reads the window's position at the press; a move before that has answered
    # does nothing, so the hand goes to and fro until the bubble follows.
    deadline = time.monotonic() + 20
    step = 0
    while floating.info()["x"] == start["x"]:
        check(time.monotonic() < deadline, "the bubble never followed the pointer")
        step += 1
        move_pointer(x0 - 6 - step % 6, y0)
    for i in range(1, 11):
        move_pointer(x0 + by[0] * i // 10, y0 + by[1] * i // 10)
    # The bubble keeps the pointer where it stood when the window manager took over.
    target = (start["x"] + by[0], start["y"] + by[1])

    def near():
        i = floating.info()
        return abs(i["x"] - target[0]) <= 12 and abs(i["y"] - target[1]) <= 12
    wait_for(near, "the bubble to follow the pointer to about %r" % (target,), timeout=10, interval=0.05)
    run("xdotool", "mouseup", "1")


def human_click():
    """A press and a release at a hand's pace, after the hand has come to rest."""
    time.sleep(0.4)
    run("xdotool", "mousedown", "1")
    time.sleep(0.12)
    run("xdotool", "mouseup", "1")


def case_drag_then_click(args):
    """After the bubble has been dragged, one click on it brings main back: with the
    pointer still where the drag left it, and after a small move of the hand."""
    standin, app, main = start(args)
    for round, nudge in enumerate((0, 0, 3, 3)):
        move_pointer(*FAR_AWAY)
        run("wmctrl", "-i", "-c", main.wid)
        app.wait_hidden(MAIN_TITLE)
        floating = e2e.check_bubble_shown(args, app)
        drag_bubble(floating, (-300 - 40 * round, 120))
        x, y = e2e.pointer()
        if nudge:
            move_pointer(x + nudge, y + nudge)
        human_click()
        try:
            app.wait_viewable(MAIN_TITLE, timeout=10)
        except Failure:
            raise Failure("round %d (pointer moved by %d after the drag): one click after a drag did not "
                          "bring main back" % (round, nudge))
        app.wait_hidden(FLOATING_TITLE)
    app.stop()
    standin.stop()


def case_drag_from_edge(args):
    """Dragged against the screen's right edge, the bubble is left with little more than the
    rim of its disc on the screen; a drag that starts there, right away, moves it back."""
    standin, app, main = start(args)
    run("wmctrl", "-i", "-c", main.wid)
    app.wait_hidden(MAIN_TITLE)
    floating = e2e.check_bubble_shown(args, app)
    drag_bubble(floating, (e2e.SCREEN_WIDTH - 1 - floating.centre()[0], 0))
    left = floating.info()
    # The disc is the middle 60 pixels of the bubble's 160: pressed just inside its left
    # rim, the hand's first moves leave it.
    x0, y0 = left["x"] + 53, left["y"] + 80
    check(x0 < e2e.SCREEN_WIDTH, "the disc's rim is on the screen: %r" % left)
    move_pointer(x0, y0)
    run("xdotool", "mousedown", "1")
    # A hand's quick move to the left, then to and fro there until the window manager has
    # the bubble (the page reads the window's position at the press first).
    for x in range(x0 - 7, x0 - 300, -7):
        move_pointer(x, y0)
    deadline = time.monotonic() + 20
    step = 0
    while floating.info()["x"] == left["x"]:
        check(time.monotonic() < deadline, "a drag from the rim of the disc did not move the bubble")
        step += 1
        move_pointer(x0 - 300 + step % 2 * 6, y0)
    # It keeps the pointer where it stood when the window manager took it.
    x, _ = e2e.pointer()
    for i in range(1, 11):
        move_pointer(x - 20 * i, y0)
    wait_for(lambda: floating.info()["x"] <= left["x"] - 188, "the bubble to follow the pointer 200 pixels left",
             timeout=10, interval=0.05)
    run("xdotool", "mouseup", "1")
    app.stop()
    standin.stop()


def screen_size():
    out = run("xwininfo", "-root")
    return tuple(int(re.search(r"%s:\s+(\d+)" % f, out).group(1)) for f in ("Width", "Height"))


def case_hidpi_bubble(args):
    """At a scale factor of 2 the bubble, 320 pixels wide, lies wholly on the screen: its
    right edge at the screen's, 100 pixels down. On a screen large enough for main at that
    scale; with a window manager that would keep it on screen anyway, and without one."""
    scale = 2
    width, height = screen_size()
    standin = Standin(args)
    app = App(args, env_extra={"GDK_SCALE": str(scale)})
    main = app.wait_viewable(MAIN_TITLE, timeout=60)
    e2e.main_page_ready(standin, main)
    for round in range(3):
        # The page's minimise-to-bubble control: 150x40 CSS pixels, 8 from the top and 16 from
        # the right of the page, which fills the window below the menu bar.
        info = main.info()
        page_top = info["y"] + info["height"] - 800 * scale
        click(info["x"] + info["width"] - (16 + 75) * scale, page_top + (8 + 20) * scale)
        app.wait_hidden(MAIN_TITLE)
        floating = app.wait_viewable(FLOATING_TITLE)
        expected = {"x": width - 160 * scale, "y": 100, "width": 160 * scale, "height": 160 * scale}
        info = wait_for(lambda: (i := floating.info()) and all(i[k] == v for k, v in expected.items()) and i,
                        "the bubble at %r, now %r" % (expected, floating.info()), timeout=10)
        check(info["x"] + info["width"] <= width and info["y"] + info["height"] <= height,
              "the bubble lies on the screen: %r" % info)
        painted_and_still(ScreenGrabber(), info, "the bubble to be drawn")
        if round == 0:
            e2e.screenshot(args, "hidpi-bubble", {"x": width - 500, "y": 0, "width": 500, "height": 600})
        click(*floating.centre())
        app.wait_viewable(MAIN_TITLE)
        app.wait_hidden(FLOATING_TITLE)
    app.stop()
    standin.stop()


def accepts_focus(wid):
    """What the window tells the window manager: whether it takes the keyboard focus."""
    return "accepts input or input focus: True" in run("xprop", "-id", wid, "WM_HINTS", check_rc=False)


def case_unrevealed_card(args):
    """Until the card shows its new summons it is see-through, and meanwhile it takes
    neither the focus nor the pointer; then it has the focus. Prints the longest
    see-through time seen."""
    standin, app, main = start(args)
    grabber = ScreenGrabber()
    summonses = Summonses(standin, app)
    summon = summonses.send()
    rect = summon.info()
    acknowledge(args, app, summon)
    below = rect["y"] + rect["height"] + 10
    run("xdotool", "windowmove", main.wid, "0", str(below))
    wait_for(lambda: main.info()["y"] >= below, "main to move below the card's place", timeout=10)
    desktop = grab(grabber, rect)  # what shows through the card's place
    longest, held_back = 0.0, 0
    for show in range(10):
        check(standin.emit(json.dumps(RECORDS)) >= 1, "the summons is sent")
        wait_for(summon.viewable, "the card", timeout=20, interval=0.002)
        mapped = time.monotonic()
        # Just mapped, the card's page has drawn nothing new yet: it holds back, and while it
        # does it has neither focus nor pointer. (The screen lags behind the application:
        # what the card offers is read from the window, not from the grabs.)
        def revealed(show=show):
            nonlocal held_back
            if accepts_focus(summon.wid):
                return True
            held_back += 1
            focused = e2e.active_window_id() == int(summon.wid)
            inputs = input_rectangles(summon.wid)
            if accepts_focus(summon.wid):
                return True  # revealed meanwhile: what was read may belong to the revealed card
            check(not focused, "show %d: the unrevealed card has the focus" % show)
            check(inputs == 0, "show %d: the unrevealed card takes the pointer (%d input rectangles)" % (show, inputs))
            return False

        wait_for(revealed, "show %d: the card to be revealed" % show, timeout=30, interval=0)
        wait_for(lambda: grab(grabber, rect) != desktop, "the card to be drawn", timeout=20, interval=0.002)
        longest = max(longest, time.monotonic() - mapped)
        wait_for(lambda: e2e.active_window_id() == int(summon.wid), "the shown card to have the focus", timeout=10)
        check(input_rectangles(summon.wid) > 0, "the shown card takes the pointer")
        acknowledge(args, app, summon)
    check(held_back, "the card offered to take the focus from its mapping on, see-through")
    print("longest see-through time of the card: %.3f s" % longest)
    app.stop()
    standin.stop()


def web_processes(app):
    """The application's web processes, oldest first: main's page has the first, the
    application's own pages share the second."""
    def started(pid):
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    out = run("ps", "-o", "pid=,comm=", "--ppid", str(app.proc.pid), check_rc=False)
    pids = [int(pid) for pid, comm in (line.split(None, 1) for line in out.splitlines())
            if comm.strip() == "WebKitWebProces"]
    return sorted(pids, key=started)


def cpu_state(pid):
    """(scheduler state, CPU ticks used) of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return fields[0], int(fields[11]) + int(fields[12])


def gone_quiet(pids, what, ticks=1, meanwhile=lambda: None):
    """Waits until the processes (a list, or a function that gives it) sleep and have used at
    most `ticks` of CPU together over the last five looks, 0.2 s apart: what they were given
    to do is done. A process held back by a busy machine is runnable, not asleep, and does
    not pass for a quiet one. `meanwhile` runs at every look."""
    looks = []  # (every process asleep, CPU ticks of them all)

    def quiet():
        meanwhile()
        states = []
        for pid in pids() if callable(pids) else pids:
            try:
                states.append(cpu_state(pid))
            except OSError:
                pass  # a helper process that has ended
        looks.append((all(s == "S" for s, _ in states), sum(t for _, t in states)))
        del looks[:-5]
        return len(looks) == 5 and all(asleep for asleep, _ in looks) and looks[-1][1] - looks[0][1] <= ticks
    wait_for(quiet, what, timeout=120, interval=0.2)


def holds_bubble(raw):
    """Whether a grab of the bubble's window holds the bubble page's picture: a disc of some
    thousand pixels that are not see-through, see-through corners (a window that holds
    nothing yet is see-through all over, or of one colour)."""
    width, height, stride, _, data = raw
    alpha = lambda x, y: data[y * stride + 4 * x + 3]
    seen = sum(1 for y in range(height) for x in range(width) if alpha(x, y))
    return seen > 500 and alpha(0, 0) == 0 and alpha(width - 1, height - 1) == 0


def case_first_bubble(args):
    """Shown for the first time after its page loaded while it was hidden, the bubble has
    nothing on screen until that page draws in it, which a first frame can take seconds
    for: until its window holds the page's picture it takes neither the pointer nor the
    focus. Prints how often and how long it was seen held back."""
    standin, app, main = start(args)
    move_pointer(*FAR_AWAY)
    # The application's own pages load once main's has; with nothing left to do, their web
    # process goes to sleep.
    local = wait_for(lambda: web_processes(app)[1:2], "the web process of the application's pages", timeout=60)[0]
    gone_quiet([local], "the application's pages to have loaded")
    floating = app.window(FLOATING_TITLE)
    check(floating and not floating.viewable(), "the bubble has not been shown yet")
    grabber = ScreenGrabber()
    run("xdotool", "windowminimize", main.wid)
    wait_for(floating.viewable, "the bubble", timeout=20, interval=0.002)
    mapped = time.monotonic()
    held_back = 0

    # What the window holds is read after what it takes: the application paints the bubble
    # before it gives it the pointer or the focus, and the X server carries out each
    # client's requests in order, so a window that was seen taking them already holds its
    # picture. What is read is the window's own picture: the compositing manager's lag in
    # drawing it on the screen plays no part.
    def revealed():
        nonlocal held_back
        inputs = input_rectangles(floating.wid)
        focus = accepts_focus(floating.wid)
        raw = grabber.grab(0, 0, 160, 160, window=floating.wid)
        check(raw, "a grab of the bubble's window")
        if inputs == 0 and not focus:
            held_back += 1
            return False
        if not holds_bubble(raw):
            path = save(args, "first-bubble-unpainted", raw)
            raise Failure("the bubble takes %s while its window holds nothing of its page (%s)"
                          % ("the pointer (%d input rectangles)" % inputs if inputs else "the focus", path))
        return True
    wait_for(revealed, "the bubble to take the pointer", timeout=60, interval=0)
    save(args, "first-bubble-revealed", grabber.grab(0, 0, 160, 160, window=floating.wid))
    print("the bubble was seen held back %d times, over %.3f s after it was mapped"
          % (held_back, time.monotonic() - mapped))
    e2e.check_bubble_shown(args, app)
    app.stop()
    standin.stop()


def case_start_unseen(args):
    """From the start until the application has gone quiet, main is the only window of it
    ever on the screen: the hidden pages draw their first frames where nobody sees them,
    in the web process they share. A first show after that still comes up with its page."""
    wait_for(e2e.window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args)
    app = App(args)
    seen = {}  # window id -> title, of every window of the application seen on the screen
    local = []

    def watch():
        for wid in run("xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid), check_rc=False).split():
            info = e2e.Window(wid).info() if wid not in seen else None
            # The tray icon is a small window of the application's in the tray host.
            if info and not (info["width"] <= 64 and info["height"] <= 64):
                seen[wid] = e2e.title_of(wid)
        if not local:
            local[:] = web_processes(app)[1:2]
        return local and len(seen) > 0
    wait_for(watch, "main and the web process of the application's pages", timeout=60, interval=0.02)
    # The whole application, not its pages' web process alone: their off-screen frames wait
    # for main's, drawn in main's web process.
    everything = lambda: [app.proc.pid] + [int(p) for p in run("ps", "-o", "pid=", "--ppid", str(app.proc.pid),
                                                               check_rc=False).split()]
    gone_quiet(everything, "the application to have loaded and drawn its pages", ticks=2, meanwhile=watch)
    check(sorted(seen.values()) == [MAIN_TITLE], "only main was on the screen, saw %r" % sorted(seen.values()))
    check(len(web_processes(app)) == 2, "main's page and the application's pages have a web process each, got %r"
          % web_processes(app))
    main = app.window(MAIN_TITLE)
    run("xdotool", "windowminimize", main.wid)
    e2e.check_bubble_shown(args, app)
    app.stop()
    standin.stop()


def change_screen(width, height):
    """Switches the screen's one output to a mode of width x height, as plugging a projector
    in does, and waits until the screen has that size."""
    output = re.search(r"^(\S+) connected", run("xrandr"), re.M).group(1)
    mode = "%dx%d" % (width, height)
    # The timings matter to no one here; Xvfb takes any.
    run("xrandr", "--newmode", mode, "60", str(width), str(width + 48), str(width + 152), str(width + 304),
        str(height), str(height + 3), str(height + 7), str(height + 30))
    run("xrandr", "--addmode", output, mode)
    run("xrandr", "--output", output, "--mode", mode)
    wait_for(lambda: screen_size() == (width, height), "the screen to be %s" % mode, timeout=10)


def frame_of(window):
    """The rectangle of the window with the window manager's frame around it."""
    info = window.info()
    extents = re.findall(r"\d+", run("xprop", "-id", window.wid, "_NET_FRAME_EXTENTS", check_rc=False).split("=")[-1])
    left, right, top, bottom = (int(e) for e in extents) if len(extents) == 4 else (0, 0, 0, 0)
    return {"x": info["x"] - left, "y": info["y"] - top, "width": info["width"] + left + right,
            "height": info["height"] + top + bottom}


def within_screen(rect, width, height):
    return rect["x"] >= 0 and rect["y"] >= 0 and rect["x"] + rect["width"] <= width and \
        rect["y"] + rect["height"] <= height


def case_screen_change(args):
    """The screen shrinks from 1920x1080 to 1024x768 (a projector) with the bubble shown:
    the bubble comes back wholly onto it; main comes back within it; the next bubble stands
    200 pixels left of the new right edge, and the next card in the new screen's middle."""
    standin, app, main = start(args)
    run("wmctrl", "-i", "-c", main.wid)
    app.wait_hidden(MAIN_TITLE)
    floating = e2e.check_bubble_shown(args, app)
    change_screen(1024, 768)
    wait_for(lambda: within_screen(floating.info(), 1024, 768), "the shown bubble wholly on the smaller screen",
             timeout=10)
    click(*floating.centre())
    app.wait_viewable(MAIN_TITLE)
    app.wait_hidden(FLOATING_TITLE)
    wait_for(lambda: within_screen(frame_of(main), 1024, 768), "main within the smaller screen", timeout=10)

    run("wmctrl", "-i", "-c", main.wid)
    app.wait_hidden(MAIN_TITLE)
    floating = app.wait_viewable(FLOATING_TITLE)
    wait_for(lambda: (i := floating.info()) and (i["x"], i["y"]) == (1024 - 200, 100),
             "the next bubble at 824,100", timeout=10)
    summon = Summonses(standin, app).send()
    wait_for(lambda: summon.centre() == (512, 384), "the card in the middle of the smaller screen", timeout=10)
    app.stop()
    standin.stop()


def case_second_launch(args):
    """Launched again, the application hands over to the running one and ends: with main
    shown, main stays shown and focused; with only the bubble shown, main comes back,
    focused, and the bubble goes. One window of each, one event stream, one install report."""
    standin, app, main = start(args)
    reports = len(wait_for(lambda: standin.log()["reports"], "the install report", timeout=30))

    def one_application(when):
        for title in (MAIN_TITLE, FLOATING_TITLE, SUMMON_TITLE):
            found = run("xdotool", "search", "--name", "^%s$" % title, check_rc=False).split()
            check(len(found) == 1, "%s: one %s window, not %d" % (when, title, len(found)))
        check(standin.get("/clients")["clients"] == 1, "%s: one event stream" % when)
        check(len(standin.log()["reports"]) == reports, "%s: no second install report" % when)

    e2e.launch_again(app, args.app)
    check(main.viewable(), "main stays shown")
    wait_for(lambda: e2e.active_window_id() == int(main.wid), "main to have the focus", timeout=10)
    one_application("main shown")

    run("wmctrl", "-i", "-c", main.wid)
    app.wait_hidden(MAIN_TITLE)
    e2e.check_bubble_shown(args, app)
    e2e.launch_again(app, args.app)
    app.wait_viewable(MAIN_TITLE, timeout=10)
    app.wait_hidden(FLOATING_TITLE)
    wait_for(lambda: e2e.active_window_id() == int(main.wid), "main to have the focus", timeout=10)
    one_application("bubble shown")

    # A running copy that does not answer (stopped here) holds a launch only so long.
    os.kill(app.proc.pid, signal.SIGSTOP)
    try:
        err = e2e.launch_again(app, args.app, status=1)
    finally:
        os.kill(app.proc.pid, signal.SIGCONT)
    check("did not take the launch" in err, "the second launch says why it ends: %r" % err[-500:])
    app.stop()

    # A session bus that takes the connection and never answers holds the launch only so
    # long: the start goes on alone (its install report). What WebKit then asks of the
    # bus is WebKit's.
    silent = socket.socket(socket.AF_UNIX)
    silent.bind(os.path.join(args.work, "silent-bus"))
    silent.listen(4)
    alone = App(args, env_extra={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(args.work, "silent-bus")})
    wait_for(lambda: len(standin.log()["reports"]) > reports, "the install report of a start past a silent bus",
             timeout=30)
    alone.stop()
    silent.close()
    standin.stop()


def case_web_processes_killed(args):
    """A web process killed, as the system does when memory runs out: main's, while main is
    closed to the bubble, and then each of them. Each page says so and is loaded again; main's
    page comes back with its event stream, hidden or not, and the bubble and the card show
    their pages when next shown."""
    standin, app, main = start(args)
    pids = web_processes(app)
    check(len(pids) == 2, "two web processes: %r" % pids)
    run("xdotool", "windowminimize", main.wid)
    app.wait_hidden(MAIN_TITLE)
    e2e.check_bubble_shown(args, app)
    streams = standin.log()["streams_opened"]
    os.kill(pids[0], signal.SIGKILL)
    wait_for(lambda: standin.log()["streams_opened"] > streams, "hidden main's page to open its event stream again",
             timeout=30)
    summonses = Summonses(standin, app)
    summon = summonses.send([{"studentName": "Alice Zhang", "message": "Room 101"}])
    text = " ".join(e2e.ocr(e2e.card_settled(args, summon, "killed-hidden-main-card")).lower().split())
    check("alice zhang" in text, "a summons reaches the card after hidden main's process was killed; OCR read %r"
          % text)
    acknowledge(args, app, summon)
    restore_from_tray(app)
    # The page alone, below the menu bar: the stand-in's page is 800 px high and fills the window.
    info = main.info()
    page = dict(info, y=info["y"] + info["height"] - 800, height=800)
    e2e.painted_and_still(ScreenGrabber(), page, "main's page to be drawn again")

    pids = web_processes(app)
    check(len(pids) == 2, "two web processes: %r" % pids)
    streams = standin.log()["streams_opened"]
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    wait_for(lambda: standin.log()["streams_opened"] > streams, "main's page to open its event stream again",
             timeout=30)
    e2e.main_page_ready(standin, main)
    ended = {label: app.stderr().count("of the page of %s ended (crashed); the page is loaded again" % label)
             for label in ("main", "floating", "summon")}
    check(ended == {"main": 2, "floating": 1, "summon": 1}, "each page says its web process ended: %r" % ended)
    # The bubble and the card, reloaded in a new web process, show their pages again.
    run("xdotool", "windowminimize", main.wid)
    app.wait_hidden(MAIN_TITLE)
    e2e.check_bubble_shown(args, app)
    restore_from_tray(app)
    summon = summonses.send([{"studentName": "Bo Li", "message": "Room 202"}])
    text = " ".join(e2e.ocr(e2e.card_settled(args, summon, "killed-card")).lower().split())
    check("bo li" in text, "the card shows its names after its web process was killed; OCR read %r" % text)
    app.stop()
    standin.stop()


def card_names(args, summon, shot, expected):
    """Waits until OCR reads every expected text on the settled card; what it read."""
    seen = [""]

    def named():
        seen[0] = " ".join(e2e.ocr(e2e.card_settled(args, summon, shot)).lower().split())
        return all(text in seen[0] for text in expected)
    try:
        wait_for(named, "the card with the summons' names", timeout=30, interval=0.5)
    except Failure:
        raise Failure("%s: the card shows %r; OCR read %r" % (shot, expected, seen[0]))


def case_card_process_killed(args):
    """The web process of the card on screen killed: the card comes back naming the same
    pupils with the same message, with the focus and without a second alert sound. So does
    a card that the window manager took off the screen before the kill (as its "show
    desktop" does) and brings back meanwhile."""
    standin, app, main = start(args)
    summonses = Summonses(standin, app)
    summon = summonses.send([{"studentName": "Alice Zhang", "message": "Room 101"}])
    card_names(args, summon, "card-before-kill", ("alice zhang", "room 101"))
    lost = lambda: app.stderr().count("of the page of summon ended (crashed); the page is loaded again")
    for number, minimised in enumerate((False, True)):
        if minimised:
            run("xdotool", "windowminimize", summon.wid)
            wait_for(lambda: not summon.viewable(), "the window manager to take the card off the screen", timeout=10)
        pids = web_processes(app)
        check(len(pids) >= 2, "main's page and the application's pages have their web processes: %r" % pids)
        for pid in pids[1:]:  # the application's own pages' (and a spare one WebKit may hold)
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: lost() > number, "the card's page to say its web process ended", timeout=30)
        if minimised:
            run("xdotool", "windowactivate", summon.wid, check_rc=False)
            wait_for(summon.viewable, "the window manager to bring the card back", timeout=10)
        card_names(args, summon, "card-killed-%d" % number, ("alice zhang", "room 101"))
        wait_for(lambda: e2e.active_window_id() == int(summon.wid), "the card brought back to have the focus",
                 timeout=10)
    acknowledge(args, app, summon)
    check(standin.log()["alerts"] == summonses.alerts, "the card brought back plays its summons' sound again")
    app.stop()
    standin.stop()


CASES = {name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    e2e.CASES = CASES
    sys.exit(e2e.main())
