#!/usr/bin/env python3
"""End-to-end cases of an update, on the real application installed by the install step,
against the loopback stand-in publishing a release that scripts/make-release built. On
the display of tests/support/with-desktop. One case per run:

  update_e2e.py CASE --build DIR --source DIR --app BIN --next-app BIN --key KEY
                --standin standin.py --state DIR --web-port P --tls-port Q --shots DIR
"""
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shell_e2e as e2e  # noqa: E402  (the shell's cases: the stand-in, the application, the screen)
from shell_e2e import MAIN_TITLE, App, Standin, check, click, run, screenshot, wait_for  # noqa: E402

APP_FOLDER = os.path.join("lib", "pebblekin")


def tree(root, leave_out=None):
    """Every path under root (but the left-out folder) with its kind and content digest."""
    out = {}
    for folder, dirs, files in os.walk(root):
        if leave_out and os.path.abspath(folder) == os.path.abspath(leave_out):
            dirs[:] = []
            continue
        for name in dirs + files:
            path = os.path.join(folder, name)
            if leave_out and os.path.abspath(path) == os.path.abspath(leave_out):
                out[os.path.relpath(path, root)] = "the application folder"
                continue
            st = os.lstat(path)
            if os.path.islink(path):
                what = "link " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    what = "file %o %s" % (st.st_mode, hashlib.sha256(f.read()).hexdigest())
            else:
                what = "folder %o" % st.st_mode
            out[os.path.relpath(path, root)] = what
    return out


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def publish(args):
    """The 1.0.43 release as the maker publishes it, served by the stand-in."""
    release = os.path.join(args.work, "release")
    run(os.path.join(args.source, "scripts", "make-release"), "--build", args.build, "--component", "update_e2e_1_0_43",
        "--key", args.key, "--base-url", "https://127.0.0.1:%d/releases" % args.tls_port, "--out", release,
        "--notes", "stand-in release 1.0.43")
    return Standin(args, ["--release-dir", release])


