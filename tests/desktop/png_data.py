"""Small PNG reading and writing for the desktop tests, in plain Python (the
tests run on Debian's own python3 without imaging modules)."""

import zlib


def png_rgba(data):
    """(width, height, RGBA bytes) of an 8-bit, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header, palette, trns = 8, b"", None, None, None
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            trns = body
        pos += 12 + length
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour_type, interlace = header[8], header[9], header[12]
    assert depth == 8 and interlace == 0, "unexpected PNG form"
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    raw = zlib.decompress(idat)
    stride = width * channels
    prev = bytearray(stride)
    out = bytearray()
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = prev[i]
            corner = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + pred) & 0xFF
        for i in range(0, stride, channels):
            px = line[i:i + channels]
            if colour_type == 6:
                out += px
            elif colour_type == 2:
                out += px + b"\xff"
            elif colour_type == 0:
                out += bytes([px[0]] * 3) + b"\xff"
            elif colour_type == 4:
                out += bytes([px[0]] * 3) + px[1:2]
            else:
                idx = px[0]
                alpha = trns[idx] if trns is not None and idx < len(trns) else 255
                out += palette[3 * idx:3 * idx + 3] + bytes([alpha])
        prev = line
    return width, height, bytes(out)


def make_png(width, height, pixel):
    """An RGBA PNG whose pixel (x, y) is pixel(x, y), filter 0."""
    return png_of_rows(width, height, lambda y: b"".join(bytes(pixel(x, y)) for x in range(width)))


def _chunk(kind, body):
    return len(body).to_bytes(4, "big") + kind + body + zlib.crc32(kind + body).to_bytes(4, "big")


def png_of_rows(width, height, row):
    """An RGBA PNG whose row y is row(y) (width * 4 bytes), filter 0. Rows
    are compressed as they are made, so a large image never exists whole."""
    z = zlib.compressobj()
    idat = [z.compress(b"\x00" + row(y)) for y in range(height)]
    idat.append(z.flush())
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 6, 0, 0, 0])
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", b"".join(idat))
            + _chunk(b"IEND", b""))


def palette_png_of_rows(width, height, palette, row):
    """An 8-bit palette PNG whose row y of indices is row(y) (width bytes),
    filter 0, compressed as well as zlib can. `palette` holds (r, g, b, a)
    entries; alphas below 255 go into a tRNS chunk."""
    z = zlib.compressobj(9)
    idat = [z.compress(b"\x00" + row(y)) for y in range(height)]
    idat.append(z.flush())
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 3, 0, 0, 0])
    alphas = bytes(entry[3] for entry in palette).rstrip(b"\xff")
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"PLTE", b"".join(bytes(entry[:3]) for entry in palette))
            + (_chunk(b"tRNS", alphas) if alphas else b"")
            + _chunk(b"IDAT", b"".join(idat)) + _chunk(b"IEND", b""))


def png_size(data):
    """(width, height) from a PNG's header."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def png_colours(path):
    """(distinct colours, share of the most common colour) of an 8-bit PNG."""
    with open(path, "rb") as f:
        width, height, rgba = png_rgba(f.read())
    counts = {}
    for i in range(0, len(rgba), 4):
        px = rgba[i:i + 4]
        counts[px] = counts.get(px, 0) + 1
    return len(counts), max(counts.values()) / (width * height)
