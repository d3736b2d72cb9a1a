"""Update packages made for a test: application executables that report a version, the
.tar.gz of a folder, and its minisign signature as the installer takes it."""
import base64
import io
import os
import subprocess
import tarfile


def program(path, version):
    """The program at `path` reporting `version` as the application's executable does."""
    with open(path, "rb") as f:
        return f.read() + b"\0pebblekin-app-version=" + version.encode() + b"\0"


def tar_gz(entries):
    """A .tar.gz of the entries (name, mode, bytes or None for a folder), in that order."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, mode, data in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def signature(data, key, work, legacy=False):
    """The base64 of the minisign signature of `data` by the secret key file `key`."""
    path = os.path.join(work, "package.tar.gz")
    with open(path, "wb") as f:
        f.write(data)
    subprocess.run(["minisign", "-S", *(["-l"] if legacy else []), "-s", key, "-m", path, "-x", path + ".minisig"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()
