#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Turns the first frame of a binary PGM into a PNG, optionally cropped
and enlarged, for the README's picture of a grabbed frame.

    pgm-to-png.py IN.pgm OUT.png [X Y W H SCALE]
"""
import struct
import sys
import zlib


def read_pgm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P5" or int(fields[3]) != 255:
        sys.exit("pgm-to-png: expected an 8-bit binary PGM")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:pos + 1 + width * height]
    return width, height, pixels


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))


def main():
    width, height, pixels = read_pgm(sys.argv[1])
    x, y, w, h, scale = (int(v) for v in sys.argv[3:8]) if len(sys.argv) == 8 else (0, 0, width, height, 1)
    rows = []
    for row in range(y, y + h):
        line = pixels[row * width + x:row * width + x + w]
        line = bytes(b for b in line for _ in range(scale))
        rows.extend([line] * scale)
    write_png(sys.argv[2], w * scale, h * scale, rows)


main()
