#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Reads a greyscale PNG, or an RGB one of 8 bits, with nothing but zlib and
struct, independently of libpng, which wrote it: every chunk's CRC, the
header, the five row filters. Prints one line, WIDTH HEIGHT DEPTH COLOUR
SBIT TEXT... (SBIT a number a colour, joined by commas), and writes the
samples to OUT, one byte each at 8 bits (red, green, blue for RGB), two
least significant byte first at 16 (the way a zel frame holds them).
Anything it does not take is an error (exit status 1)."""

import struct
import sys
import zlib


def fail(message):
    print(f"read-png: {message}", file=sys.stderr)
    sys.exit(1)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(data, width, height, bpp):
    stride = width * bpp
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = data[at], bytearray(data[at + 1:at + 1 + stride])
        at += 1 + stride
        if len(line) != stride:
            fail("the image data ends early")
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                upper_left = previous[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + paeth(left, previous[i], upper_left)) & 0xFF
        elif kind != 0:
            fail(f"unknown row filter {kind}")
        rows.append(bytes(line))
        previous = line
    if at != len(data):
        fail("bytes after the last row")
    return b"".join(rows)


def main(path, out):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("no PNG signature")
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            fail(f"bad CRC in {kind!r}")
        chunks.append((kind, body))
        at += 12 + length
    if not chunks or chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        fail("IHDR must come first and IEND last")
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(
        ">IIBBBBB", chunks[0][1])
    if ((colour, depth) not in ((0, 8), (0, 16), (2, 8)) or compression or filtering
            or interlace):
        fail(f"not a plain greyscale or RGB PNG: depth {depth}, colour type {colour}")
    channels = 3 if colour == 2 else 1
    sbit = "-"
    texts = []
    for kind, body in chunks:
        if kind == b"sBIT":
            if len(body) != channels:
                fail(f"an sBIT of {len(body)} bytes for {channels} channels")
            sbit = ",".join(str(bits) for bits in body)
        elif kind == b"tEXt":
            key, _, value = body.partition(b"\0")
            texts.append(f"{key.decode('latin-1')}={value.decode('latin-1')}")
    idat = b"".join(body for kind, body in chunks if kind == b"IDAT")
    bpp = depth // 8 * channels
    samples = unfilter(zlib.decompress(idat), width, height, bpp)
    if depth == 16:
        # PNG's order is most significant byte first; the output's the other.
        swapped = bytearray(samples)
        swapped[0::2], swapped[1::2] = samples[1::2], samples[0::2]
        samples = bytes(swapped)
    with open(out, "wb") as f:
        f.write(samples)
    print(width, height, depth, colour, sbit, "|".join(texts))


if __name__ == "__main__":
    main(*sys.argv[1:])
