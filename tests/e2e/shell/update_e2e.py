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
import pwd
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from package_fixture import program, signature, tar_gz  # noqa: E402
import shell_e2e as e2e  # noqa: E402  (the shell's cases: the stand-in, the application, the screen)
from shell_e2e import MAIN_TITLE, App, Standin, check, click, run, screenshot, wait_for  # noqa: E402

APP_FOLDER = os.path.join("lib", "pebblekin")
ACTION = "com.nerb.school.app.install-update"
USER = "pebblekin-e2e"  # the ordinary user of a machine-wide install
# The cases that start a system bus and polkitd of their own.
MACHINE_WIDE = ("machine-wide", "machine-wide-refused", "machine-wide-locked", "machine-wide-no-polkit",
                "machine-wide-users-folder", "machine-wide-attacks")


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
        # The tray icon's window bears the application's name too: main is no embedded one.
        for wid in run("xdotool", "search", "--name", "^%s$" % MAIN_TITLE, check_rc=False).split():
            m = re.search(r"= (\d+)", run("xprop", "-id", wid, "_NET_WM_PID", check_rc=False))
            embedded = "_XEMBED_INFO(" in run("xprop", "-id", wid, "_XEMBED_INFO", check_rc=False)
            if m and not embedded and e2e.Window(wid).viewable():
                return int(m.group(1)), wid
        return None
    pid, main = wait_for(launched, "main of the launched application", timeout=60)
    try:
        check(os.readlink("/proc/%d/exe" % pid) == os.path.join(prefix, APP_FOLDER, "pebblekin"),
              "it runs from the application folder")
        # A dock ties the running windows to the entry by their class.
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


def in_own_mounts():
    """Runs this case again in a mount namespace of its own, where /run and polkit's rules
    and actions are this run's: the system bus and polkitd it starts are the only ones its
    processes meet, whatever the machine runs, and no mount outlives the run."""
    if os.environ.get("PK_E2E_OWN_MOUNTS") != "1":
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv],
                   dict(os.environ, PK_E2E_OWN_MOUNTS="1"))


def ordinary_user():
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        run("useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
            USER)
        return pwd.getpwnam(USER)


class Daemon:
    def __init__(self, argv, out, **kw):
        self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, **kw)
        e2e.STARTED.append(self)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def system_bus(args, rule=None):
    """The machine's system bus and, given a polkit rule (JavaScript), polkitd judging by it.
    Run in in_own_mounts: /run, the rules and the actions are empty folders of this run."""
    policy = "/usr/share/polkit-1/actions/org.freedesktop.policykit.policy"
    with open(policy, "rb") as f:
        pkexec_action = f.read()  # polkit's own, which pkexec falls back on
    for folder in ("/run", "/etc/polkit-1/rules.d", "/usr/share/polkit-1/actions"):
        run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", folder)
    os.makedirs("/run/dbus")
    with open(policy, "wb") as f:
        f.write(pkexec_action)
    out = open(os.path.join(args.work, "system-bus.out"), "w")
    Daemon(["dbus-daemon", "--system", "--nofork", "--nopidfile"], out)
    wait_for(lambda: os.path.exists("/run/dbus/system_bus_socket"), "the system bus to listen", timeout=30)
    if rule is None:
        # Nor can the bus start it on demand: a machine without polkit.
        run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/usr/share/dbus-1/system-services")
        return
    with open("/etc/polkit-1/rules.d/50-pebblekin-e2e.rules", "w") as f:
        f.write(rule)
    Daemon(["/usr/lib/polkit-1/polkitd", "--no-debug"], out)
    wait_for(lambda: "true" in run("dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                   "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1",
                                   check_rc=False), "polkitd to take its name", timeout=30)


def rule(result):
    """A polkit rule answering `result` for the ordinary user's request of the install action."""
    return ('polkit.addRule(function(action, subject) {\n'
            '  if (action.id == "%s" && subject.user == "%s") return polkit.Result.%s;\n'
            '});\n' % (ACTION, USER, result))


