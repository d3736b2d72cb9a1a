#!/usr/bin/env python3
"""The installer as pkexec starts it (as root, the signature its one argument, the package on
standard input), on an application folder made for each case:

  installer_test.py INSTALLER KEY
"""
import base64
import fcntl
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

INSTALLER, KEY = sys.argv[1], sys.argv[2]
MARKER = "com.nerb.school.app\n"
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


def package(program, marker=MARKER):
    """A .tar.gz of an application folder whose executable is `program`."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        tar.add(program, arcname="./pebblekin")
        if marker is not None:
            info = tarfile.TarInfo("./bundle-identifier")
            info.size = len(marker)
            tar.addfile(info, io.BytesIO(marker.encode()))
    return out.getvalue()


def signed(data, key=KEY, legacy=False):
    path = os.path.join(WORK, "package.tar.gz")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", *(["-l"] if legacy else []), "-s", key, "-m", path, "-x", path + ".minisig"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def folder(name, marker=MARKER):
    """An installed application folder: the installer, an executable and the marker."""
    root = os.path.join(WORK, name)
    bundle = os.path.join(root, "lib", "pebblekin")
    os.makedirs(bundle)
    shutil.copy2(INSTALLER, os.path.join(bundle, "pebblekin-installer"))
    shutil.copy2("/bin/true", os.path.join(bundle, "pebblekin"))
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
new = package("/bin/false")
good = signed(new)
tampered = bytearray(new)
tampered[len(tampered) // 2] ^= 1

# Made once: gzip stamps the time, so a second make may differ from what was signed.
unmarked = package("/bin/false", None)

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
    with open(os.path.join(bundle, "pebblekin"), "rb") as f, open("/bin/false", "rb") as g:
        if f.read() != g.read():
            failures.append("the %s signed package: the folder does not hold the new executable" % form)
    if {k: v for k, v in tree(root).items() if not k.startswith(os.path.join("lib", "pebblekin"))} != beside:
        failures.append("the %s signed package: something beside the folder changed" % form)

# A folder of a user's own stays that user's.
root, bundle = folder("users-own")
user = 65534
for path in (bundle, *(os.path.join(bundle, n) for n in os.listdir(bundle))):
    os.lchown(path, user, user)
r = install(bundle, [good], new)
owners = {n: os.lstat(os.path.join(bundle, n)).st_uid for n in ["", *os.listdir(bundle)]}
if r.returncode != 0 or set(owners.values()) != {user}:
    failures.append("a user's own folder: status %d, owners %r" % (r.returncode, owners))

shutil.rmtree(WORK)
for f in failures:
    print("FAILED " + f)
sys.exit(1 if failures else 0)
