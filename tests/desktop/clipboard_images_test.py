#!/usr/bin/python3
"""Large clipboard images between two desktop programs: one on test bed host 1
and one on host 2, each with its own Xvfb, session bus, home and data folder,
and the same sync key. An 8K screenshot copied on the first must land on the
second's clipboard with the same pixels, and so must a near-blank palette
image; an image one pixel over the limit must be refused where it was copied
and never reach the second.

Run through scripts/in-netns only (the test bed and the programs need it)."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bed_pair import KEY, TESTBED, BedPairTest, Started  # noqa: E402
from desktop_test import PROGRAM, WAIT, Lines, hook, start_xvfb  # noqa: E402
from png_data import palette_png_of_rows, png_of_rows, png_size  # noqa: E402

# An 8K image is decoded, hashed and encoded again on each side: give that
# time of its own, well above what a loaded two-core machine needs.
IMAGE_WAIT = 120.0


def pattern_row(width, y):
    """Row y (RGBA) of the images copied here: neighbouring pixels differ, and
    the rows repeat every 256 pixels across and change every 16 rows down, so
    that an 8K image is a file of about 1 MB, quickly made."""
    band = y >> 4
    block = bytearray(1024)
    block[0::4] = bytes(range(256))
    block[1::4] = bytes([band & 255]) * 256
    block[2::4] = bytes((i + band) & 255 for i in range(256))
    block[3::4] = bytes([255 - (band & 63)]) * 256
    return bytes(block * -(-width // 256))[:width * 4]


def history_text(line):
    if not line.startswith("test-hook: "):
        return None
    m = json.loads(line[len("test-hook: "):])
    if m.get("hook") == "event" and m.get("name") == "history":
        return m["payload"]["text"]
    return None


class TwoDesksTest(BedPairTest):
    """"Desk" on host 1 (the bed pair's program) and "Other" on host 2."""

    bed_prefix = "img"

    def start_other(self):
        """The program on host 2, with an Xvfb and a bus of its own there."""
        root = os.path.join(self.dir, "host2")
        on_host2 = lambda argv: [TESTBED, "exec", self.bed, "2"] + list(argv)  # noqa: E731
        env = self.base_env()
        for name in ("home", "run", "data", "down"):
            os.makedirs(os.path.join(root, name), mode=0o700)
        home = os.path.join(root, "home")
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_RUNTIME_DIR=os.path.join(root, "run"))
        xvfb, env["DISPLAY"] = start_xvfb(on_host2, os.path.join(root, "xvfb.log"))
        self.helpers.append(xvfb)
        read_end, write_end = os.pipe()
        bus = subprocess.Popen(on_host2(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write_end]),
                               pass_fds=[write_end], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.helpers.append(bus)
        with os.fdopen(read_end) as f:
            env["DBUS_SESSION_BUS_ADDRESS"] = f.readline().strip()
        self.assertTrue(env["DBUS_SESSION_BUS_ADDRESS"], "host 2's session bus did not start")
        with open(os.path.join(root, "data", "settings.json"), "w") as f:
            json.dump({"DeviceName": "Other", "SyncKey": KEY, "FirstRunDone": False,
                       "DownloadFolder": os.path.join(root, "down")}, f)
        self.other_env = env
        self.on_host2 = on_host2
        program_env = dict(env, BRISVANE_DATA_DIR=os.path.join(root, "data"), BRISVANE_TEST_HOOKS="1",
                           BRISVANE_PORT_BASE=str(self.port_base))
        proc = subprocess.Popen(on_host2([PROGRAM]), env=program_env, cwd=root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        p = Started(proc)
        self.programs.append(p)
        return p

    def start_both(self):
        desk = self.start_program({})
        other = self.start_other()
        for program in (desk, other):
            page = program.out.wait_for(hook("page"))
            self.assertIsNotNone(page, "the page did not load\n" + program.err.text())
            if not any(p["online"] for p in page["snapshot"]["peers"]):
                self.assertIsNotNone(program.out.wait_for(self.peer_online_event),
                                     "the programs did not find each other\n" + program.err.text())
        return desk, other

    def wait_history(self, program, predicate, timeout=WAIT):
        found = program.out.wait_for(lambda line: (history_text(line) or "") if predicate(history_text(line))
                                     else None, timeout)
        self.assertIsNotNone(found, "no such history entry\n%s\n%s" % (program.out.text(), program.err.text()))
        return found

    @staticmethod
    def history(program):
        with program.out.cond:
            lines = list(program.out.lines)
        return [t for t in map(history_text, lines) if t is not None]

    def paste_on_other(self, target):
        r = subprocess.run(self.on_host2(["xclip", "-selection", "clipboard", "-t", target, "-o"]),
                           env=self.other_env, capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def paste_png_on_other(self, width, height):
        """The other program's clipboard as a PNG of the given size, written
        to a file for ImageMagick to decode; its path."""
        pasted = self.paste_on_other("image/png")
        self.assertEqual(png_size(pasted), (width, height))
        path = os.path.join(self.dir, "pasted.png")
        with open(path, "wb") as f:
            f.write(pasted)
        return path


class ImageTest(TwoDesksTest):
    def test_an_8k_png_crosses_with_the_same_pixels(self):
        desk, other = self.start_both()
        width, height = 7680, 4320
        png = png_of_rows(width, height, lambda y: pattern_row(width, y))
        start = time.monotonic()
        self.copy(png, "image/png")
        arrived = self.wait_history(other, lambda t: t is not None and t.startswith("Clipboard from Desk"),
                                    IMAGE_WAIT)
        self.assertEqual(arrived, "Clipboard from Desk")
        print("8K image (%d bytes): %.1f s from the copy to the other program's history entry"
              % (len(png), time.monotonic() - start))

        # Decoded by ImageMagick to RGBA, compared row by row with the
        # pattern it was made from.
        path = self.paste_png_on_other(width, height)
        decoder = subprocess.Popen(["stream", "-map", "rgba", "-storage-type", "char", path, "-"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for y in range(height):
                row = decoder.stdout.read(width * 4)
                if row != pattern_row(width, y):
                    self.fail("row %d differs (%d bytes read)" % (y, len(row)))
            self.assertEqual(decoder.stdout.read(1), b"", "more pixels than the image holds")
        finally:
            decoder.stdout.close()
            self.assertEqual(decoder.wait(WAIT), 0, decoder.stderr.read())
            decoder.stderr.close()

    def test_a_near_blank_palette_png_crosses_with_the_same_pixels(self):
        desk, other = self.start_both()
        # A screen of one colour with two small squares of others, stored as
        # palette indices: a file of about 2 KB, far too small for its pixels
        # to be taken as it is. What crosses is its RGBA form.
        width, height = 1920, 1080
        palette = [(255, 255, 255, 255), (200, 30, 40, 255), (10, 90, 250, 64)]
        squares = [(width // 3, height // 3, 1), (2 * width // 3, 2 * height // 3, 2)]

        def indices(y):
            row = bytearray(width)
            for x, top, index in squares:
                if top <= y < top + 16:
                    row[x:x + 16] = bytes([index]) * 16
            return bytes(row)

        png = palette_png_of_rows(width, height, palette, indices)
        self.copy(png, "image/png")
        arrived = self.wait_history(other, lambda t: t is not None and t.startswith("Clipboard from Desk"),
                                    IMAGE_WAIT)
        self.assertEqual(arrived, "Clipboard from Desk")

        path = self.paste_png_on_other(width, height)
        decoded = subprocess.run(["stream", "-map", "rgba", "-storage-type", "char", path, "-"],
                                 capture_output=True, timeout=WAIT)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        colours = [bytes(entry) for entry in palette]
        expected = b"".join(b"".join(colours[i] for i in indices(y)) for y in range(height))
        self.assertTrue(decoded.stdout == expected, "the pixels differ")

    def test_an_image_over_the_pixel_cap_is_refused_where_it_is_copied(self):
        desk, other = self.start_both()
        # 2^25 + 1 pixels, each side within the limit, RGBA as a screenshot is.
        width, height = 4051, 8283
        self.copy(png_of_rows(width, height, lambda y: pattern_row(width, y)), "image/png")
        self.wait_history(desk, lambda t: t == "Clipboard to Other failed: the image is too large")

        # A text copied after it arrives, and it is the only clip that did:
        # clips reach a device in the order they were copied.
        self.copy(b"copied after the large image")
        arrived = self.wait_history(other, lambda t: t is not None and t.startswith("Clipboard from Desk"))
        self.assertEqual(arrived, "Clipboard from Desk")
        self.assertEqual(self.paste_on_other("UTF8_STRING"), b"copied after the large image")
        self.assertEqual([t for t in self.history(other) if t.startswith("Clipboard from")], ["Clipboard from Desk"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
