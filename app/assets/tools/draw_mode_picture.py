#!/usr/bin/env python3
"""Draws assets/mode.png, the display settings page's picture: a disc half day, half night, with a sun on
the light side and a crescent moon on the dark side. Run from app/assets: python3 tools/draw_mode_picture.py"""
import struct
import zlib

SIZE = 240
SAMPLES = 4  # per axis, for smooth edges


def inside(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    c = SIZE / 2
    if not inside(x, y, c, c, 112):
        return None
    if inside(x, y, 78, 120, 30):
        return (0xFF, 0xB3, 0x00)
    if inside(x, y, 162, 116, 32) and not inside(x, y, 176, 104, 28):
        return (0xF4, 0xF1, 0xE8)
    for sx, sy, sr in ((186, 160, 4), (142, 168, 3), (196, 78, 3)):
        if inside(x, y, sx, sy, sr):
            return (0xF4, 0xF1, 0xE8)
    return (0xFF, 0xEC, 0xC7) if x < c else (0x2E, 0x30, 0x4A)


def pixel(px, py):
    total = [0, 0, 0, 0]
    for i in range(SAMPLES):
        for j in range(SAMPLES):
            col = colour_at(px + (i + 0.5) / SAMPLES, py + (j + 0.5) / SAMPLES)
            if col:
                total[0] += col[0]
                total[1] += col[1]
                total[2] += col[2]
                total[3] += 255
    n = SAMPLES * SAMPLES
    covered = total[3] // 255
    if covered == 0:
        return (0, 0, 0, 0)
    return (total[0] // covered, total[1] // covered, total[2] // covered, total[3] // n)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


rows = bytearray()
for y in range(SIZE):
    rows.append(0)
    for x in range(SIZE):
        rows.extend(pixel(x, y))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
with open("mode.png", "wb") as out:
    out.write(png)
