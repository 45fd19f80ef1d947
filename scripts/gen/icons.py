#!/usr/bin/env python3
"""Draws the application icon (a badge coming out of a printer on a rounded blue tile) and writes
it as 8-bit RGBA PNGs of 256, 128, 64, 48, 32 and 16 pixels into src/config/icons/.

The 128-pixel file is the application icon the program holds in its constant data; the 256-pixel
file's pixels are the default window icon; all six make the Windows icon group. Every size is drawn
from the same shapes (not scaled from another size), 4x4 samples a pixel.

    scripts/gen/icons.py            # writes the files
    scripts/gen/icons.py --check    # fails when a committed file differs from what it would write
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (256, 128, 64, 48, 32, 16)
SAMPLES = 4
OUT_DIR = Path(__file__).resolve().parents[2] / "src" / "config" / "icons"

TILE_TOP = (0x2A, 0x6F, 0xDB)
TILE_BOTTOM = (0x17, 0x3F, 0x9E)
PRINTER = (0xF4, 0xF6, 0xFA)
PRINTER_SHADE = (0xC9, 0xD3, 0xE6)
SLOT = (0x1B, 0x2B, 0x4F)
CARD = (0xFF, 0xFF, 0xFF)
CARD_BAND = (0xF2, 0xA5, 0x1A)
PERSON = (0x2A, 0x6F, 0xDB)
TEXT_LINE = (0xB4, 0xBE, 0xD2)
LIGHT = (0x3D, 0xD6, 0x8C)


def rounded_rect(x, y, left, top, right, bottom, radius):
    """Signed distance (negative inside) to a rectangle with rounded corners, unit coordinates."""
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0) - radius


def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def shade(x, y):
    """The colour (r, g, b, a in 0..1) at one point of the unit square, or None outside the tile."""
    if rounded_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.2) > 0:
        return None
    t = y
    colour = tuple((a + (b - a) * t) / 255 for a, b in zip(TILE_TOP, TILE_BOTTOM))

    def over(c):
        return tuple(v / 255 for v in c)

    # Paper tray behind the printer.
    if rounded_rect(x, y, 0.30, 0.14, 0.70, 0.40, 0.03) <= 0:
        colour = over(PRINTER_SHADE)
    # Printer body, with a darker lower half and an output slot.
    if rounded_rect(x, y, 0.16, 0.32, 0.84, 0.66, 0.07) <= 0:
        colour = over(PRINTER if y < 0.52 else PRINTER_SHADE)
        if circle(x, y, 0.74, 0.41, 0.035) <= 0:
            colour = over(LIGHT)
    if rounded_rect(x, y, 0.24, 0.55, 0.76, 0.60, 0.02) <= 0:
        colour = over(SLOT)
    # The badge coming out of the slot: a card with a band, a person and two text lines.
    if rounded_rect(x, y, 0.30, 0.57, 0.70, 0.90, 0.04) <= 0:
        colour = over(CARD)
        if y < 0.64:
            colour = over(CARD_BAND)
        if circle(x, y, 0.41, 0.73, 0.055) <= 0:
            colour = over(PERSON)
        if rounded_rect(x, y, 0.50, 0.69, 0.65, 0.72, 0.012) <= 0:
            colour = over(TEXT_LINE)
        if rounded_rect(x, y, 0.50, 0.76, 0.62, 0.79, 0.012) <= 0:
            colour = over(TEXT_LINE)
        if rounded_rect(x, y, 0.34, 0.82, 0.65, 0.85, 0.012) <= 0:
            colour = over(TEXT_LINE)
    return colour + (1.0,)


def render(size):
    """RGBA rows, top first, as bytes: the average of SAMPLES x SAMPLES points per pixel."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1.0
            alpha = acc[3] / n
            if acc[3] == 0:
                row += b"\0\0\0\0"
            else:
                # Straight (not premultiplied) colour: the mean of the covered samples.
                row += bytes(round(v / acc[3] * 255) for v in acc[:3]) + bytes([round(alpha * 255)])
        rows.append(bytes(row))
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prev):
    out = bytearray(len(row))
    for i, v in enumerate(row):
        a = row[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out[i] = (v - pred) & 0xFF
    return bytes(out)


def png(rows, size):
    """An 8-bit RGBA, non-interlaced PNG; each row takes the filter with the smallest sum."""
    raw = bytearray()
    prev = bytes(size * 4)
    for row in rows:
        candidates = [filter_row(k, row, prev) for k in range(5)]
        kind = min(range(5), key=lambda k: sum(v if v < 128 else 256 - v for v in candidates[k]))
        raw += bytes([kind]) + candidates[kind]
        prev = row

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    check = "--check" in sys.argv[1:]
    OUT_DIR.mkdir(parents=True, exist_ok=True)
    stale = []
    for size in SIZES:
        data = png(render(size), size)
        path = OUT_DIR / f"icon-{size}.png"
        if check:
            if not path.exists() or path.read_bytes() != data:
                stale.append(path.name)
        else:
            path.write_bytes(data)
            print(f"{path.relative_to(OUT_DIR.parents[2])}: {len(data)} bytes")
    if stale:
        print("icons differ from scripts/gen/icons.py: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
