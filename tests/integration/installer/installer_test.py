#!/usr/bin/env python3
"""The installer as pkexec starts it (as root, the signature its one argument, the package on
standard input), on an application folder made for each case:

  installer_test.py INSTALLER KEY
"""
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from package_fixture import program, tar_gz  # noqa: E402
import package_fixture  # noqa: E402

INSTALLER, KEY = sys.argv[1], sys.argv[2]
MARKER = "com.nerb.school.app\n"
INSTALLED = "1.0.42"
WORK = tempfile.mkdtemp(prefix="installer-test-")


def tree(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            if os.path.isdir(path):
                out[os.path.relpath(path, root)] = "folder"
                continue
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def package(executable, marker=MARKER, extra=()):
    """A .tar.gz of an application folder whose executable is the bytes `executable`, with
    `extra` entries (name, mode, bytes or None for a folder)."""
    marked = [] if marker is None else [("./bundle-identifier", 0o644, marker.encode())]
    return tar_gz([("./pebblekin", 0o755, executable), *extra, *marked])


def signed(data, key=KEY, legacy=False):
    return package_fixture.signature(data, key, WORK, legacy)


def folder(name, marker=MARKER):
    """An installed application folder: the installer, an executable and the marker."""
    root = os.path.join(WORK, name)
    bundle = os.path.join(root, "lib", "pebblekin")
    os.makedirs(bundle)
    shutil.copy2(INSTALLER, os.path.join(bundle, "pebblekin-installer"))
    with open(os.path.join(bundle, "pebblekin"), "wb") as f:
        f.write(program("/bin/true", INSTALLED))
    os.chmod(os.path.join(bundle, "pebblekin"), 0o755)
    if marker is not None:
        with open(os.path.join(bundle, "bundle-identifier"), "w") as f:
            f.write(marker)
    with open(os.path.join(root, "lib", "notes.txt"), "w") as f:
        f.write("beside the folder\n")
    return root, bundle


def install(bundle, args, data):
    return subprocess.run([os.path.join(bundle, "pebblekin-installer"), *args], input=data, capture_output=True,
                          env={}, timeout=60)


other_key = os.path.join(WORK, "other.key")
subprocess.run(["minisign", "-G", "-W", "-p", other_key + ".pub", "-s", other_key], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
NEW = program("/bin/false", "1.0.43")
new = package(NEW)
good = signed(new)
tampered = bytearray(new)
tampered[len(tampered) // 2] ^= 1

# Made once: gzip stamps the time, so a second make may differ from what was signed.
unmarked = package(NEW, None)
older, same = package(program("/bin/false", "1.0.41")), package(program("/bin/false", INSTALLED))
# Its executable reports no version: nothing to rank.
unversioned = package(program("/bin/false", ""))

# name, folder marker, arguments, standard input, the error it must give
REFUSED = [
    ("no signature", MARKER, [], new, "usage: pebblekin-installer SIGNATURE < PACKAGE"),
    ("two arguments", MARKER, [good, good], new, "usage:"),
    ("signed by another key", MARKER, [signed(new, other_key)], new, "signature"),
    ("changed after signing", MARKER, [good], bytes(tampered), "signature"),
    ("no package", MARKER, [good], b"", "signature"),
    ("a folder that is not the application's", None, [good], new, "is not the application's own folder"),
    ("another application's folder", "org.example.other\n", [good], new, "is not the application's own folder"),
    ("a signed package without the marker", MARKER, [signed(unmarked)], unmarked, "holds no `bundle-identifier`"),
    ("an older version", MARKER, [signed(older)], older, "the package's version 1.0.41 is not newer than the installed "
     "1.0.42"),
    ("the installed version again", MARKER, [signed(same)], same, "the package's version 1.0.42 is not newer"),
    ("a package of no version", MARKER, [signed(unversioned)], unversioned, "cannot read the version of the package"),
]

failures = []
for name, marker, args, data, error in REFUSED:
    root, bundle = folder(name.replace(" ", "-").replace("'", ""), marker)
    before = tree(root)
    r = install(bundle, args, data)
    said = r.stderr.decode(errors="replace")
    if r.returncode != 1 or error not in said:
        failures.append("%s: status %d, said %r" % (name, r.returncode, said))
    if tree(root) != before:
        failures.append("%s: the folder changed" % name)

# Another install (another user's session) holds the lock beside the folder: refused, untouched.
root, bundle = folder("locked")
held = os.open(os.path.join(root, "lib", ".pebblekin.lock"), os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
before = tree(root)
r = install(bundle, [good], new)
said = r.stderr.decode(errors="replace")
if r.returncode != 1 or ("another install of the application is running in %s; try again once it has ended"
                         % os.path.join(root, "lib")) not in said:
    failures.append("a held lock: status %d, said %r" % (r.returncode, said))
if tree(root) != before:
    failures.append("a held lock: the folder changed")
os.close(held)

# The signed package from a caller, either form of signature: installed over the installer's own
# folder, nothing else changed, the lock let go.
for form, signature in (("prehashed", good), ("legacy", signed(new, legacy=True))):
    root, bundle = folder("approved-" + form)
    beside = {k: v for k, v in tree(root).items() if not k.startswith(os.path.join("lib", "pebblekin"))}
    r = install(bundle, [signature], new)
    if r.returncode != 0:
        failures.append("the %s signed package: status %d, said %r" % (form, r.returncode, r.stderr))
    with open(os.path.join(bundle, "pebblekin"), "rb") as f:
        if f.read() != NEW:
            failures.append("the %s signed package: the folder does not hold the new executable" % form)
    if {k: v for k, v in tree(root).items() if not k.startswith(os.path.join("lib", "pebblekin"))} != beside:
        failures.append("the %s signed package: something beside the folder changed" % form)

# Where anyone but root can change the installer or a folder above it, that one could run
# anything as root through the approval: refused, nothing changed. What a user may do to it.
def owned(user):
    return lambda path: os.lchown(path, user, user)


def mode_bits(bits):
    return lambda path: os.chmod(path, os.lstat(path).st_mode & 0o7777 | bits)


def acl(entry):
    return lambda path: subprocess.run(["setfacl", "-m", entry, path], check=True)


# name, the path relative to the made root ("" the root), the change, what the refusal names
CHANGEABLE = [
    ("a folder owned by a user", "lib/pebblekin", owned(65534), "is owned by user 65534"),
    ("an installer owned by a user", "lib/pebblekin/pebblekin-installer", owned(65534), "is owned by user 65534"),
    ("a prefix owned by a user", "", owned(65534), "is owned by user 65534"),
    ("a folder its group may write", "lib/pebblekin", mode_bits(0o020), "can be written by its group"),
    ("a folder above that all may write", "lib", mode_bits(0o002), "can be written by every user"),
    ("an installer all may write", "lib/pebblekin/pebblekin-installer", mode_bits(0o002), "can be written by every"),
    ("a folder a user may write by its access list", "lib/pebblekin", acl("u:65534:rwx"), "has an access list"),
]
for name, where, change, says in CHANGEABLE:
    root, bundle = folder(name.replace(" ", "-"))
    target = os.path.join(root, where) if where else root
    change(target)
    before = tree(root)
    r = install(bundle, [good], new)
    said = r.stderr.decode(errors="replace")
    if r.returncode != 1 or ("%s %s" % (target.rstrip("/"), says)) not in said or "Ask an administrator" not in said:
        failures.append("%s: status %d, said %r" % (name, r.returncode, said))
    if tree(root) != before:
        failures.append("%s: the folder changed" % name)

# A sticky folder that all may write (as /tmp) is no way in: only root moves what root owns there.
sticky = tempfile.mkdtemp(dir=WORK, prefix="sticky-")
os.chmod(sticky, 0o1777)
bundle = os.path.join(sticky, "lib", "pebblekin")
shutil.copytree(folder("for-sticky")[1], bundle)
r = install(bundle, [good], new)
if r.returncode != 0:
    failures.append("below a sticky folder: status %d, said %r" % (r.returncode, r.stderr))

# As root nothing set-id or writable by others comes out of a package, nor a device or FIFO.
modes = package(NEW, extra=[("./helper", 0o6755, b"#!/bin/sh\n"), ("./shared", 0o3777, None),
                            ("./shared/notes", 0o666, b"notes\n")])
root, bundle = folder("set-id")
r = install(bundle, [signed(modes)], modes)
got = {n: os.lstat(os.path.join(bundle, n)).st_mode & 0o7777 for n in ("helper", "shared", "shared/notes")}
if r.returncode != 0 or got != {"helper": 0o755, "shared": 0o1755, "shared/notes": 0o644}:
    failures.append("set-id and writable entries: status %d, modes %r" % (r.returncode, {k: oct(v) for k, v in
                                                                                        got.items()}))

shutil.rmtree(WORK)
for f in failures:
    print("FAILED " + f)
sys.exit(1 if failures else 0)
