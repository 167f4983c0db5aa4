#!/usr/bin/python3
"""The tray's "Send files…" and "Send folder…" in the real program: the
entry is clicked through the stand-in StatusNotifier host, the picker that
opens (the page's picker, told by its title) is answered with typed keys,
the files arrive at an engine host on another test bed host, and the
program says so in a notification.
Run through scripts/in-netns only."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bed_pair import BedPairTest  # noqa: E402
from desktop_test import WAIT  # noqa: E402
from filemanager_test import notifications  # noqa: E402
from tray_test import Host, submenu  # noqa: E402


class TrayPickerSendTest(BedPairTest):
    bed_prefix = "tps"

    def picker_env(self):
        # GTK's own dialog, opening with its location field focused, so that
        # a typed path and Return pick it.
        settings = os.path.join(self.base_env()["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gtk/settings/file-chooser]\nlocation-mode='filename-entry'\nstartup-mode='cwd'\n")
        return {"GTK_USE_PORTAL": "0", "GSETTINGS_BACKEND": "keyfile"}

    def x(self, *argv, timeout=WAIT):
        try:
            return subprocess.run(self.on_host(list(argv)), env=self.session_env(), capture_output=True, text=True,
                                  timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def dialogs(self, program):
        found = self.x("xdotool", "search", "--onlyvisible", "--class", "^Brisvane$", timeout=10)
        out = []
        for window in (found.stdout.split() if found else []):
            props = self.x("xprop", "-id", window, "_NET_WM_WINDOW_TYPE", timeout=10)
            if props is not None and "_NET_WM_WINDOW_TYPE_DIALOG" in props.stdout:
                out.append(window)
        return out

    def answer_picker(self, program, title, path, done):
        """Checks that the picker that opened is the page's picker (by its
        `title`), types `path` into it and confirms it until `done()` holds
        (a Return taken by the name completion is repeated)."""
        deadline = time.monotonic() + WAIT
        while not self.dialogs(program):
            self.assertLess(time.monotonic(), deadline, "no picker opened\n" + program.err.text())
            time.sleep(0.2)
        window = self.dialogs(program)[0]
        self.assertEqual(self.x("xdotool", "getwindowname", window).stdout.strip(), title)
        self.assertEqual(self.x("xdotool", "windowfocus", "--sync", window).returncode, 0)
        self.assertEqual(self.x("xdotool", "type", "--delay", "20", path).returncode, 0)
        while not done():
            self.assertLess(time.monotonic(), deadline, "the picker was not answered\n" + program.err.text())
            if window in self.dialogs(program):
                self.x("xdotool", "key", "Return")
            time.sleep(0.5)

    def received(self, engine, count):
        """The names of the files the engine got, once there are `count`."""
        deadline = time.monotonic() + WAIT
        while True:
            names = sorted(os.path.basename(m["path"]) for m in engine.messages() if m.get("event") == "FileReceived")
            if len(names) >= count or time.monotonic() > deadline:
                return names
            with engine.out.cond:
                engine.out.cond.wait(1)

    def test_send_files_and_send_folder_pick_send_and_notify(self):
        watched = self.watch_notifications()
        host = Host(self.session_env(), self.on_host)
        self.addCleanup(host.stop)
        self.assertIsNotNone(host.out.wait_for(lambda l: l == "ready"), host.err.text())
        program = self.start_program({"AutoSendClipboard": False}, self.picker_env())
        engine = self.start_engine()
        self.wait_paired(program, engine)
        host.next("item ")
        deadline = time.monotonic() + WAIT
        while not submenu(host.layout(), "Laptop"):
            self.assertLess(time.monotonic(), deadline, "the menu shows no Laptop")
            time.sleep(0.1)

        one = os.path.join(self.dir, "one file.txt")
        folder = os.path.join(self.dir, "a folder")
        os.makedirs(folder)
        for path in (one, os.path.join(folder, "first.txt"), os.path.join(folder, "second.txt")):
            with open(path, "w") as f:
                f.write(os.path.basename(path))

        def shown(note):
            return lambda: note in notifications(watched)

        host.click("Send files\u2026")
        self.answer_picker(program, "Choose files", one, shown(("Sent", "1 file")))
        self.assertEqual(self.received(engine, 1), ["one file.txt"])

        host.click("Send folder\u2026")
        self.answer_picker(program, "Choose a folder", folder + "/", shown(("Sent", "2 files")))
        self.assertEqual(self.received(engine, 3), ["first.txt", "one file.txt", "second.txt"])
        self.assertFalse([n for n in notifications(watched) if n[0] == "Sending failed"], notifications(watched))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
