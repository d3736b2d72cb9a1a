#!/usr/bin/env python3
"""End-to-end cases of the summons card and the bubble menu on the real application, with
the helpers and the command line of shell_e2e.py:

  summons_e2e.py CASE --app BIN --standin standin.py --state DIR --web-port P --tls-port Q
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_e2e as e2e  # noqa: E402
from shell_e2e import (MAIN_TITLE, SUMMON_TITLE, App, Failure, Standin, active_window_id, card_settled,  # noqa: E402
                       check, click, click_card_button, ocr, read_ppm, run, send_summons, start,
                       stays, wait_for, window_manager_running)

# One pupil per start, so a card left over from another start cannot pass for this one's.
PUPILS = ["Alice Zhang", "Bo Li", "Carol Wu", "David Chen", "Emma Sun", "Frank Zhou", "Grace Lin", "Henry Ma",
          "Iris Guo", "Jack Hu", "Kate Luo", "Leo Song", "Mia Tang", "Nick Feng", "Olivia He", "Peter Xu",
          "Queenie Du", "Ryan Qin", "Sophie Ye", "Tom Jiang", "Uma Wong"]


def post_text(standin, path, text):
    import urllib.request
    req = urllib.request.Request(standin.base + path, data=text.encode(), method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def card_names(args, summon, name, expected):
    """Waits until OCR reads every expected text on the settled card; what it read."""
    seen = [""]

    def named():
        seen[0] = " ".join(ocr(card_settled(args, summon, name)).lower().split())
        return all(text in seen[0] for text in expected)
    try:
        wait_for(named, "the card with the summons' names", timeout=30, interval=0.5)
    except Failure:
        raise Failure("the card shows %r; OCR read %r" % (expected, seen[0]))


class BusyCores:
    """Two busy loops on two cores, as on a loaded two-core machine; the application is
    held to the same cores. The cores are two of those this run may use, so runs held to
    other cores (a CI job's share, builds side by side) load their own and no one else's."""
    CORES = set(sorted(os.sched_getaffinity(0))[:2])

    def __enter__(self):
        self.loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"],
                                       preexec_fn=lambda: os.sched_setaffinity(0, self.CORES)) for _ in range(2)]
        return self

    def __exit__(self, *exc):
        for loop in self.loops:
            loop.kill()
            loop.wait()


def early_summons(args, standin, number, pupil, while_loading=False, acknowledged=False):
    """One start of the application on the busy cores with a summons sent as main's event
    stream connects: what went wrong, or None. `acknowledged`: the web application
    acknowledges it at once, so the card may never come into sight; its sound still plays."""
    room = "room %d" % (101 + number)
    if while_loading:
        standin.post("/hold-load")
    post_text(standin, "/summon-on-connect?acknowledge=%d" % acknowledged,
              json.dumps([{"studentName": pupil, "message": "Please come to " + room}]))
    alerts = standin.log()["alerts"]
    app = App(args, cores=BusyCores.CORES)
    try:
        app.wait_viewable(MAIN_TITLE, timeout=120)
        try:
            wait_for(lambda: standin.log()["alerts"] > alerts, "the alert sound to be requested", timeout=60)
            silent = None
        except Failure as f:
            silent = f
        # The card is read also when the sound is missing: which of the two was lost tells
        # where the summons stopped.
        if acknowledged:
            app.wait_hidden(SUMMON_TITLE, timeout=60)
        else:
            card_names(args, app.wait_viewable(SUMMON_TITLE, timeout=60), "early-%02d" % number, (pupil.lower(), room))
        if silent:
            raise Failure("%s, although the card %s" % (silent, "went away" if acknowledged else "showed the names"))
        if while_loading:
            check(standin.log()["held_waiting"] >= 1, "main's page was still loading throughout")
        return None
    except Failure as f:
        return "start %d%s%s: %s" % (number, " (main loading)" if while_loading else "",
                                     " (acknowledged)" if acknowledged else "", f)
    finally:
        if while_loading:
            standin.post("/release-load")
        app.stop()


def case_early_summons(args):
    """A summons sent the moment main's event stream connects, right after start-up, shows
    its names on the card and plays the alert sound, on two busy cores: every start, also
    when it comes while main's page is still loading, and also when the web application
    acknowledges it at once (the sound plays although the card may never be in sight)."""
    wait_for(window_manager_running, "the window manager", timeout=60, interval=0.2)
    standin = Standin(args)
    rounds = [dict(pupil=pupil) for pupil in PUPILS[:12]] + [dict(pupil=PUPILS[12], while_loading=True)]
    rounds += [dict(pupil=pupil, acknowledged=True) for pupil in PUPILS[13:16]]
    with BusyCores():
        missed = [m for number, r in enumerate(rounds) if (m := early_summons(args, standin, number, **r))]
    check(not missed, "%d of %d starts lost their summons:\n  %s" % (len(missed), len(rounds), "\n  ".join(missed)))
    standin.stop()


# The names' box of a whole-class card, in the card's window, as the page tests read it
# (its scroll bar, at its right, left out).
NAMES_BOX = dict(left=40, top=189, width=390, height=56)


def ink_bands(path):
    """The runs of rows that hold the names' blue ink in a picture, as (first, last)."""
    width, height, pixels = read_ppm(path)
    inked = []
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        inked.append(sum(1 for i in range(0, len(row), 3) if row[i + 2] > 150 and row[i + 2] - row[i] > 80) >= 3)
    bands, first = [], None
    for y, ink in enumerate(inked + [False]):
        if ink and first is None:
            first = y
        elif not ink and first is not None:
            bands.append((first, y - 1))
            first = None
    return height, bands


def names_in_sight(card):
    """The tops of the names' lines in their box, and the pupils' numbers on each line shown
    whole there, by its top."""
    box = card[:-4] + "-names.png"
    run("convert", card, "+repage", "-crop", "%(width)dx%(height)d+%(left)d+%(top)d" % NAMES_BOX, "+repage", box)
    height, bands = ink_bands(box)
    whole = {}
    for first, last in bands:
        if first == 0 or last == height - 1:
            continue  # cut by the box's edge
        line = "%s-line%02d.png" % (box[:-4], first)
        run("convert", box, "-crop", "%dx%d+0+%d" % (NAMES_BOX["width"], last - first + 7, max(0, first - 3)),
            "+repage", line)
        read = ocr(line).lower().translate(str.maketrans("oO", "00"))
        whole[first] = [int(n) for n in re.findall(r"pupi\S?\s*([0-9]{3})", read)]
    return [first for first, _ in bands], whole


def case_whole_class(args):
    """A summons for 200 pupils: the card keeps its heading, the first names and its button
    in the window; the wheel scrolls the names a whole line a notch, never more than their
    box shows, so that each line comes whole into sight; a click on the button acknowledges it."""
    standin, app, main = start(args)
    send_summons(standin, [{"studentName": "Pupil %03d" % i, "message": "Please come to room 101"} for i in range(200)])
    summon = app.wait_viewable(SUMMON_TITLE)
    card = card_settled(args, summon, "whole-class")
    text = " ".join(ocr(card).lower().split())
    check("pupil 000" in text and "room 101" in text, "the first names and the message are on the card; OCR read %r" % text)
    tops, whole = names_in_sight(card)
    check(len(tops) >= 2 and whole.get(tops[0], [None])[0] == 0,
          "the first line whole at the names' top and the next one below it; read %r at %r" % (whole, tops))
    per_line, pitch = len(whole[tops[0]]), tops[1] - tops[0]
    # Notches of the wheel over the names, one at a time, down and then back up: each one
    # once, and the next only once the card shows what it did.
    info = summon.info()
    offsets, shown_whole, moves = [0 - tops[0]], set(whole[tops[0]]), []
    last_line = 0
    for notch, button in enumerate([5] * 8 + [4] * 2, 1):
        before = read_ppm(card)
        click(info["x"] + NAMES_BOX["left"] + NAMES_BOX["width"] // 2,
              info["y"] + NAMES_BOX["top"] + NAMES_BOX["height"] // 2, button=button)
        try:
            wait_for(lambda: read_ppm(card_settled(args, summon, "whole-class-%02d" % notch)) != before,
                     "the names to scroll", timeout=30, interval=0.2)
        except Failure:
            raise Failure("notch %d of the wheel does not scroll the names" % notch)
        card = os.path.join(args.shots, "whole-class-%02d.png" % notch)
        tops, whole = names_in_sight(card)
        offset = None
        for top, numbers in sorted(whole.items()):
            shown_whole.update(numbers)
            if numbers and offset is None:
                last_line = max(last_line, min(numbers) // per_line)
                offset = min(numbers) // per_line * pitch - top
        if offset is not None and offsets[-1] is not None:
            moves.append((offset - offsets[-1]) * (1 if button == 5 else -1))  # > 0: the way it was turned
        offsets.append(offset)
    # Every name up to the last line the wheel brought whole into sight came whole into sight.
    missed = sorted(set(range(per_line * (last_line + 1))) - shown_whole)
    check(not missed, "the wheel never shows these pupils' names whole: %r (lines %r px apart, "
          "moved %r px a notch, in a box of %d px)" % (missed, pitch, moves, NAMES_BOX["height"]))
    check(None not in offsets and all(0 < m <= NAMES_BOX["height"] for m in moves),
          "a notch moves the names the wrong way or by more than their box shows: %r px, in a box of %d px"
          % (moves, NAMES_BOX["height"]))
    click_card_button(args, summon)
    app.wait_hidden(SUMMON_TITLE)
    app.stop()
    standin.stop()


def case_large_summons(args):
    """A whole class whose every record carries a 2,000-character message, written with
    \\u escapes as many JSON encoders write Chinese (2.4 MB): the card names the class with
    the first message and plays its sound. A summons whose names alone are past what can
    be handed to the card says so on standard error."""
    standin, app, main = start(args)
    message = "Room 101 " + "请立即到办公室一趟" * 230
    records = [{"studentName": "Pupil %03d" % i, "message": message[:2000]} for i in range(200)]
    text = json.dumps(records)  # ASCII only: each Chinese character as a \\u escape
    check(len(text) >= 2_400_000, "the summons is 2.4 MB: %d bytes" % len(text))
    wait_for(lambda: standin.get("/clients")["clients"] >= 1, "the page's event stream to open", timeout=30)
    # Main's page lists the events it received: out of the way, it shows through no part of the card.
    run("xdotool", "windowminimize", main.wid)
    app.wait_hidden(MAIN_TITLE)
    alerts = standin.log()["alerts"]
    check(standin.emit(text) >= 1, "the summons reached an open stream")
    wait_for(lambda: standin.log()["alerts"] > alerts, "the summons page to play its alert sound", timeout=60)
    summon = app.wait_viewable(SUMMON_TITLE)
    card_names(args, summon, "large-summons", ("pupil 000", "room 101"))
    click_card_button(args, summon)
    app.wait_hidden(SUMMON_TITLE)

    too_long = [{"studentName": "Pupil %03d " % i + "x" * 6000, "message": "Room 202"} for i in range(200)]
    check(standin.emit(json.dumps(too_long)) >= 1, "the summons reached an open stream")
    wait_for(lambda: "a summons could not be shown: " in app.stderr(), "a line on standard error for the summons",
             timeout=30)
    check(not summon.viewable(), "no card for a summons that could not be handed to it")
    app.stop()
    standin.stop()


def case_card_keys(args):
    """Keys typed into main as a summons comes up, spaces and Returns among them, leave the
    card up; Tab then Return, and on the next card Tab then Space, acknowledge it."""
    standin, app, main = start(args)
    info = main.info()
    page_top = info["y"] + info["height"] - 800
    run("xdotool", "windowactivate", "--sync", main.wid, check_rc=False)
    # The stand-in page's text field: 320 x 32 px, 20 px from the page's bottom left.
    click(info["x"] + 20 + 160, page_top + 800 - 20 - 16)
    typing = subprocess.Popen(["xdotool", "type", "--delay", "40", "notes for the day\n" * 4])
    check(standin.emit(json.dumps([{"studentName": "Alice Zhang", "message": "Room 101"}])) >= 1, "the summons is sent")
    summon = app.wait_viewable(SUMMON_TITLE, timeout=30)
    wait_for(lambda: active_window_id() == int(summon.wid), "the card to have the focus", timeout=30)
    typing.wait(30)
    for number, (student, acknowledge) in enumerate([("Alice Zhang", "Return"), ("Bo Li", "space")]):
        if number:
            check(standin.emit(json.dumps([{"studentName": student, "message": "Room 202"}])) >= 1, "the summons is sent")
            summon = app.wait_viewable(SUMMON_TITLE, timeout=30)
            wait_for(lambda: active_window_id() == int(summon.wid), "the card to have the focus", timeout=30)
        # The user's next keys, meant for main, come to the card now in sight.
        run("xdotool", "type", "--delay", "40", "and more \n")
        stays(summon.viewable, "card %d: keys typed for main dismiss it" % number, seconds=1)
        run("xdotool", "key", "Tab")
        card_settled(args, summon, "card-keys-%d" % number)
        run("xdotool", "key", acknowledge)
        try:
            app.wait_hidden(SUMMON_TITLE)
        except Failure:
            raise Failure("card %d: Tab then %s does not acknowledge it" % (number, acknowledge))
    app.stop()
    standin.stop()


if __name__ == "__main__":
    e2e.CASES.update({name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")})
    sys.exit(e2e.main())
