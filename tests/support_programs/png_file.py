"""An RGBA PNG file from its pixel rows, for the checks' fixtures (Python standard library only)."""

import struct
import zlib


def rgba_png(width, height, raw):
    """The PNG file of a width x height RGBA image whose rows, each led by its filter byte, are `raw`."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw)))
            + chunk(b"IEND", b""))
