#!/usr/bin/env python3
"""Draws the bundle icons: a rounded pebble with a small sprout, on a transparent ground.

Run from this folder; writes 32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico.
Pure standard library, so the drawing is reproducible anywhere.
"""
import math
import struct
import zlib


def pebble(size):
    """RGBA rows (straight alpha), supersampled 4x4 per pixel."""
    rows = []
    s = 4
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(s):
                for sx in range(s):
                    u = (x + (sx + 0.5) / s) / size * 2 - 1
                    v = (y + (sy + 0.5) / s) / size * 2 - 1
                    rgba = sample(u, v)
                    a = rgba[3]
                    for i in range(3):
                        acc[i] += rgba[i] * a
                    acc[3] += a
            n = s * s
            a = acc[3] / n
            if a > 0:
                r, g, b = (acc[i] / acc[3] for i in range(3))
            else:
                r = g = b = 0
            row += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(row))
    return rows


def sample(u, v):
    # The pebble: a slightly flattened, tilted ellipse in the lower part.
    c, s_ = math.cos(-0.25), math.sin(-0.25)
    pu, pv = u * c - (v - 0.18) * s_, u * s_ + (v - 0.18) * c
    d = (pu / 0.86) ** 2 + (pv / 0.62) ** 2
    if d <= 1.0:
        shade = 0.55 + 0.45 * (1 - d) - 0.25 * (pv + 0.6)
        shade = max(0.0, min(1.0, shade))
        base = (72, 132, 196)
        hi = (168, 214, 245)
        col = tuple(base[i] + (hi[i] - base[i]) * shade for i in range(3))
        # A light spot up left.
        if (pu + 0.35) ** 2 / 0.05 + (pv + 0.25) ** 2 / 0.015 < 1:
            col = (235, 245, 252)
        return (*col, 1.0)
    # The sprout: a stem and two leaves above the pebble.
    if abs(u - 0.02) < 0.055 and -0.62 < v < -0.38:
        return (76, 160, 84, 1.0)
    for cx, cy, ang in ((-0.2, -0.68, 0.6), (0.24, -0.72, -0.6)):
        cu, cv = u - cx, v - cy
        ru = cu * math.cos(ang) - cv * math.sin(ang)
        rv = cu * math.sin(ang) + cv * math.cos(ang)
        if (ru / 0.22) ** 2 + (rv / 0.1) ** 2 <= 1:
            return (96, 186, 98, 1.0)
    return (0, 0, 0, 0.0)


def png(size):
    raw = b"".join(b"\x00" + r for r in pebble(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, body = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return head + entries + body


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


if __name__ == "__main__":
    p32, p128, p256 = png(32), png(128), png(256)
    for name, data in (("32x32.png", p32), ("128x128.png", p128), ("128x128@2x.png", p256)):
        with open(name, "wb") as f:
            f.write(data)
    with open("icon.ico", "wb") as f:
        f.write(ico([(32, p32), (128, p128), (256, p256)]))
    with open("icon.icns", "wb") as f:
        f.write(icns([(b"ic07", p128), (b"ic08", p256)]))
