#!/usr/bin/env python3
"""End-to-end cases of how the card and the bubble come into sight on a loaded two-core
machine: the application and two busy loops held to the same two cores. The helpers and the
command line are those of shell_e2e.py:

  reveal_e2e.py CASE --app BIN --standin standin.py --state DIR --web-port P --tls-port Q --shots DIR
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_e2e as e2e  # noqa: E402  (the shell's cases: the stand-in, the application, the screen)
from summons_e2e import BusyCores  # noqa: E402
from windows_e2e import accepts_focus, holds_bubble, save, web_processes  # noqa: E402
from xscreen import input_rectangles  # noqa: E402  (tests/support)
from shell_e2e import (FLOATING_TITLE, MAIN_TITLE, SUMMON_TITLE, App, Failure, ScreenGrabber, Standin,  # noqa: E402
                       check, click, dark_button, find_dark_button, main_page_ready, run, screenshot, wait_for)

RECORDS = [{"studentName": "Alice Zhang", "message": "Please come to room 101"}]

# The application's limit from a show until the window is shown as it stands (its build's
# setting), and what the desktop may add to it before a window seen there takes the pointer.
REVEAL_LIMIT = 3.0
DESKTOP_SLACK = 1.0


def busy_start(args):
    """The application on the busy cores, with main's page loaded and its event stream open."""
    wait_for(e2e.window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args)
    app = App(args, cores=BusyCores.CORES)
    main = app.wait_viewable(MAIN_TITLE, timeout=120)
    main_page_ready(standin, main)
    return standin, app, main


def in_sight(args, summon, name):
    """A screenshot of the card's place once it shows the card's button: what the user sees."""
    def seen():
        path = screenshot(args, name, summon.info())
        return dark_button(path) and path
    return wait_for(seen, "the card to come into sight", timeout=60, interval=0.05)


def first_card(args, name, act):
    """The first summons of a session on the busy cores: the moment its card can be seen, the
    user acts on it once (`act`), and the card takes that and goes."""
    with BusyCores():
        standin, app, main = busy_start(args)
        check(standin.emit(json.dumps(RECORDS)) >= 1, "the summons reached the page's event stream")
        summon = app.wait_viewable(SUMMON_TITLE, timeout=60)
        mapped = time.monotonic()
        path = in_sight(args, summon, name)
        seen = time.monotonic() - mapped
        act(summon, path)
        try:
            app.wait_hidden(SUMMON_TITLE, timeout=15)
        except Failure:
            raise Failure("%s, given once as the card came into sight %.2f s after it was mapped, was lost "
                          "(the card had %d input rectangles, the active window was %r, the card is %s)"
                          % (name, seen, input_rectangles(summon.wid), e2e.active_window_id(), summon.wid))
        print("%s: the card was in sight %.2f s after it was mapped" % (name, seen))
        app.stop()
        standin.stop()


def case_first_card(args):
    """The first card of a session takes a click on its button, and in another session Tab
    then Return, each given once, as soon as it can be seen: neither goes through to main or is
    lost while the card waits to take input."""
    def click_button(summon, path):
        bx, by = find_dark_button(path)
        info = summon.info()
        click(info["x"] + bx, info["y"] + by)

    # The card leaves the focus to the user: Tab reaches its only button.
    def press_return(summon, path):
        run("xdotool", "key", "Tab", "Return")

    first_card(args, "first-card-click", click_button)
    first_card(args, "first-card-return", press_return)


