#!/usr/bin/env python3
"""End-to-end cases of how the card and the bubble come into sight on a loaded two-core
machine: the application and two busy loops held to the same two cores. The helpers and the
command line are those of shell_e2e.py:

  reveal_e2e.py CASE --app BIN --standin standin.py --state DIR --web-port P --tls-port Q --shots DIR
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_e2e as e2e  # noqa: E402  (the shell's cases: the stand-in, the application, the screen)
from summons_e2e import BusyCores  # noqa: E402
from windows_e2e import holds_bubble  # noqa: E402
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


def case_early_bubble(args):
    """Main minimised the moment it is mapped, on the busy cores: the bubble, shown before
    main's page has loaded, is in sight and takes the pointer within the application's limit
    from its show, and comes up with its picture."""
    with BusyCores():
        wait_for(e2e.window_manager_running, "the window manager", timeout=60, interval=0.2)
        standin = Standin(args)
        app = App(args, cores=BusyCores.CORES)
        main = app.wait_viewable(MAIN_TITLE, timeout=120)
        run("xdotool", "windowminimize", main.wid)
        floating = app.wait_viewable(FLOATING_TITLE, timeout=60)
        mapped = time.monotonic()
        grabber = ScreenGrabber()
        try:
            wait_for(lambda: input_rectangles(floating.wid) > 0, "the bubble to take the pointer",
                     timeout=REVEAL_LIMIT + DESKTOP_SLACK, interval=0.02)
        except Failure:
            raise Failure("the bubble was still see-through %.1f s after it was mapped" % (time.monotonic() - mapped))
        taken = time.monotonic() - mapped
        raw = grabber.grab(0, 0, 160, 160, window=floating.wid)
        print("the bubble took the pointer %.2f s after it was mapped, %s" % (
            taken, "holding its picture" if raw and holds_bubble(raw) else "shown as it stood"))
        e2e.check_bubble_shown(args, app)
        app.stop()
        standin.stop()


CASES = {name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    e2e.CASES = CASES
    sys.exit(e2e.main())