def machine_wide(args, polkit_rule, prepare=None):
    """1.0.42 installed for all users into a root-owned prefix with its polkit action made
    known as scripts/install does, the system bus (and polkitd) up, `prepare` called with the
    prefix, and the application started by the ordinary user in a session of that user's
    own, accepting 1.0.43."""
    user = ordinary_user()
    os.chmod(args.work, 0o711)  # the user reaches the prefix, nothing else of the run
    prefix = os.path.join(args.work, "prefix")
    run("cmake", "--install", args.build, "--component", "update_e2e_1_0_42", "--prefix", prefix)
    system_bus(args, polkit_rule)
    run(os.path.join(args.source, "scripts", "install-polkit-action"), prefix)
    check(os.path.isfile("/usr/share/polkit-1/actions/%s.policy" % ACTION), "the action is where polkit reads it")
    with open(os.path.join(prefix, "lib", "notes.txt"), "w") as f:
        f.write("a file beside the application folder\n")
    home = tempfile.mkdtemp(dir=args.work, prefix="home-")
    os.chown(home, user.pw_uid, user.pw_gid)

    def as_user():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    session = open(os.path.join(args.work, "session-bus.out"), "w+")
    bus = Daemon(["dbus-daemon", "--session", "--nofork", "--print-address"], session, preexec_fn=as_user,
                 env=dict(os.environ, HOME=home))

    def address():
        session.flush()
        check(bus.proc.poll() is None, "the session bus ended")
        with open(session.name) as f:
            text = f.read()
        return text.strip() if text.endswith("\n") else None
    env = dict(os.environ, HOME=home, DBUS_SESSION_BUS_ADDRESS=wait_for(address, "the session bus", timeout=30))
    if prepare:
        prepare(prefix)
    before = tree(prefix)
    standin = publish(args)
    app = App(args, binary=os.path.join(prefix, "bin", "pebblekin"), env=env, user=user)
    app.wait_viewable(MAIN_TITLE, timeout=60)
    accept_update(args, app)
    return prefix, before, standin, app


def case_machine_wide(args):
    """An ordinary user accepts the update of a machine-wide install, an administrator
    approves (the polkit rule): the installer replaces the folder, the application starts
    again as 1.0.43, and nothing else changes."""
    prefix, before, standin, app = machine_wide(args, rule("YES"))
    folder = os.path.join(prefix, APP_FOLDER)
    wait_for(lambda: "更新成功，准备重启..." in app.stdout() or "更新失败" in app.stdout(), "the install to end",
             timeout=120)
    check("更新失败" not in app.stdout(), "the update installs: %r" % app.stdout().splitlines()[-3:])
    wait_for(lambda: any(r.get("appVersion") == "1.0.43" for r in standin.log()["reports"]),
             "the install report of 1.0.43", timeout=90)
    app.wait_viewable(MAIN_TITLE, timeout=60)
    check(app.alive(), "the relaunched application runs")
    check(standin.log()["package_requests"] == 1, "one download of the package")
    check(digest(os.path.join(folder, "pebblekin")) == digest(args.next_app), "the folder holds the 1.0.43 executable")
    check(os.stat(folder).st_uid == 0 and os.stat(os.path.join(folder, "pebblekin")).st_uid == 0,
          "the new folder is root's, as the old one was")
    app.stop()
    standin.stop()
    after = tree(prefix)
    changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
    check(all(k.startswith(APP_FOLDER + os.sep) for k in changed), "only the application folder changed: %r" % changed)


def refused(args, app, standin, prefix, before, why, downloads):
    failure = app.wait_viewable("更新失败", timeout=120)
    screenshot(args, "update-" + args.case, failure.info())
    lines = app.stdout().splitlines()
    start = lines.index("用户同意更新，开始下载...")
    said = [l for l in lines[start:] if l.startswith("更新失败: ")]
    check(said and why in said[0], "the failure line says why: %r" % said)
    check(standin.log()["package_requests"] == downloads, "the package was requested %d times" % downloads)
    check(app.alive(), "the application runs on")
    app.stop()
    standin.stop()
    check(tree(prefix) == before, "nothing in the prefix changed")


def case_machine_wide_refused(args):
    """The administrator refuses: the failure dialog, the folder and everything else as
    they were, the application running."""
    prefix, before, standin, app = machine_wide(args, rule("NO"))
    refused(args, app, standin, prefix, before, "an administrator's approval is needed to replace %s, and it was "
            "refused or cancelled" % os.path.join(prefix, APP_FOLDER), 1)


