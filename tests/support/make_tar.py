#!/usr/bin/env python3
"""Writes a .tar.gz with exactly the entries given, including ones no tar tool would make.

  make_tar.py OUT ENTRY...
  ENTRY: file:NAME=CONTENT  file+x:NAME=CONTENT  dir:NAME  symlink:NAME=TARGET
         hardlink:NAME=TARGET  fifo:NAME
"""
import io
import sys
import tarfile


def main():
    out, entries = sys.argv[1], sys.argv[2:]
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for e in entries:
            kind, _, rest = e.partition(":")
            name, _, value = rest.partition("=")
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            data = None
            if kind in ("file", "file+x"):
                data = value.encode()
                info.size = len(data)
                info.mode = 0o755 if kind == "file+x" else 0o644
            elif kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
            elif kind == "symlink":
                info.type, info.linkname = tarfile.SYMTYPE, value
            elif kind == "hardlink":
                info.type, info.linkname = tarfile.LNKTYPE, value
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            else:
                raise SystemExit("unknown entry kind " + kind)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


if __name__ == "__main__":
    main()
