#!/usr/bin/python3
"""The file manager's "Send with Brisvane" entry end to end: the program on
test bed host 1 exports a Nautilus script for the device it paired with (an
engine host on host 2); the script, run the way Nautilus runs it, hands the
selected files to the running program, which sends them to the engine.

The program runs without BRISVANE_DATA_DIR (with that set it leaves the
file-manager menus alone); its data folder and the exported menus then come
from the test's own XDG_CONFIG_HOME and XDG_DATA_HOME.

Run through scripts/in-netns only (the test bed and the engines need it)."""

import os
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bed_pair import BedPairTest  # noqa: E402
from desktop_test import WAIT  # noqa: E402


def notifications(watched):
    """(title, body) of every Notify call a dbus-monitor printed so far.
    Notify's text arguments come in the order app name, icon, title, body."""
    calls = []
    with watched.cond:
        lines = list(watched.lines)
    texts = None
    for line in lines:
        stripped = line.strip()
        if stripped.startswith("method call") and "member=Notify" in stripped:
            texts = []
            calls.append(texts)
        elif texts is not None and stripped.startswith('string "'):
            texts.append(stripped[len('string "'):-1])
    return [(t[2], t[3]) for t in calls if len(t) >= 4]


class NautilusScriptTest(BedPairTest):
    bed_prefix = "fm"

    def data_dir(self):
        return os.path.join(self.base_env()["XDG_CONFIG_HOME"], "Brisvane")

    def env(self):
        env = super().env()
        del env["BRISVANE_DATA_DIR"]
        return env

    def scripts_dir(self):
        return os.path.join(self.base_env()["XDG_DATA_HOME"], "nautilus", "scripts", "Send with Brisvane")

    def wait_for_script(self, name):
        path = os.path.join(self.scripts_dir(), name)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(path):
            listing = os.listdir(self.scripts_dir()) if os.path.isdir(self.scripts_dir()) else None
            self.assertLess(time.monotonic(), deadline, "no script %r; the folder holds %r" % (name, listing))
            time.sleep(0.1)
        return path

    def run_as_nautilus(self, script, folder, names):
        """Nautilus starts a script in the folder it shows, with the selected
        local files as arguments relative to it, and describes the selection
        in its NAUTILUS_SCRIPT_* variables."""
        paths = [os.path.join(folder, n) for n in names]
        env = dict(self.session_env(),
                   NAUTILUS_SCRIPT_SELECTED_FILE_PATHS="".join(p + "\n" for p in paths),
                   NAUTILUS_SCRIPT_SELECTED_URIS="".join("file://" + urllib.parse.quote(p) + "\n" for p in paths),
                   NAUTILUS_SCRIPT_CURRENT_URI="file://" + urllib.parse.quote(folder))
        return subprocess.run(self.on_host([script] + names), cwd=folder, env=env, capture_output=True, text=True,
                              timeout=WAIT)

    def test_exported_script_sends_the_selected_files_to_the_device(self):
        watched = self.watch_notifications()
        program = self.start_program({})
        engine = self.start_engine()
        self.wait_paired(program, engine)

        script = self.wait_for_script("Laptop")
        self.assertTrue(os.access(script, os.X_OK), "the script is not executable")

        folder = os.path.join(self.dir, "picked files")
        os.makedirs(folder)
        contents = {"notes one.txt": os.urandom(150 * 1024), "r\u00e9sum\u00e9 $HOME.bin": os.urandom(1024 * 1024)}
        for name, data in contents.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)

        ran = self.run_as_nautilus(script, folder, sorted(contents))
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)

        received = {}
        deadline = time.monotonic() + WAIT
        while len(received) < len(contents):
            self.assertLess(time.monotonic(), deadline, "not every file arrived\n%s\n%s"
                            % (engine.out.text(), program.err.text()))
            for m in engine.messages():
                if m.get("event") == "FileReceived":
                    self.assertEqual(m["from"], "Desk")
                    received[os.path.basename(m["path"])] = m["path"]
            with engine.out.cond:
                engine.out.cond.wait(1)
        self.assertEqual(sorted(received), sorted(contents))
        for name, data in contents.items():
            self.assertEqual(os.path.dirname(received[name]), self.engine_downloads())
            with open(received[name], "rb") as f:
                self.assertTrue(f.read() == data, "%s arrived with other bytes" % name)

        # The program reports the send; both files count as sent, whether
        # they went in one batch or (on a slow machine) in two.
        def sent_files():
            shown = notifications(watched)
            self.assertFalse([n for n in shown if "failed" in n[0] or "offline" in n[0] or n[0] == "Not sent"], shown)
            count = 0
            for title, body in shown:
                if title == "Sent to Laptop":
                    count += 2 if body == "2 items (2 files)" else 1 if body in contents else 0
            return count
        deadline = time.monotonic() + WAIT
        while sent_files() < len(contents):
            self.assertLess(time.monotonic(), deadline, "no \"Sent to Laptop\" for both files: %r"
                            % (notifications(watched),))
            with watched.cond:
                watched.cond.wait(1)
        shown = notifications(watched)
        if ("Sent to Laptop", "2 items (2 files)") in shown:
            self.assertIn(("Sending to Laptop", "2 items"), shown)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
