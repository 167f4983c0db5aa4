#!/usr/bin/python3
"""Time from starting the desktop program to its window shown.

    scripts/in-netns /usr/bin/python3 bench/time_to_window.py [BUILD_DIR]

BUILD_DIR defaults to build/ of this checkout; BENCH_RUNS (default 10) sets
how many starts are timed. Each start is a first run (a fresh data folder
and home), so the program opens its window by itself; it runs on its own
Xvfb and session bus, without the test hooks. The clock starts when the
process is started and stops when the window is first seen mapped (the
program maps it once its page has loaded); the display is polled as fast
as xdotool answers, a few milliseconds apart. One warm-up start is not
counted. Prints each run, then the median and the slowest; it does not
judge the figures."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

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
                if found.stdout.split():
                    return time.monotonic() - started
                self.assertIsNone(proc.poll(), "the program ended")
            self.fail("the window never showed")
        finally:
            proc.kill()
            proc.wait()
            shutil.rmtree(home, ignore_errors=True)

    def test_time_to_window(self):
        self.one_start()
        times = []
        for run in range(1, RUNS + 1):
            times.append(self.one_start() * 1000)
            print("run %2d: window shown %4.0f ms after start" % (run, times[-1]), flush=True)
        print("%d runs: median %.0f ms, slowest %.0f ms, fastest %.0f ms"
              % (len(times), statistics.median(times), max(times), min(times)))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "TimeToWindow.test_time_to_window"], verbosity=1)
