#!/usr/bin/python3
"""Memory of the desktop program and its web processes over a stretch of use.

    scripts/in-netns /usr/bin/python3 bench/idle_memory.py [BUILD_DIR]

BUILD_DIR defaults to build/ of this checkout; BENCH_MINUTES (default 10)
sets how long the use lasts. The program runs on host 1 of a test bed with
its own Xvfb, bus and a stand-in tray host (so closing the window keeps it
running); a headless engine with the same key runs on host 2. Each round:
the window is opened from the tray, the four views are clicked through,
two files are sent to the other device with "--send-to"; after a quiet
spell with the window open, and again after one with it closed, the
resident memory (VmRSS, and its anonymous part RssAnon) of the program and
of every WebKit process it started is read from /proc. Prints one line per round and the change from
the first round after warm-up to the last; it does not judge the figures."""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
os.environ.setdefault("BRISVANE_PROGRAM", os.path.join(BUILD, "desktop", "brisvane"))
os.environ.setdefault("BRISVANE_ENGINE_HOST", os.path.join(BUILD, "tests", "support", "engine_host", "brisvane-engine-host"))
os.environ.setdefault("BRISVANE_CLOSE_WINDOW", os.path.join(BUILD, "tests", "desktop", "brisvane-close-window"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))

from bed_pair import BedPairTest  # noqa: E402
from desktop_test import CLOSE_WINDOW, PROGRAM, WAIT, hook  # noqa: E402
from tray_test import Host  # noqa: E402

MINUTES = float(os.environ.get("BENCH_MINUTES", "10"))
QUIET_S = 8  # after the window closes: the program trims its memory 5 s later
NAV = ["devices", "send", "activity", "settings"]


def status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(root):
    """pid -> command name of `root` and every process below it."""
    parent, name = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        pid = int(entry)
        name[pid] = stat[stat.index("(") + 1:stat.rindex(")")]
        parent[pid] = int(stat[stat.rindex(")") + 2:].split()[1])
    out = {root: name[root]} if root in name else {}
    for pid in parent:
        p = parent[pid]
        while p and p != root and p in parent:
            p = parent[p]
        if p == root:
            out[pid] = name[pid]
    return out


class Memory(BedPairTest):
    bed_prefix = "mem"

    def x(self, *argv):
        return subprocess.run(self.on_host(list(argv)), env=dict(self.base_env(), DISPLAY=self.display),
                              capture_output=True, text=True, timeout=WAIT)

    def pages(self, program):
        return len([l for l in program.out.lines if hook("page")(l)])

    def open_window(self, host, program):
        before = self.pages(program)
        host.click("Open Brisvane")
        found = program.out.wait_for(lambda _: self.pages(program) > before or None)
        self.assertIsNotNone(found, "the window did not open\n" + program.err.text())

    def click_views(self):
        window = self.x("xdotool", "search", "--onlyvisible", "--name", "^Brisvane$").stdout.split()
        self.assertTrue(window, "no window to click")
        for view in NAV[1:] + NAV[:1]:
            # Side bar buttons: below the brand, 38 px high, 4 px apart.
            y = 24 + 34 + 24 + 19 + 42 * NAV.index(view)
            self.x("xdotool", "mousemove", "--window", window[0], "80", str(y), "click", "1")
            time.sleep(0.5)

    def send_files(self, engine_id, round_no):
        for i in range(2):
            path = os.path.join(self.dir, "round%d-%d.bin" % (round_no, i))
            with open(path, "wb") as f:
                f.write(os.urandom(256 * 1024))
            r = subprocess.run(self.on_host([PROGRAM, "--send-to", engine_id, path]), env=self.env(),
                               capture_output=True, timeout=WAIT)
            self.assertEqual(r.returncode, 0, r.stderr)

    def sample(self, program_pid):
        procs = descendants(program_pid)
        main = [p for p, n in procs.items() if n == "brisvane"]
        row = {}
        for pid in main[:1]:
            row["brisvane"] = (status_kb(pid, "VmRSS"), status_kb(pid, "RssAnon"))
        for kind in ("WebKitWebProces", "WebKitNetworkPr"):
            pids = [p for p, n in procs.items() if n == kind]
            row[kind] = (sum(status_kb(p, "VmRSS") for p in pids), sum(status_kb(p, "RssAnon") for p in pids),
                         len(pids))
        return row

    def test_memory(self):
        host = Host(dict(self.base_env(), DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus), self.on_host)
        self.addCleanup(host.stop)
        self.assertIsNotNone(host.out.wait_for(lambda l: l == "ready"), host.err.text())
        program = self.start_program({"FirstRunDone": True, "Onboarded": True})
        engine = self.start_engine()
        self.wait_paired(program, engine)
        engine_id = engine.device_id
        wrapper = program.proc.pid
        rows, open_rows = [], []
        started = time.monotonic()
        round_no = 0
        print("round  min  window  brisvane rss/anon MB   web rss/anon MB (n)   network rss/anon MB (n)", flush=True)
        while time.monotonic() - started < MINUTES * 60:
            round_no += 1
            if round_no > 1:
                self.open_window(host, program)
            self.click_views()
            self.send_files(engine_id, round_no)
            time.sleep(QUIET_S)
            opened = self.sample(wrapper)
            open_rows.append(opened)
            self.show(round_no, started, "open", opened)
            closed = self.x(CLOSE_WINDOW, "Brisvane")
            self.assertEqual(closed.returncode, 0, closed.stderr)
            time.sleep(QUIET_S)
            self.assertIsNone(program.proc.poll(), "the program ended\n" + program.err.text())
            row = self.sample(wrapper)
            rows.append(row)
            self.show(round_no, started, "closed", row)
        received = len(os.listdir(self.engine_downloads()))
        print("files received by the other device: %d of %d" % (received, 2 * round_no))
        for state, taken in (("open", open_rows), ("closed", rows)):
            warm, last = taken[min(2, len(taken) - 1)], taken[-1]
            for key, label in (("brisvane", "brisvane"), ("WebKitWebProces", "web process"),
                               ("WebKitNetworkPr", "network process")):
                a, z = warm.get(key, (0, 0)), last.get(key, (0, 0))
                print("window %s, %s: round 3 to last: RSS %+.1f MB, anonymous %+.1f MB"
                      % (state, label, (z[0] - a[0]) / 1024, (z[1] - a[1]) / 1024))

    @staticmethod
    def show(round_no, started, state, row):
        b, w, n = row.get("brisvane", (0, 0)), row["WebKitWebProces"], row["WebKitNetworkPr"]
        print("%5d %4.1f  %-6s  %7.1f / %6.1f        %7.1f / %6.1f (%d)     %6.1f / %5.1f (%d)" % (
            round_no, (time.monotonic() - started) / 60, state, b[0] / 1024, b[1] / 1024, w[0] / 1024,
            w[1] / 1024, w[2], n[0] / 1024, n[1] / 1024, n[2]), flush=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "Memory.test_memory"], verbosity=1)
