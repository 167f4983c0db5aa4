#!/usr/bin/python3
"""Time from starting the desktop program to its window shown.

    scripts/in-netns /usr/bin/python3 bench/time_to_window.py [BUILD_DIR]

BUILD_DIR defaults to build/ of this checkout; BENCH_RUNS (default 10) sets
how many starts are timed. Each start is a first run (a fresh data folder
and home), so the program opens its window by itself; it runs on its own
Xvfb and session bus, without the test hooks. The clock starts when the
process is started; it gives two times: when the window is first seen
mapped (the program maps it once its page has loaded; the display is polled
as fast as xdotool answers, a few milliseconds apart), and when the window's
pixels first show more than one colour, the page painted (read from the
display every few milliseconds; until then a mapped window shows its own
background). One warm-up start is not counted. Prints each run, then the
medians and the slowest; it does not judge the figures."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
os.environ.setdefault("BRISVANE_PROGRAM", os.path.join(BUILD, "desktop", "brisvane"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))

from desktop_test import PROGRAM, WAIT, DesktopTest  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "10"))


class TimeToWindow(DesktopTest):
    port_base = 48700

    def one_start(self):
        home = tempfile.mkdtemp(dir=self.dir)
        env = self.env()
        env.pop("BRISVANE_TEST_HOOKS", None)
        env.pop("BRISVANE_TEST_SCREENSHOT", None)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   BRISVANE_DATA_DIR=os.path.join(home, "data"))
        started = time.monotonic()
        proc = subprocess.Popen([PROGRAM], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while time.monotonic() - started < WAIT:
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Brisvane$"], env=env,
                                       capture_output=True)
                ids = found.stdout.split()
                if ids:
                    shown = time.monotonic() - started
                    return shown, self.painted(env["DISPLAY"], int(ids[0]), started, proc)
                self.assertIsNone(proc.poll(), "the program ended")
            self.fail("the window never showed")
        finally:
            proc.kill()
            proc.wait()
            shutil.rmtree(home, ignore_errors=True)

    def painted(self, display_name, xid, started, proc):
        """Seconds from start until the mapped window's pixels are no longer
        all one colour."""
        display = Gdk.Display.open(display_name)
        self.assertIsNotNone(display, "cannot open " + display_name)
        try:
            window = GdkX11.X11Window.foreign_new_for_display(display, xid)
            while time.monotonic() - started < WAIT:
                width, height = window.get_width(), window.get_height()
                shot = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
                if shot is not None and not one_colour(shot):
                    return time.monotonic() - started
                self.assertIsNone(proc.poll(), "the program ended")
                time.sleep(0.002)
            self.fail("the page never painted")
        finally:
            display.close()

    def test_time_to_window(self):
        self.one_start()
        shown, painted = [], []
        for run in range(1, RUNS + 1):
            mapped, drawn = self.one_start()
            shown.append(mapped * 1000)
            painted.append(drawn * 1000)
            print("run %2d: window shown %4.0f ms after start, page painted %4.0f ms" % (run, shown[-1], painted[-1]),
                  flush=True)
        for what, times in (("window shown", shown), ("page painted", painted)):
            print("%d runs, %s: median %.0f ms, slowest %.0f ms, fastest %.0f ms"
                  % (len(times), what, statistics.median(times), max(times), min(times)))


def one_colour(shot):
    """True when every pixel of the pixbuf has the first pixel's colour."""
    data = shot.get_pixels()
    channels, stride, width = shot.get_n_channels(), shot.get_rowstride(), shot.get_width()
    row = data[:channels] * width
    return all(data[y * stride:y * stride + width * channels] == row for y in range(shot.get_height()))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "TimeToWindow.test_time_to_window"], verbosity=1)