def accept_update(args, app):
    """Waits for the consent dialog and clicks its "更新" button, the first of the two."""
    wait_for(lambda: "发现新版本: 1.0.43" in app.stdout(), "the update check to find 1.0.43", timeout=90)
    dialog = app.wait_viewable("发现新版本", timeout=30)
    wait_for(lambda: "=" in run("xprop", "-id", dialog.wid, "_NET_FRAME_EXTENTS", check_rc=False),
             "the window manager to frame the dialog", timeout=30)
    e2e.painted_and_still(e2e.ScreenGrabber(), dialog.info(), "the dialog to be drawn")
    info = dialog.info()
    screenshot(args, "update-consent-" + args.case, info)
    # The buttons share the dialog's bottom row, "更新" on the left, "稍后" on the right.
    click(info["x"] + info["width"] // 4, info["y"] + info["height"] - 18)
    app.wait_hidden("发现新版本", timeout=30)


def case_journey(args):
    """Installed, offered 1.0.43, the user clicks "更新": downloaded, verified, installed
    and relaunched as 1.0.43; nothing outside the application folder changes."""
    prefix = os.path.join(args.work, "prefix")
    run("cmake", "--install", args.build, "--component", "update_e2e_1_0_42", "--prefix", prefix)
    folder = os.path.join(prefix, APP_FOLDER)
    with open(os.path.join(prefix, "lib", "my-notes.txt"), "w") as f:
        f.write("a user's file beside the application folder\n")
    with open(os.path.join(prefix, "my-file.txt"), "w") as f:
        f.write("a user's file in its parent\n")
    entry = os.path.join(prefix, "share", "applications", "com.nerb.school.app.desktop")
    with open(entry, encoding="utf-8") as f:
        text = f.read()
    check('Exec="%s"' % os.path.join(prefix, "bin", "pebblekin") in text, "the desktop entry starts the launcher")
    outside = tree(prefix, leave_out=folder)
    standin = publish(args)

    app = App(args, binary=os.path.join(prefix, "bin", "pebblekin"))
    app.wait_viewable(MAIN_TITLE, timeout=60)
    wait_for(lambda: any(r.get("appVersion") == "1.0.42" for r in standin.log()["reports"]),
             "the install report of 1.0.42", timeout=60)
    accept_update(args, app)
    wait_for(lambda: "更新成功，准备重启..." in app.stdout() or "更新失败" in app.stdout(), "the install to end",
             timeout=120)
    lines = app.stdout().splitlines()
    check("更新失败" not in app.stdout(), "the update installs: %r" % lines[-5:])
    start = lines.index("用户同意更新，开始下载...")
    check(lines[start + 1].startswith("下载进度: "), "progress lines follow: %r" % lines[start:start + 3])
    done = lines.index("下载完成")
    check(all(l.startswith("下载进度: ") for l in lines[start + 1:done]), "only progress lines while downloading")
    total = lines[done - 1].split(": ")[1].split("/")
    check(total[0] == total[1] and int(total[0]) > 0, "the last progress line counts the whole package: %r" % total)
    check(lines[done + 1] == "更新成功，准备重启...", "installed after the download: %r" % lines[done:done + 2])
    check(standin.log()["package_requests"] == 1, "one download of the package")

    # The same process starts again from the new executable, shows main and reports 1.0.43.
    wait_for(lambda: any(r.get("appVersion") == "1.0.43" for r in standin.log()["reports"]),
             "the install report of 1.0.43", timeout=90)
    main = app.wait_viewable(MAIN_TITLE, timeout=60)
    screenshot(args, "update-relaunched", main.info())
    check(app.alive(), "the relaunched application runs")
    # It is the session's one application: a launch now hands over to it.
    e2e.launch_again(app, os.path.join(prefix, "bin", "pebblekin"))
    check(app.alive(), "the relaunched application runs on after a second launch")
    wait_for(lambda: app.stdout().count("当前已是最新版本") >= 1, "the relaunched check to find nothing newer",
             timeout=60)
    check(digest(os.path.join(folder, "pebblekin")) == digest(args.next_app), "the folder holds the 1.0.43 executable")
    with open(os.path.join(folder, "bundle-identifier")) as f:
        check(f.read() == "com.nerb.school.app\n", "the new folder carries the marker")
    app.stop()
    standin.stop()
    check(tree(prefix, leave_out=folder) == outside, "nothing outside the application folder changed")


def case_menu(args):
    """Installed by the install step, the application starts from its desktop entry as the
    application menu starts it, from the application folder, with its icons in the theme."""
    prefix = os.path.join(args.work, "prefix")
    run("cmake", "--install", args.build, "--component", "update_e2e_1_0_42", "--prefix", prefix)
    share = os.path.join(prefix, "share")
    for size, pixels in (("32x32", 32), ("128x128", 128), ("128x128@2", 256)):
        icon = os.path.join(share, "icons", "hicolor", size, "apps", "com.nerb.school.app.png")
        out = run("identify", "-format", "%w %h", icon)
        check(out.split() == [str(pixels)] * 2, "the %s icon is %d pixels square: %r" % (size, pixels, out))
    entry = os.path.join(share, "applications", "com.nerb.school.app.desktop")
    with open(entry, encoding="utf-8") as f:
        fields = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    check(fields.get("Name") == "Pebblekin" and fields.get("Comment") == "Pebblekin桌面版"
          and fields.get("Icon") == "com.nerb.school.app" and fields.get("Type") == "Application",
          "the desktop entry names the application: %r" % fields)
    standin = Standin(args)
    env = dict(os.environ, XDG_DATA_DIRS=share + ":" + os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share"),
               XDG_DATA_HOME=os.path.join(args.work, "data"), NO_AT_BRIDGE="1")
    subprocess.run(["gio", "launch", entry], env=env, check=True, timeout=60)

    def launched():
        for wid in run("xdotool", "search", "--name", "^%s$" % MAIN_TITLE, check_rc=False).split():
            m = re.search(r"= (\d+)", run("xprop", "-id", wid, "_NET_WM_PID", check_rc=False))
            if m and e2e.Window(wid).viewable():
                return int(m.group(1))
        return None
    pid = wait_for(launched, "main of the launched application", timeout=60)
    try:
        check(os.readlink("/proc/%d/exe" % pid) == os.path.join(prefix, APP_FOLDER, "pebblekin"),
              "it runs from the application folder")
        # A dock ties the running windows to the entry by their class.
        main = next(wid for wid in run("xdotool", "search", "--pid", str(pid)).split()
                    if e2e.title_of(wid) == MAIN_TITLE and e2e.Window(wid).viewable())
        wm_class = re.findall(r'"([^"]*)"', run("xprop", "-id", main, "WM_CLASS"))
        check(len(wm_class) == 2 and fields.get("StartupWMClass") == wm_class[1],
              "the entry's StartupWMClass %r is main's class %r" % (fields.get("StartupWMClass"), wm_class))
        screenshot(args, "update-menu-launched")
    finally:
        os.kill(pid, signal.SIGTERM)
    standin.stop()


def case_refusal(args):
    """The binary in a plain folder among the user's files: the update is refused before
    anything is downloaded, the failure dialog shows, and nothing on disk changes."""
    plain = os.path.join(args.work, "Downloads")
    os.makedirs(plain)
    binary = os.path.join(plain, "pebblekin")
    shutil.copy2(args.app, binary)
    for name, text in (("report.pdf", "a user's document"), ("photo.jpg", "a user's photo")):
        with open(os.path.join(plain, name), "w") as f:
            f.write(text)
    refused_before_download(args, binary, "update-refused", plain, lambda line: line.startswith(
        "更新失败: %s is not the application's own folder" % plain))


def refused_before_download(args, binary, shot, watched, says):
    """Runs the application from `binary` and accepts the offered update: it is refused
    before anything is downloaded, the failure dialog shows, its line passes `says`, the
    application runs on and nothing under `watched` changes."""
    before = tree(watched)
    standin = publish(args)
    app = App(args, binary=binary)
    app.wait_viewable(MAIN_TITLE, timeout=60)
    accept_update(args, app)
    failure = app.wait_viewable("更新失败", timeout=60)
    screenshot(args, shot, failure.info())
    lines = app.stdout().splitlines()
    start = lines.index("用户同意更新，开始下载...")
    check(says(lines[start + 1]), "the failure line says why: %r" % lines[start + 1:start + 2])
    check(not any(l.startswith("下载") for l in lines[start:]), "nothing was downloaded")
    check(standin.log()["package_requests"] == 0, "the package was never requested")
    check(app.alive(), "the application runs on")
    check(tree(watched) == before, "nothing on disk changed")
    app.stop()
    standin.stop()


def case_locked(args):
    """Another install holds the lock beside the installed application folder (another
    user's session, the install step): the accepted update is refused before anything is
    downloaded, the failure dialog says why, and nothing on disk changes."""
    prefix = os.path.join(args.work, "prefix")
    run("cmake", "--install", args.build, "--component", "update_e2e_1_0_42", "--prefix", prefix)
    lib = os.path.join(prefix, "lib")
    # Held as every installing process takes it: flock on the lock file beside the folder.
    held = os.open(os.path.join(lib, ".pebblekin.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    says = ("更新失败: failed to install the update: another install of the application is running in %s; "
            "try again once it has ended" % lib)
    refused_before_download(args, os.path.join(prefix, "bin", "pebblekin"), "update-locked", prefix,
                            lambda line: line == says)
    os.close(held)


CASES = {name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")}


def extra_arguments(p):
    for name in ("--build", "--source", "--next-app", "--key"):
        p.add_argument(name, required=True)


if __name__ == "__main__":
    e2e.CASES = CASES
    sys.exit(e2e.main(extra_arguments))