class Beneath:
    """A window of the test's own under the place of the application's windows (xev): it
    counts the presses of buttons and keys it gets."""

    def __init__(self, args, rect):
        self.path = os.path.join(args.work, "beneath.out")
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "xev", "-name", "beneath", "-event", "button", "-event", "keyboard",
             "-geometry", "%(width)dx%(height)d+%(x)d+%(y)d" % rect],
            stdout=open(self.path, "w"), stderr=subprocess.DEVNULL)
        e2e.STARTED.append(self)

        def shown():
            found = run("xdotool", "search", "--name", "^beneath$", check_rc=False).split()
            return found and (w := e2e.Window(found[0])).viewable() and w
        self.window = wait_for(shown, "the window beneath", timeout=30)

    def covers(self, x, y):
        i = self.window.info()
        return i["x"] <= x < i["x"] + i["width"] and i["y"] <= y < i["y"] + i["height"]

    def presses(self, kind="ButtonPress"):
        with open(self.path, errors="replace") as f:
            return f.read().count(kind + " event")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def held_past_limit(window, mapped):
    """Waits until the window's limit from its show has passed (it takes input there, or a
    moment after the limit it has not) and answers whether it took the pointer and the focus."""
    def passed():
        return (input_rectangles(window.wid) > 0 or accepts_focus(window.wid)
                or time.monotonic() - mapped > REVEAL_LIMIT + DESKTOP_SLACK)
    wait_for(passed, "the limit to pass", timeout=REVEAL_LIMIT + DESKTOP_SLACK + 5, interval=0.02)
    return input_rectangles(window.wid), accepts_focus(window.wid)


def pages_process(app):
    """The web process of the application's own pages (main's page has one of its own)."""
    return wait_for(lambda: web_processes(app)[1:2], "the web process of the application's pages", timeout=60,
                    interval=0.01)[0]


def case_early_bubble(args):
    """Main minimised the moment it is mapped, on the busy cores with an empty GL cache: the
    bubble, shown before main's page has loaded, takes the pointer only once its window holds
    its page's picture. Its page held back past the application's limit, a click where the
    bubble stands reaches the window the user sees there, beneath it; once the bubble holds
    its picture, a click on it restores main."""
    with BusyCores():
        wait_for(e2e.window_manager_running, "the window manager", timeout=60, interval=0.2)
        standin = Standin(args)
        bx, by = e2e.bubble_target()
        beneath = Beneath(args, {"x": bx - 100, "y": by - 60, "width": 360, "height": 280})
        centre = (bx + 80, by + 80)
        check(beneath.covers(*centre), "the window beneath covers the bubble's place: %r" % beneath.window.info())
        # A first start: the web processes compile their drawing's shaders anew.
        cache = tempfile.mkdtemp(dir=args.work, prefix="cache-")
        app = App(args, cores=BusyCores.CORES, env_extra={"XDG_CACHE_HOME": cache})
        main = app.wait_viewable(MAIN_TITLE, timeout=120)
        run("xdotool", "windowminimize", main.wid)
        floating = app.wait_viewable(FLOATING_TITLE, timeout=60)
        mapped = time.monotonic()
        # What the bubble's page draws waits, as on a machine busier still, until the click
        # has been given.
        pages = pages_process(app)
        os.kill(pages, signal.SIGSTOP)
        grabber = ScreenGrabber()
        try:
            def drawn():
                raw = grabber.grab(0, 0, 160, 160, window=floating.wid)
                return raw and holds_bubble(raw)
            check(not drawn(), "the bubble's page is held back before it has drawn")
            # Past the limit the bubble is shown as it stands, its window holding nothing.
            inputs, focus = held_past_limit(floating, mapped)
            check(not drawn(), "the held page has drawn nothing")
            click(*centre)
            try:
                wait_for(lambda: beneath.presses() >= 1, "the click to reach the window beneath", timeout=15)
            except Failure:
                raise Failure("a click on the unseen bubble %.2f s after it was mapped did not reach the window "
                              "beneath it (the bubble had %d input rectangles, %s the focus)"
                              % (time.monotonic() - mapped, inputs, "took" if focus else "refused"))
            check(not focus, "the unseen bubble takes the focus")
        finally:
            os.kill(pages, signal.SIGCONT)
        wait_for(lambda: input_rectangles(floating.wid) > 0, "the bubble to take the pointer", timeout=60)
        taken = time.monotonic() - mapped
        raw = grabber.grab(0, 0, 160, 160, window=floating.wid)
        if not (raw and holds_bubble(raw)):
            raise Failure("the bubble takes the pointer while its window holds nothing of its page (%s)"
                          % (save(args, "early-bubble-unpainted", raw) if raw else "no grab"))
        check(not main.viewable(), "the click on the unseen bubble did not restore main")
        print("the bubble took the pointer %.2f s after it was mapped, holding its picture" % taken)
        e2e.check_bubble_shown(args, app)
        click(*floating.centre())
        app.wait_viewable(MAIN_TITLE, timeout=30)
        app.wait_hidden(FLOATING_TITLE, timeout=30)
        check(beneath.presses() == 1, "the click on the drawn bubble went to the bubble, not beneath it")
        app.stop()
        standin.stop()


