#!/usr/bin/python3
"""Writes the programs' icon file: the source picture scaled to the seven icon sizes, each image
a minimal PNG (8-bit RGBA, not interlaced, only IHDR, IDAT and IEND) written here with zlib so
that no other chunk appears.

usage: make_icon.py <source picture> <output .ico>
"""
import struct
import sys
import zlib

from PIL import Image

SIZES = (16, 24, 32, 48, 64, 128, 256)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def minimal_png(image):
    width, height = image.size
    raw = image.tobytes()
    stride = width * 4
    # Filter type 0 (none) in front of every row.
    rows = b"".join(b"\x00" + raw[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def icon_file(images):
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries, blobs = b"", b""
    for size, png in images:
        side = 0 if size == 256 else size
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset)
        blobs += png
        offset += len(png)
    return directory + entries + blobs


def main(source, output):
    picture = Image.open(source).convert("RGBA")
    images = [(size, minimal_png(picture.resize((size, size), Image.LANCZOS)))
              for size in SIZES]
    with open(output, "wb") as out:
        out.write(icon_file(images))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
