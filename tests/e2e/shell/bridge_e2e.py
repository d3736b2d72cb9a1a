#!/usr/bin/env python3
"""End-to-end case of the page bridge on the real application: which pages in main have it.
With the helpers and the command line of shell_e2e.py:

  bridge_e2e.py CASE --app BIN --standin standin.py --state DIR --web-port P --tls-port Q
"""
import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_e2e as e2e  # noqa: E402
from shell_e2e import FLOATING_TITLE, MAIN_TITLE, SUMMON_TITLE, check, opened_menu, run, start, wait_for  # noqa: E402

COMMANDS = ["get_machine_id_cmd", "trigger_summon", "hide_summon", "hide_main_show_floating", "restore_main",
            "show_floating_menu", "check_for_updates"]


def notes(standin, prefix):
    return [e[len(prefix):] for e in standin.log()["page_events"] if e.startswith(prefix)]


def next_note(standin, prefix, seen, what):
    """The first note with the prefix after the `seen` ones before it."""
    return wait_for(lambda: notes(standin, prefix)[seen:], what, timeout=30)[0]


def case_foreign_pages(args):
    """Each way a page in main can take it to another origin leaves that page with no page
    bridge and no shell command it can reach; the way back to the school's page gives the
    bridge back, and the school's page reaches every command."""
    standin, app, main = start(args, ["--bridge-probe", "--foreign-port", "0"])
    foreign_port = int(re.search(r"foreign=(\d+)", standin.output()).group(1))
    school = standin.base + "/"
    other_port = "http://127.0.0.1:%d" % foreign_port
    other_host = "http://127.0.0.2:%d" % args.web_port
    other_name = "http://localhost:%d" % args.web_port
    check(next_note(standin, "school bridge=", 0, "the school's page").startswith("object id answered \""),
          "the school's page has the bridge and reads the identity: %r" % notes(standin, "school bridge="))
    ways = [("link", other_port), ("form", other_host), ("meta-refresh", other_name), ("redirect", other_port),
            ("javascript", other_host), ("another-port", other_port), ("another-host-name", other_name)]
    wait_for(lambda: notes(standin, "school listening"), "the school's event stream")
    for way, origin in ways:
        listening = len(notes(standin, "school listening"))
        schools = len(notes(standin, "school bridge="))
        to = "%s/foreign?way=%s&back=%s" % (origin, way, urllib.parse.quote(school, safe=""))
        check(standin.emit(json.dumps({"way": way, "to": to}), kind="go") >= 1, "the school's page took %s" % way)
        has = json.loads(next_note(standin, "foreign has %s " % way, 0, "the foreign page of the " + way))
        check(has["host"] == origin.split("//")[1], "%s: the foreign page is on %s: %r" % (way, origin, has))
        check(has["bridge"] == "undefined", "%s: the foreign page has no bridge: %r" % (way, has))
        check(has["ownClick"], "%s: the foreign page's own control takes its click: %r" % (way, has))
        report = json.loads(next_note(standin, "foreign %s " % way, 0, "the foreign page's answers"))
        for command in COMMANDS:
            for how in ("bridged", "posted"):
                got = report[how][command]
                check(got.startswith("rejected ") and ("no bridge" in got or "message refused" in got),
                      "%s: %s %s reached nothing: %r" % (way, how, command, got))
        restored = next_note(standin, "school bridge=", schools, "the school's page again after the " + way)
        check(restored.startswith("object id answered \""), "%s: back on the school's page, the bridge: %r" %
              (way, restored))
        wait_for(lambda: len(notes(standin, "school listening")) > listening, "the school's stream after " + way)

    # The school's own page reaches every command, each with its effect.
    summons = json.dumps([{"studentName": "Alice Zhang", "message": "Please come to room 101"}])
    manifests = standin.log()["manifest_requests"]
    effects = {
        "trigger_summon": lambda: app.wait_viewable(SUMMON_TITLE),
        "hide_summon": lambda: app.wait_hidden(SUMMON_TITLE),
        "hide_main_show_floating": lambda: (app.wait_hidden(MAIN_TITLE), app.wait_viewable(FLOATING_TITLE)),
        "restore_main": lambda: app.wait_viewable(MAIN_TITLE),
        "show_floating_menu": lambda: (opened_menu(app), run("xdotool", "key", "Escape")),
        "check_for_updates": lambda: wait_for(lambda: standin.log()["manifest_requests"] > manifests,
                                              "the release manifest to be read"),
    }
    for command in COMMANDS:
        seen = len(notes(standin, "school call " + command + " "))
        body = {"payload": summons} if command == "trigger_summon" else {}
        check(standin.emit(json.dumps([command, body]), kind="call") >= 1, "the school's page took the call")
        # The menu answers once it has closed.
        effects.get(command, lambda: None)()
        got = next_note(standin, "school call " + command + " ", seen, "the answer to " + command)
        check(got.startswith("answered "), "the school's page reaches %s: %r" % (command, got))
        if command == "get_machine_id_cmd":
            check(len(json.loads(got[len("answered "):])) > 0, "an identity: %r" % got)
    app.stop()
    standin.stop()


if __name__ == "__main__":
    e2e.CASES.update({name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")})
    sys.exit(e2e.main())
