#!/usr/bin/python3
"""The page's commands in the real program: reveal through a recording
file manager on the test's session bus, and a setting changed through the
bridge landing in settings.json. Run through scripts/in-netns only."""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import DesktopTest, Lines  # noqa: E402

from gi.repository import GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class CallsTest(DesktopTest):
    def start_with_calls(self, calls):
        self.calls = calls
        return self.start()

    def env(self):
        env = super().env()
        if getattr(self, "calls", None) is not None:
            env["BRISVANE_TEST_CALLS"] = json.dumps(self.calls)
        return env

    def answers(self, program, count):
        found = []
        for i in range(count):
            line = program.out.wait_for(
                lambda l, i=i: l if l.startswith("test-hook: ") and '"hook":"call"' in l
                and json.loads(l[len("test-hook: "):])["index"] == i else None)
            self.assertIsNotNone(line, "call %d not answered\n%s\n%s" % (i, program.out.text(), program.err.text()))
            found.append(json.loads(line[len("test-hook: "):]))
        return found

    def write_history(self, entries):
        os.makedirs(self.data_dir(), mode=0o700, exist_ok=True)
        with open(os.path.join(self.data_dir(), "history.json"), "w") as f:
            json.dump(entries, f)


class RevealTest(CallsTest):
    port_base = 48060

    def test_reveal_asks_the_file_manager_for_history_paths_only(self):
        env = dict(self.base_env(), DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus)
        stub = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "file_manager_stub.py")], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.helpers.append(stub)
        calls = Lines(stub.stdout)
        self.assertIsNotNone(calls.wait_for(lambda l: l == "ready"), "the file-manager stand-in did not start")

        files = os.path.join(self.dir, "received")
        os.makedirs(os.path.join(files, "album"))
        got = os.path.join(files, "got #1 100% ü?.txt")
        stray = os.path.join(files, "stray.txt")
        for path in (got, stray):
            with open(path, "w") as f:
                f.write("x")
        album = os.path.join(files, "album")
        self.write_history([
            {"ts": 2, "kind": "received", "text": "file", "path": got},
            {"ts": 1, "kind": "received", "text": "folder", "path": album},
        ])
        program = self.start_with_calls([
            {"cmd": "reveal", "args": {"path": stray}},
            {"cmd": "reveal", "args": {"path": got}},
            {"cmd": "reveal", "args": {"path": album}},
        ])
        for answer in self.answers(program, 3):
            self.assertEqual(answer.get("value", "missing"), None, answer)
        self.assertIsNotNone(calls.wait_for(lambda l: l.startswith("ShowFolders")), calls.text())
        self.assertEqual(calls.lines, ["ready",
                                       "ShowItems " + GLib.filename_to_uri(got, None),
                                       "ShowFolders " + GLib.filename_to_uri(album, None)])
        # The file itself was never handed to an application: it is unchanged
        # and the program is still running.
        self.assertIsNone(program.proc.poll())


class SettingsThroughThePageTest(CallsTest):
    port_base = 48070

    def test_changes_from_the_page_are_saved(self):
        program = self.start_with_calls([
            {"cmd": "change", "args": {"option": {"name": "sync_images", "value": False}}},
            {"cmd": "change", "args": {"option": {"name": "device_name", "value": "  Attic\tbox  "}}},
            {"cmd": "change", "args": {"option": {"name": "device_name", "value": "   "}}},
            {"cmd": "fix_firewall"},
            {"cmd": "clear_history"},
        ])
        answers = self.answers(program, 5)
        self.assertEqual([a.get("value", a.get("error")) for a in answers],
                         [None, None, "The name cannot be empty.", "The firewall rule was not added.", None])
        settings = self.read_settings()
        self.assertIs(settings["SyncImages"], False)
        self.assertEqual(settings["DeviceName"], "Atticbox")
        with open(os.path.join(self.data_dir(), "history.json")) as f:
            self.assertEqual(f.read(), "[]")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