def case_machine_wide_locked(args):
    """Approved, but another install (another user's session) holds the lock beside the
    folder: the installer, as root, refuses with the lock's text, and nothing changes."""
    held = []

    def hold(prefix):
        fd = os.open(os.path.join(prefix, "lib", ".pebblekin.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        held.append(fd)
    prefix, before, standin, app = machine_wide(args, rule("YES"), hold)
    refused(args, app, standin, prefix, before, "failed to install the update: another install of the application "
            "is running in %s; try again once it has ended" % os.path.join(prefix, "lib"), 1)
    os.close(held[0])


def case_machine_wide_no_polkit(args):
    """No polkit on the machine: refused before anything is downloaded, saying what to do."""
    prefix, before, standin, app = machine_wide(args, None)
    refused(args, app, standin, prefix, before, "cannot ask for an administrator's approval (polkit does not "
            "answer on the system bus", 0)


class Shell:
    """A command run from the ordinary user's shell, as a pupil would type it: `sh -c`, as
    that user, with a plain environment and the resource limits `limits` ({resource: value}).
    Its standard input is the bytes `stdin`, read from a file as the application hands a
    package over, or, given None, a pipe the test feeds (`proc.stdin`)."""

    def __init__(self, args, user, command, stdin=b"", limits=None):
        home = tempfile.mkdtemp(dir=args.work, prefix="home-")
        os.chown(home, user.pw_uid, user.pw_gid)

        def as_user():
            for which, value in (limits or {}).items():
                resource.setrlimit(which, (value, value))
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
        source = subprocess.PIPE
        if stdin is not None:
            source = tempfile.TemporaryFile(dir=args.work)
            source.write(stdin)
            source.seek(0)
        self.errors = tempfile.TemporaryFile(dir=args.work)
        self.proc = subprocess.Popen(["sh", "-c", command], stdin=source, stdout=subprocess.DEVNULL,
                                     stderr=self.errors, preexec_fn=as_user, cwd=home,
                                     env={"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8"})
        e2e.STARTED.append(self)
        if stdin is not None:
            self.wait(timeout=120)

    def wait(self, timeout):
        """Its exit status, or None while it still runs after `timeout` seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def said(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()


def pkexec_install(args, user, prefix, package, signature, **kw):
    """`pkexec <the installer the action authorises> SIGNATURE < PACKAGE` from the user's shell."""
    installer = os.path.join(prefix, APP_FOLDER, "pebblekin-installer")
    return Shell(args, user, "pkexec %s %s" % (installer, signature), package, **kw)


def feed(shell, chunks, pause=0):
    """Writes the chunks to the command's standard input, `pause` seconds apart (the pace a
    caller sets), from a thread of its own, until the event it returns is set or the command
    stops reading. The input stays open after the last."""
    stop = threading.Event()

    def write():
        try:
            for chunk in chunks:
                if stop.is_set():
                    return
                shell.proc.stdin.write(chunk)
                shell.proc.stdin.flush()
                if pause:
                    stop.wait(pause)
        except (BrokenPipeError, ValueError):
            pass
    threading.Thread(target=write, daemon=True).start()
    return stop


def fixture_package(prefix, version, extra=()):
    """The .tar.gz of an application folder at `version`: the installed installer, the
    marker, a program of this machine reporting that version and `extra` entries (name,
    mode, bytes or None for a folder)."""
    with open(os.path.join(prefix, APP_FOLDER, "pebblekin-installer"), "rb") as f:
        installer = f.read()
    return tar_gz([("./pebblekin", 0o755, program("/bin/true", version)), ("./pebblekin-installer", 0o755, installer),
                   ("./bundle-identifier", 0o644, b"com.nerb.school.app\n"), *extra])


def sign(args, data):
    return signature(data, args.key, args.work)


def installed_version(prefix):
    with open(os.path.join(prefix, APP_FOLDER, "pebblekin"), "rb") as f:
        data = f.read()
    found = re.findall(rb"pebblekin-app-version=([^\0]+)\0", data)
    return found[-1].decode() if found else None


def root_alone(prefix):
    """The paths in and above the application folder that anyone but root may change."""
    bad = []
    folder = os.path.join(prefix, APP_FOLDER)
    paths = [os.path.join(d, n) for d, ds, fs in os.walk(folder) for n in ds + fs] + [folder]
    p = folder
    while p != "/":
        p = os.path.dirname(p)
        paths.append(p)
    for path in paths:
        st = os.lstat(path)
        sticky = os.path.isdir(path) and st.st_mode & 0o1000 and path != folder
        if st.st_uid != 0 or (not sticky and st.st_mode & 0o022) or st.st_mode & 0o6000:
            bad.append("%s %o uid %d" % (path, st.st_mode, st.st_uid))
    return bad


def root_lifts_limits():
    """Whether root may raise a hard resource limit here."""
    probe = ("import resource as r; r.setrlimit(r.RLIMIT_FSIZE, (1 << 20, 1 << 20)); "
             "r.setrlimit(r.RLIMIT_FSIZE, (r.RLIM_INFINITY, r.RLIM_INFINITY))")
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def case_machine_wide_users_folder(args):
    """The application folder of a machine-wide install owned by the ordinary user (once a
    supported layout): whoever owns it can put any program where the approval runs one as
    root. The application refuses before downloading and says what IT must do; the installer,
    started through pkexec from the user's shell, refuses too and changes nothing."""
    user = ordinary_user()

    def give_to_user(prefix):
        folder = os.path.join(prefix, APP_FOLDER)
        for path in [folder] + [os.path.join(folder, n) for n in os.listdir(folder)]:
            os.lchown(path, user.pw_uid, user.pw_gid)
    prefix, before, standin, app = machine_wide(args, rule("YES"), give_to_user)
    folder = os.path.join(prefix, APP_FOLDER)
    refused(args, app, standin, prefix, before, "%s/pebblekin-installer is owned by user %d, so its installer cannot "
            "be trusted to install for all users. Ask an administrator to give %s and every folder above it to root"
            % (folder, user.pw_uid, folder), 0)
    package = fixture_package(prefix, "1.0.43")
    r = pkexec_install(args, user, prefix, package, sign(args, package))
    installer = os.path.join(folder, "pebblekin-installer")
    check(r.proc.returncode == 1 and "%s is owned by user %d" % (installer, user.pw_uid) in r.said(),
          "the installer refuses a folder of the user's: status %d, said %r" % (r.proc.returncode, r.said()))
    check(tree(prefix) == before, "nothing in the prefix changed")
    check(installed_version(prefix) == "1.0.42", "1.0.42 stays installed")


def case_machine_wide_attacks(args):
    """A machine-wide install, an ordinary user whom a school's rule lets approve updates, and
    what that user can try from a shell with pkexec and the installer's own arguments: an
    older or the same signed version, a package fed a byte at a time to hold the install
    lock, a file-size limit to kill the installer midway, a package with set-id programs, and
    a package larger than the space left to users. Only a newer version is installed, by
    root alone, whole; nothing else comes of it."""
    user = ordinary_user()
    os.chmod(args.work, 0o711)
    # A small file system of its own, with blocks reserved for root as ext4 keeps them.
    image, disk = os.path.join(args.work, "disk.img"), os.path.join(args.work, "disk")
    with open(image, "wb") as f:
        f.truncate(256 << 20)
    run("mkfs.ext4", "-q", "-m", "10", image)
    os.makedirs(disk)
    run("mount", "-o", "loop", image, disk)
    prefix = os.path.join(disk, "prefix")
    run("cmake", "--install", args.build, "--component", "update_e2e_1_0_42", "--prefix", prefix)
    system_bus(args, rule("YES"))
    run(os.path.join(args.source, "scripts", "install-polkit-action"), prefix)
    folder = os.path.join(prefix, APP_FOLDER)
    lib = os.path.join(prefix, "lib")

    def attempt(version, says=None, extra=(), **kw):
        """One install of a fixture at `version` (with `extra` entries) through pkexec: refused
        saying `says`, or installed when `says` is None."""
        package = fixture_package(prefix, version, extra)
        before = tree(prefix)
        r = pkexec_install(args, user, prefix, package, sign(args, package), **kw)
        if says is None:
            check(r.proc.returncode == 0, "%s installs: status %d, said %r" % (version, r.proc.returncode, r.said()))
            check(installed_version(prefix) == version, "%s is installed" % version)
        else:
            check(r.proc.returncode == 1 and says in r.said(),
                  "%s is refused: status %d, said %r" % (version, r.proc.returncode, r.said()))
            check(tree(prefix) == before, "refusing %s changed nothing" % version)

    # Rolling the machine back, or installing the same release again.
    attempt("1.0.41", "the package's version 1.0.41 is not newer than the installed 1.0.42")
    attempt("1.0.42", "the package's version 1.0.42 is not newer than the installed 1.0.42")

    # A package fed a byte a second does not hold the lock: another session's install goes on
    # meanwhile, and the slow one is given up at its deadline, leaving nothing.
    drip_package = fixture_package(prefix, "1.0.43")
    drip = pkexec_install(args, user, prefix, None, sign(args, drip_package))
    dripping = feed(drip, (bytes([b]) for b in drip_package), pause=1)

    def installer_reading():
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                exe = os.readlink("/proc/%s/exe" % pid)
                fd0 = os.readlink("/proc/%s/fd/0" % pid)
            except OSError:
                continue
            if exe == os.path.join(folder, "pebblekin-installer") and fd0.startswith("pipe:"):
                return pid
        return None
    wait_for(installer_reading, "the installer to read the slow package", timeout=60)
    attempt("1.0.44")
    status = drip.wait(timeout=120)
    dripping.set()
    check(status == 1 and "the package did not arrive on standard input within 30 seconds" in drip.said(),
          "the slow package is given up: status %r, said %r" % (status, drip.said()))
    check(installed_version(prefix) == "1.0.44", "the slow package left 1.0.44 installed")

    # The caller's file-size limit (1 MiB; the package's installer alone is larger) is lifted;
    # where root itself may not raise a hard limit (a container without that right), the
    # install is refused before it starts. Either way it is never killed midway.
    limit = {resource.RLIMIT_FSIZE: 1 << 20}
    if root_lifts_limits():
        attempt("1.0.45", limits=limit)
    else:
        attempt("1.0.45", "it was started with a file-size limit of %d that it cannot lift" % (1 << 20), limits=limit)
        attempt("1.0.45")
    leftovers = [n for n in os.listdir(lib) if n.startswith(".pebblekin")]
    check(not leftovers, "nothing is left beside the folder: %r" % leftovers)

    # Set-id programs and folders or files that others may write come out as root's alone.
    attempt("1.0.46", extra=[("./helper", 0o6755, b"#!/bin/sh\nid\n"), ("./shared", 0o3777, None),
                             ("./shared/notes", 0o666, b"notes\n")])
    bad = root_alone(prefix)
    check(not bad, "root alone can change the installed folder and every folder above it: %r" % bad)
    w = Shell(args, user, "echo '#!/bin/sh' > %s" % os.path.join(folder, "pebblekin-installer"))
    check(w.proc.returncode != 0, "the user cannot write the installer")

    # More than the space left to users: given up before it takes the blocks kept for root.
    st = os.statvfs(lib)
    available, reserved = st.f_bavail * st.f_frsize, (st.f_bfree - st.f_bavail) * st.f_frsize
    check(reserved > 8 << 20, "the file system keeps blocks for root: %d bytes" % reserved)
    package = fixture_package(prefix, "1.0.47")
    flood = pkexec_install(args, user, prefix, None, sign(args, package))
    total = available + reserved // 2
    flooding = feed(flood, (bytes(min(1 << 20, total - at)) for at in range(0, total, 1 << 20)))
    # Held open after the last byte: only the installer's own refusal ends it soon.
    status = flood.wait(timeout=45)
    flooding.set()
    check(status == 1 and "the package does not fit in the free space of %s" % lib in flood.said(),
          "a package larger than the free space is refused: status %r, said %r" % (status, flood.said()))
    wait_for(lambda: os.statvfs(lib).f_bfree * st.f_frsize >= st.f_bfree * st.f_frsize - (1 << 20),
             "the copy's blocks to be free again", timeout=30)
    check(installed_version(prefix) == "1.0.46", "1.0.46 stays installed")


CASES = {name[5:].replace("_", "-"): fn for name, fn in globals().items() if name.startswith("case_")}


def extra_arguments(p):
    for name in ("--build", "--source", "--next-app", "--key"):
        p.add_argument(name, required=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] in MACHINE_WIDE:
        in_own_mounts()
    e2e.CASES = CASES
    sys.exit(e2e.main(extra_arguments))
