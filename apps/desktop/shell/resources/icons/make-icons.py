#!/usr/bin/env python3
"""Draws the application icon for the desktop's icon theme: app-icon.svg and app-icon-<N>.png
for the usual sizes, from one description (a teal rounded square with five dark level bars, the
pages' icon). Standard library only; the output is deterministic and kept in the tree, so run
this again only when the drawing changes."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)

# The drawing, on a 512 x 512 canvas.
BOX = (256.0, 256.0, 232.0, 232.0, 104.0)  # centre x, centre y, half width, half height, radius
TOP, BOTTOM = (0x8C, 0xE6, 0xE4), (0x4A, 0x9C, 0xA8)  # gradient along (0.35, 1)
GRADIENT_LENGTH = 512 * 1.35
HIGHLIGHT = (150.0, 110.0, 260.0, 0.18)  # centre, radius, strength (towards white)
BAR_COLOUR, BAR_OPACITY = (0x10, 0x2A, 0x30), 0.92
BARS = [(256.0 + (i - 2) * 66, h) for i, h in enumerate((0.34, 0.62, 0.86, 0.62, 0.34))]
BAR_HALF_WIDTH, BAR_RADIUS, BAR_SCALE = 20.0, 20.0, 300.0


def rounded_box_distance(x, y, cx, cy, hx, hy, r):
    qx = abs(x - cx) - hx + r
    qy = abs(y - cy) - hy + r
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def clamp(v, lo=0.0, hi=1.0):
    return min(hi, max(lo, v))


def mix(a, b, t):
    return a + (b - a) * t


def pixel(x, y, px):
    """Colour and opacity at canvas point (x, y); `px` is one output pixel in canvas units."""
    box = clamp(0.5 - rounded_box_distance(x, y, *BOX) / px)
    if box <= 0:
        return (0, 0, 0, 0)
    t = (y + x * 0.35) / GRADIENT_LENGTH
    rgb = [mix(a, b, t) for a, b in zip(TOP, BOTTOM)]
    hx, hy, hr, hs = HIGHLIGHT
    light = clamp(1 - math.hypot(x - hx, y - hy) / hr) * hs
    rgb = [mix(c, 255, light) for c in rgb]
    bar = 0.0
    for cx, h in BARS:
        d = rounded_box_distance(x, y, cx, 256.0, BAR_HALF_WIDTH, h * BAR_SCALE / 2, BAR_RADIUS)
        bar = max(bar, clamp(0.5 - d / px))
    rgb = [mix(c, b, bar * BAR_OPACITY) for c, b in zip(rgb, BAR_COLOUR)]
    return tuple(int(round(c)) for c in rgb) + (int(round(box * 255)),)


def png(size):
    px = 512.0 / size
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            row.extend(pixel((i + 0.5) * px, (j + 0.5) * px, px))
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) +
            chunk(b"IEND", b""))


def svg():
    cx, cy, hx, hy, r = BOX
    norm = 0.35 ** 2 + 1
    x2, y2 = 0.35 * GRADIENT_LENGTH / norm, GRADIENT_LENGTH / norm
    hex_colour = lambda c: "#%02x%02x%02x" % c
    bars = "\n".join(
        '    <rect x="%g" y="%g" width="%g" height="%g" rx="%g"/>' %
        (bx - BAR_HALF_WIDTH, 256 - h * BAR_SCALE / 2, 2 * BAR_HALF_WIDTH, h * BAR_SCALE, BAR_RADIUS)
        for bx, h in BARS)
    hx_, hy_, hr, hs = HIGHLIGHT
    return f"""<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" width="512" height="512">
  <title>Voxtera</title>
  <defs>
    <linearGradient id="face" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="{x2:.1f}" y2="{y2:.1f}">
      <stop offset="0" stop-color="{hex_colour(TOP)}"/>
      <stop offset="1" stop-color="{hex_colour(BOTTOM)}"/>
    </linearGradient>
    <radialGradient id="light" gradientUnits="userSpaceOnUse" cx="{hx_:g}" cy="{hy_:g}" r="{hr:g}">
      <stop offset="0" stop-color="#ffffff" stop-opacity="{hs:g}"/>
      <stop offset="1" stop-color="#ffffff" stop-opacity="0"/>
    </radialGradient>
  </defs>
  <rect x="{cx - hx:g}" y="{cy - hy:g}" width="{2 * hx:g}" height="{2 * hy:g}" rx="{r:g}" fill="url(#face)"/>
  <rect x="{cx - hx:g}" y="{cy - hy:g}" width="{2 * hx:g}" height="{2 * hy:g}" rx="{r:g}" fill="url(#light)"/>
  <g fill="{hex_colour(BAR_COLOUR)}" fill-opacity="{BAR_OPACITY:g}">
{bars}
  </g>
</svg>
"""


def main():
    with open(os.path.join(HERE, "app-icon.svg"), "w", encoding="utf-8") as f:
        f.write(svg())
    for size in SIZES:
        with open(os.path.join(HERE, "app-icon-%d.png" % size), "wb") as f:
            f.write(png(size))


if __name__ == "__main__":
    main()
