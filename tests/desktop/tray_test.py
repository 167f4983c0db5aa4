#!/usr/bin/python3
"""The tray icon end to end: the real program under its own Xvfb and bus,
with a stand-in StatusNotifier host (sni_host.py) that reads the icon's menu
over D-Bus and clicks its entries. The clipboard entries are clicked with the
program on a test bed host and an engine host on another (bed_pair.py).
Run through scripts/in-netns only."""

import base64
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bed_pair import BedPairTest  # noqa: E402
from desktop_test import CLOSE_WINDOW, WAIT, DesktopTest, Lines, hook  # noqa: E402

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_host.py")


class Host:
    def __init__(self, env, where=list):
        """`where` turns the command into one run where the program's bus is."""
        self.proc = subprocess.Popen(where(["/usr/bin/python3", HOST]), env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)
        self.seen = 0

    def next(self, prefix):
        """The first line with `prefix` after the lines already taken."""
        deadline_lines = self.out.wait_for(
            lambda _: any(l.startswith((prefix, "error")) for l in self.out.lines[self.seen:]) or None)
        if deadline_lines is None:
            raise AssertionError("the host saw no %r\nhost stderr:\n%s" % (prefix, self.err.text()))
        for i in range(self.seen, len(self.out.lines)):
            line = self.out.lines[i]
            if line.startswith("error"):
                raise AssertionError(line)
            if line.startswith(prefix):
                self.seen = i + 1
                return line[len(prefix):].strip()
        raise AssertionError("unreachable")

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def layout(self):
        self.send("layout")
        return json.loads(self.next("layout "))

    def click(self, label):
        self.send("click " + label)
        self.next("clicked ")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


def entries(node):
    """(label, enabled, toggle state) of the visible top-level entries."""
    out = []
    for child in node["children"]:
        if not child.get("visible", True):
            continue
        if child.get("type") == "separator":
            out.append(("---", None, None))
        else:
            out.append((child.get("label"), child.get("enabled", True), child.get("toggle-state")))
    return out


class TrayTest(DesktopTest):
    port_base = 48070

    def start_host(self):
        env = dict(self.base_env(), DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus)
        host = Host(env)
        self.addCleanup(host.stop)
        self.assertIsNotNone(host.out.wait_for(lambda l: l == "ready"), host.err.text())
        return host

    def test_menu_read_and_clicked_over_dbus(self):
        host = self.start_host()
        program = self.start()
        program.hook("page")
        host.next("item ")
        # With its own data folder the program leaves the user's menus alone.
        env = self.env()
        for path in (os.path.join(env["XDG_DATA_HOME"], "kio"), os.path.join(env["XDG_DATA_HOME"], "nautilus"),
                     os.path.join(env["XDG_CONFIG_HOME"], "brisvane-registry")):
            self.assertFalse(os.path.exists(path), path)

        menu = entries(host.layout())
        self.assertEqual([e[0] for e in menu],
                         ["Set up a sync key to start", "---", "Send clipboard to all", "Pause clipboard sync",
                          "---", "Open Brisvane", "Quit"])
        self.assertEqual(menu[0][1], False)   # the status line cannot be clicked
        self.assertEqual(menu[2][1], False)   # nobody online to send to
        self.assertEqual(menu[3][2], 0)       # not paused

        host.click("Pause clipboard sync")
        deadline = time.monotonic() + WAIT
        while entries(host.layout())[3][2] != 1:
            self.assertLess(time.monotonic(), deadline, "the pause mark did not follow the click")
            time.sleep(0.05)

        # With a host showing the icon, closing the window keeps the program.
        closed = subprocess.run([CLOSE_WINDOW, "Brisvane"], env=self.env(), capture_output=True, text=True)
        self.assertEqual(closed.returncode, 0, closed.stderr)
        self.assertIsNone(program.wait(3), "the program ended although the tray can bring it back\n" + program.err.text())

        pages = len([l for l in program.out.lines if hook("page")(l)])
        host.click("Open Brisvane")
        reopened = program.out.wait_for(
            lambda _: len([l for l in program.out.lines if hook("page")(l)]) > pages or None)
        self.assertIsNotNone(reopened, "the window did not open again\n" + program.err.text())

        host.click("Quit")
        self.assertEqual(program.wait(), 0, program.err.text())


def submenu(node, label):
    """The visible submenu entry titled `label`, or None."""
    for child in node["children"]:
        if child.get("visible", True) and child.get("label") == label and child["children"]:
            return child
    return None


class TraySendTest(BedPairTest):
    bed_prefix = "tray"

    def test_send_clipboard_entries_send_the_clipboard_text(self):
        host = Host(self.session_env(), self.on_host)
        self.addCleanup(host.stop)
        self.assertIsNotNone(host.out.wait_for(lambda l: l == "ready"), host.err.text())
        # Nothing but the clicks sends the clipboard.
        program = self.start_program({"AutoSendClipboard": False})
        engine = self.start_engine()
        self.wait_paired(program, engine)
        host.next("item ")

        deadline = time.monotonic() + WAIT
        while True:
            menu = host.layout()
            laptop = submenu(menu, "Laptop")
            if laptop and entries(menu)[0][0] == "1 device online":
                break
            self.assertLess(time.monotonic(), deadline, "the menu does not show the device online: %r" % menu)
            time.sleep(0.1)
        self.assertEqual([e[0] for e in entries(laptop)],
                         ["Send clipboard", "Send files\u2026", "Send folder\u2026"])

        def put_on_clipboard(data):
            self.copy(data)
            # xclip owns the clipboard only some time after it started.
            deadline = time.monotonic() + WAIT
            while self.paste() != data:
                self.assertLess(time.monotonic(), deadline, "xclip did not take the clipboard")
                time.sleep(0.05)

        def texts():
            return [base64.b64decode(c["data_base64"]).decode("utf-8")
                    for c in engine.messages() if c.get("event") == "ClipReceived"]

        put_on_clipboard("from the tray, d\u00e9j\u00e0 vu".encode())
        host.click("Send clipboard")
        clip = engine.event(lambda e: e.get("event") == "ClipReceived")
        self.assertEqual((clip["from"], clip["mime"]), ("Desk", "text/plain"))
        self.assertEqual(texts(), ["from the tray, d\u00e9j\u00e0 vu"])

        put_on_clipboard(b"to every device online")
        host.click("Send clipboard to all")
        engine.event(lambda e: e.get("event") == "ClipReceived" and
                     base64.b64decode(e["data_base64"]) == b"to every device online")
        self.assertEqual(texts(), ["from the tray, d\u00e9j\u00e0 vu", "to every device online"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
