#!/usr/bin/env python3
"""End-to-end case of the page bridge on the real application: which pages in main have it.
With the helpers and the command line of shell_e2e.py:

  bridge_e2e.py CASE --app BIN --dev-port D [--dev-app BIN] --standin standin.py --state DIR
                --web-port P --tls-port Q

D is the port of the builds' development origin (http://localhost:D), where the stand-in
serves its pages of other origins; --dev-app is a development build of the same settings.
"""
import json
import os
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


def start_probed(args):
    """The application on the probed school's page, with the stand-in's pages of other origins
    on the development origin's port; the school's page has the bridge and its stream is open."""
    standin, app, main = start(args, ["--bridge-probe", "--foreign-port", str(args.dev_port)])
    check(next_note(standin, "school bridge=", 0, "the school's page").startswith("object id answered \""),
          "the school's page has the bridge and reads the identity: %r" % notes(standin, "school bridge="))
    wait_for(lambda: notes(standin, "school listening"), "the school's event stream")
    return standin, app, main, standin.base + "/"


def go(standin, way, to):
    """Takes main from the school's page to `to`; returns how many school pages came before."""
    schools = len(notes(standin, "school bridge="))
    check(standin.emit(json.dumps({"way": way, "to": to}), kind="go") >= 1, "the school's page took %s" % way)
    return schools


def back_on_school(standin, schools, listening, after):
    restored = next_note(standin, "school bridge=", schools, "the school's page again after " + after)
    check(restored.startswith("object id answered \""), "%s: back on the school's page, the bridge: %r" %
          (after, restored))
    wait_for(lambda: len(notes(standin, "school listening")) > listening, "the school's stream after " + after)
    return restored


def school_call(standin, command, body=None):
    seen = len(notes(standin, "school call " + command + " "))
    check(standin.emit(json.dumps([command, body or {}]), kind="call") >= 1, "the school's page took the call")
    return lambda: next_note(standin, "school call " + command + " ", seen, "the answer to " + command)


def case_foreign_pages(args):
    """Each way a page in main can take it to another origin leaves that page with no page
    bridge and no shell command it can reach; the way back to the school's page gives the
    bridge back, and the school's page reaches every command."""
    standin, app, main, school = start_probed(args)
    other_port = "http://127.0.0.1:%d" % args.dev_port
    other_host = "http://127.0.0.2:%d" % args.web_port
    other_name = "http://localhost:%d" % args.web_port
    # Whatever listens on the development origin's port, outside a development build.
    development = "http://localhost:%d" % args.dev_port
    ways = [("link", other_port), ("form", other_host), ("meta-refresh", other_name), ("redirect", other_port),
            ("javascript", other_host), ("another-port", other_port), ("another-host-name", other_name),
            ("development-origin", development)]
    for way, origin in ways:
        listening = len(notes(standin, "school listening"))
        to = "%s/foreign?way=%s&back=%s" % (origin, way, urllib.parse.quote(school, safe=""))
        schools = go(standin, way, to)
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
        back_on_school(standin, schools, listening, "the " + way)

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
        answer = school_call(standin, command, {"payload": summons} if command == "trigger_summon" else None)
        # The menu answers once it has closed.
        effects.get(command, lambda: None)()
        got = answer()
        check(got.startswith("answered "), "the school's page reaches %s: %r" % (command, got))
        if command == "get_machine_id_cmd":
            check(len(json.loads(got[len("answered "):])) > 0, "an identity: %r" % got)
    app.stop()
    standin.stop()


def case_development_build(args):
    """In a development build the development origin's page has the bridge and reads the
    school's identity through it."""
    args.app = args.dev_app
    standin, app, main, school = start_probed(args)
    identity = notes(standin, "school bridge=")[0][len("object id answered "):]
    listening = len(notes(standin, "school listening"))
    to = "http://localhost:%d/foreign?way=development-build&commands=get_machine_id_cmd&back=%s" % (
        args.dev_port, urllib.parse.quote(school, safe=""))
    schools = go(standin, "another-port", to)
    has = json.loads(next_note(standin, "foreign has development-build ", 0, "the development origin's page"))
    check(has["bridge"] == "object", "the development origin's page has the bridge: %r" % has)
    report = json.loads(next_note(standin, "foreign development-build ", 0, "its answers"))
    check(report["bridged"]["get_machine_id_cmd"] == "answered " + identity,
          "it reads the school's identity: %r (the school's: %s)" % (report, identity))
    back_on_school(standin, schools, listening, "the development origin's page")
    app.stop()
    standin.stop()


REFUSAL = "refused a navigation to the application's own page"


def case_local_pages(args):
    """However a page of another origin in main tries to take main, or a frame of it, to one of
    the application's own pages, main stays on that page; back on the school's page, main
    works as before."""
    standin, app, main, school = start_probed(args)
    foreign = "http://127.0.0.1:%d" % args.dev_port
    tries = [("location", "/floating"), ("location", "/summon"), ("location", "/"), ("link", "/floating"),
             ("form", "/summon"), ("redirect", "/floating"), ("meta-refresh", "/floating"), ("iframe", "/floating")]
    for how, route in tries:
        way = "%s-%s" % (how, route.strip("/") or "root")
        local = "pebblekin://localhost" + route
        listening = len(notes(standin, "school listening"))
        refused = app.stderr().count(REFUSAL)
        to = "%s/foreign?way=%s&how=%s&local=%s&back=%s" % (foreign, way, how, urllib.parse.quote(local, safe=""),
                                                             urllib.parse.quote(school, safe=""))
        schools = go(standin, "another-port", to)
        next_note(standin, "foreign trying " + way, 0, "the foreign page of " + way)
        wait_for(lambda: app.stderr().count(REFUSAL) > refused, "main to refuse %s to %s" % (how, local), timeout=30)
        check(local in app.stderr().split(REFUSAL)[-1].split("\n")[0], "%s: the refusal names %s: %r" %
              (way, local, app.stderr()[-500:]))
        standin.emit("", kind="back")
        stayed = json.loads(next_note(standin, "foreign stayed " + way + " ", 0, "the foreign page after " + way))
        check(stayed["href"].startswith(foreign + "/foreign?") and stayed["bridge"] == "undefined",
              "%s: main is still on the foreign page: %r" % (way, stayed))
        back_on_school(standin, schools, listening, way)
    # Main still does what the school's page asks of it.
    answer = school_call(standin, "hide_main_show_floating")
    app.wait_hidden(MAIN_TITLE)
    app.wait_viewable(FLOATING_TITLE)
    check(answer().startswith("answered"), "the school's page hides main")
    answer = school_call(standin, "restore_main")
    app.wait_viewable(MAIN_TITLE)
    check(answer().startswith("answered"), "the school's page brings main back")
    app.stop()
    standin.stop()


def arguments(p):
    p.add_argument("--dev-port", type=int, required=True)
    p.add_argument("--dev-app")


if __name__ == "__main__":
    e2e.CASES.update({name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")})
    sys.exit(e2e.main(arguments))
