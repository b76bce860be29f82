#!/usr/bin/env python3
"""Draws the product's pictures at build time, so no binary picture lives in the sources.

  draw.py icon OUT.ico SIZExBPP...   an icon file with one image per SIZExBPP (bpp 4, 8 or 32),
                                     e.g. 16x4 16x8 32x4 32x8 48x4 48x8
  draw.py banner OUT.ppm             the 500 by 70 setup banner as a binary PPM (cjpeg makes
                                     the JPEG from it)
  draw.py rgba OUT.h SIZE...         the icon as C++ arrays of RGBA pixels, one per SIZE, for
                                     the dialogs' window icon (no file to find at run time)

The drawing is a blue seal with a white "B"-like bar mark: simple shapes that stay legible at
16 pixels and reduce to a 16-colour palette without dithering.
"""
import struct
import sys

BLUE = (0x1D, 0x3F, 0x6E)
LIGHT = (0x3F, 0x7F, 0xBF)
WHITE = (0xFF, 0xFF, 0xFF)

# The 16-colour palette (the classic VGA one) and a 256-colour one that starts with it.
VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
PAL256 = VGA16 + [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
PAL256 += [(0, 0, 0)] * (256 - len(PAL256))


def seal_pixel(x, y, size):
    """Colour at (x, y) of the icon, or None where the icon is transparent."""
    c = (size - 1) / 2.0
    r = size / 2.0
    dx, dy = x - c, y - c
    if dx * dx + dy * dy > r * r:
        return None
    u, v = x / size, y / size
    if 0.30 <= u <= 0.42 and 0.22 <= v <= 0.78:
        return WHITE
    if 0.42 <= u <= 0.68 and (0.22 <= v <= 0.32 or 0.45 <= v <= 0.55 or 0.68 <= v <= 0.78):
        return WHITE
    if 0.62 <= u <= 0.72 and 0.22 <= v <= 0.78 and not (0.40 <= v <= 0.60 and u > 0.70):
        return WHITE
    return BLUE if dx + dy > 0 else LIGHT


def nearest(palette, colour):
    best, best_d = 0, None
    for i, p in enumerate(palette):
        d = sum((a - b) ** 2 for a, b in zip(p, colour))
        if best_d is None or d < best_d:
            best, best_d = i, d
    return best


def icon_image(size, bpp):
    """One icon image: BITMAPINFOHEADER (height doubled), palette, XOR bitmap, AND mask."""
    palette = {4: VGA16, 8: PAL256, 32: None}[bpp]
    pixels = [[seal_pixel(x, y, size) for x in range(size)] for y in range(size)]
    rows = []
    for y in reversed(range(size)):  # bottom-up rows
        if bpp == 32:
            row = b"".join(bytes((p[2], p[1], p[0], 255)) if p else b"\0\0\0\0" for p in pixels[y])
        else:
            idx = [nearest(palette, p) if p else 0 for p in pixels[y]]
            if bpp == 8:
                row = bytes(idx)
            else:
                row = bytes((idx[i] << 4) | (idx[i + 1] if i + 1 < size else 0) for i in range(0, size, 2))
        rows.append(row + b"\0" * ((-len(row)) % 4))
    mask_rows = []
    for y in reversed(range(size)):
        bits = 0
        out = bytearray()
        for x in range(size):
            bits = (bits << 1) | (1 if pixels[y][x] is None else 0)
            if x % 8 == 7:
                out.append(bits)
                bits = 0
        if size % 8:
            out.append(bits << (8 - size % 8))
        mask_rows.append(bytes(out) + b"\0" * ((-len(out)) % 4))
    xor = b"".join(rows)
    mask = b"".join(mask_rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, len(xor) + len(mask), 0, 0,
                         len(palette) if palette else 0, 0)
    pal = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette) if palette else b""
    return header + pal + xor + mask, len(palette) if palette else 0


def write_icon(out, formats):
    images = []
    for fmt in formats:
        size, bpp = (int(v) for v in fmt.split("x"))
        data, colours = icon_image(size, bpp)
        images.append((size, bpp, colours, data))
    offset = 6 + 16 * len(images)
    head = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    body = b""
    for size, bpp, colours, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, colours if colours < 256 else 0, 0, 1, bpp,
                               len(data), offset + len(body))
        body += data
    with open(out, "wb") as f:
        f.write(head + entries + body)


def write_banner(out):
    width, height = 500, 70
    px = bytearray()
    for y in range(height):
        for x in range(width):
            t = x / (width - 1)
            colour = tuple(int(a + (b - a) * t) for a, b in zip(BLUE, LIGHT))
            if 10 <= x < 60:
                p = seal_pixel(x - 10, y - 10, 50) if 10 <= y < 60 else None
                colour = p or colour
            px += bytes(colour)
    with open(out, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + bytes(px))


def write_rgba_header(out, sizes):
    lines = ["// Drawn by setup/art/draw.py at build time.", "#pragma once", "#include <cstdint>", ""]
    names = []
    for size in (int(v) for v in sizes):
        px = []
        for y in range(size):
            for x in range(size):
                p = seal_pixel(x, y, size)
                px += (p[0], p[1], p[2], 255) if p else (0, 0, 0, 0)
        name = "kIcon%d" % size
        names.append((size, name))
        body = ",".join(str(v) for v in px)
        lines.append("inline constexpr std::uint8_t %s[%d] = {%s};" % (name, len(px), body))
    lines.append("struct IconImage { int size; const std::uint8_t* rgba; };")
    lines.append("inline constexpr IconImage kIconImages[] = {%s};" %
                 ", ".join("{%d, %s}" % (size, name) for size, name in names))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main(argv):
    if len(argv) >= 3 and argv[1] == "icon":
        write_icon(argv[2], argv[3:])
    elif len(argv) >= 4 and argv[1] == "rgba":
        write_rgba_header(argv[2], argv[3:])
    elif len(argv) == 3 and argv[1] == "banner":
        write_banner(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