def case_unseen_card(args):
    """The first card of a session on the busy cores with an empty GL cache, its page held
    back past the application's limit: keys typed and a click given meanwhile reach the
    window the user sees there, beneath it, and leave the card up; once the card shows its
    summons it has the focus, and Tab then Return acknowledge it."""
    with BusyCores():
        wait_for(e2e.window_manager_running, "the window manager", timeout=60, interval=0.2)
        standin = Standin(args)
        cache = tempfile.mkdtemp(dir=args.work, prefix="cache-")
        app = App(args, cores=BusyCores.CORES, env_extra={"XDG_CACHE_HOME": cache})
        main = app.wait_viewable(MAIN_TITLE, timeout=120)
        main_page_ready(standin, main)
        # The user works in another window where the card comes up (the card is centred).
        width, height = 800, 700
        beneath = Beneath(args, {"x": (e2e.SCREEN_WIDTH - width) // 2, "y": (e2e.SCREEN_HEIGHT - height) // 2,
                                 "width": width, "height": height})
        wait_for(lambda: e2e.active_window_id() == int(beneath.window.wid), "the window beneath to have the focus",
                 timeout=20)
        # Held from before the summons, the card's page draws nothing of it until let go.
        pages = pages_process(app)
        os.kill(pages, signal.SIGSTOP)
        try:
            check(standin.emit(json.dumps(RECORDS)) >= 1, "the summons reached the page's event stream")
            summon = app.wait_viewable(SUMMON_TITLE, timeout=60)
            mapped = time.monotonic()
            centre = summon.centre()
            check(beneath.covers(*centre), "the window beneath covers the card's place: %r" % beneath.window.info())
            check(not dark_button(screenshot(args, "unseen-card", summon.info())), "the held card shows nothing yet")
            inputs, focus = held_past_limit(summon, mapped)
            run("xdotool", "key", "Tab", "Return")
            click(*centre)
            try:
                wait_for(lambda: beneath.presses("KeyPress") >= 2 and beneath.presses() >= 1,
                         "the keys and the click to reach the window beneath", timeout=15)
            except Failure:
                raise Failure("keys and a click given to the unseen card %.2f s after it was mapped did not reach "
                              "the window beneath it (%d keys, %d clicks arrived; the card had %d input rectangles, "
                              "%s the focus; the active window was %r)"
                              % (time.monotonic() - mapped, beneath.presses("KeyPress"), beneath.presses(), inputs,
                                 "took" if focus else "refused", e2e.active_window_id()))
        finally:
            os.kill(pages, signal.SIGCONT)
        path = in_sight(args, summon, "unseen-card-seen")
        check(summon.viewable(), "the card stays up: nothing given while it was unseen acknowledged it")
        wait_for(lambda: e2e.active_window_id() == int(summon.wid), "the card to have the focus once seen", timeout=20)
        print("the card was in sight %.2f s after it was mapped" % (time.monotonic() - mapped))
        check(dark_button(path), "the card shows its button")
        run("xdotool", "key", "Tab", "Return")
        app.wait_hidden(SUMMON_TITLE, timeout=15)
        app.stop()
        standin.stop()


CASES = {name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    e2e.CASES = CASES
    sys.exit(e2e.main())
