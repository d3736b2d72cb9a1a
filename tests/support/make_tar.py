#!/usr/bin/env python3
"""Writes a .tar.gz with exactly the entries given, including ones no tar tool would make.

  make_tar.py OUT ENTRY...
  ENTRY: file:NAME=CONTENT  file+x:NAME=CONTENT  copy+x:NAME=PATH  dir:NAME
         symlink:NAME=TARGET  hardlink:NAME=TARGET  fifo:NAME
  copy+x: an executable file whose content is the file at PATH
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
            if kind in ("file", "file+x", "copy+x"):
                if kind == "copy+x":
                    with open(value, "rb") as f:
                        data = f.read()
                else:
                    data = value.encode()
                info.size = len(data)
                info.mode = 0o644 if kind == "file" else 0o755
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
