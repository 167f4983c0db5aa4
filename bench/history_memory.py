#!/usr/bin/python3
"""Memory of the page's process against the length of the activity history.

    scripts/in-netns /usr/bin/python3 bench/history_memory.py [BUILD_DIR]

BUILD_DIR defaults to build/ of this checkout. Starts the program with its
window open (first run over) on its own Xvfb and session bus, once with an
empty history and once with a full one (200 entries, each with a file and a
time), twice each, and prints the resident memory (VmRSS, and its anonymous
part RssAnon) of the web process a few seconds after the page has loaded.
It does not judge the figures."""

import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
os.environ.setdefault("BRISVANE_PROGRAM", os.path.join(BUILD, "desktop", "brisvane"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))

from desktop_test import DesktopTest  # noqa: E402

FULL = 200
SETTLE_S = 6


def memory_mb(pid):
    found = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                found[key] = int(value.split()[0]) / 1024
    return found


class HistoryMemory(DesktopTest):
    port_base = 48710

    def one_start(self, entries):
        self.write_settings({"DeviceName": "Desk", "FirstRunDone": True, "Onboarded": True})
        history = [{"ts": 1765000000000 + i * 60000, "kind": "received",
                    "text": "Received holiday-photo-%03d.jpg from Laptop" % i,
                    "path": "/home/user/Downloads/holiday-photo-%03d.jpg" % i} for i in range(entries)]
        with open(os.path.join(self.data_dir(), "history.json"), "w") as f:
            json.dump(history, f)
        program = self.start()
        try:
            loaded = program.out.wait_for(
                lambda line: line.startswith("test-hook: ") and '"hook":"page"' in line and line)
            self.assertIsNotNone(loaded, "the page never loaded\n" + program.err.text())
            time.sleep(SETTLE_S)
            pids = subprocess.run(["pgrep", "-P", str(program.proc.pid), "-f", "WebKitWebProcess"],
                                  capture_output=True, text=True).stdout.split()
            self.assertEqual(len(pids), 1, "one web process expected")
            return memory_mb(int(pids[0]))
        finally:
            program.stop()
            self.programs.remove(program)

    def test_history_memory(self):
        for entries in (0, FULL, 0, FULL):
            m = self.one_start(entries)
            print("history %3d entries: web process RSS %6.1f MB, anonymous %6.1f MB"
                  % (entries, m["VmRSS"], m["RssAnon"]), flush=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "HistoryMemory.test_history_memory"], verbosity=1)
