#!/usr/bin/python3
"""The native pickers in the real program, answered the way a user answers
them: the page asks (BRISVANE_TEST_CALLS), the file chooser dialog opens on
the program's display, and keys typed into it with xdotool pick a path or
cancel. Run through scripts/in-netns only.

The dialog is GTK's own, inside the program: it is found as the visible
window that is a dialog transient for the main window and belongs to the
program's process. It opens with its location field
focused (set through GTK's own settings, kept in the test's home); a path
typed there and Return pick that path, Escape cancels."""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import WAIT, DesktopTest  # noqa: E402


class PickerTest(DesktopTest):
    def start_with_calls(self, calls):
        self.calls = calls
        self.handled_windows = set()
        # The dialog opens with its location field shown and focused, in the
        # working folder: typed keys then go into the field from the first
        # one (in its other mode the first key only opens the field, and keys
        # that come before it has the focus are lost).
        settings = os.path.join(self.base_env()["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write("[org/gtk/settings/file-chooser]\nlocation-mode='filename-entry'\nstartup-mode='cwd'\n")
        return self.start()

    def env(self):
        env = super().env()
        # GTK's own dialog, never one handed to a portal on the bus.
        env["GTK_USE_PORTAL"] = "0"
        env["GSETTINGS_BACKEND"] = "keyfile"
        if getattr(self, "calls", None) is not None:
            env["BRISVANE_TEST_CALLS"] = json.dumps(self.calls)
        return env

    def run_x(self, argv, timeout=10):
        """Runs an X client on the test's display; None when it did not
        finish in time (the poll that called it tries again)."""
        try:
            return subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def xdotool(self, *args):
        done = self.run_x(["xdotool"] + list(args), timeout=WAIT)
        self.assertIsNotNone(done, "xdotool %s did not finish" % " ".join(args))
        return done

    def answer(self, program, index, timeout=WAIT):
        """The page's report of call `index`, or None within `timeout`."""
        def match(line):
            if not line.startswith("test-hook: ") or '"hook":"call"' not in line:
                return None
            message = json.loads(line[len("test-hook: "):])
            return message if message["index"] == index else None
        return program.out.wait_for(match, timeout)

    def program_windows(self):
        """The program's visible top-level windows: id to the properties
        that tell them apart."""
        found = self.run_x(["xdotool", "search", "--onlyvisible", "--class", "^Brisvane$"])
        windows = {}
        for window in (found.stdout.split() if found else []):
            props = self.run_x(["xprop", "-id", window, "WM_NAME", "WM_TRANSIENT_FOR", "_NET_WM_WINDOW_TYPE"])
            if props is not None and props.returncode == 0:
                windows[window] = props.stdout
        return windows

    def wait_for_dialog(self, program):
        """The id of the picker's window (a dialog transient for the main
        window, of the program's own process) once it is shown and has the
        keyboard focus."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            windows = self.program_windows()
            main = [w for w, props in windows.items()
                    if 'WM_NAME(STRING) = "Brisvane"' in props and "_NET_WM_WINDOW_TYPE_NORMAL" in props]
            for window, props in windows.items():
                if window in self.handled_windows or len(main) != 1:
                    continue
                if ("window id # %s" % hex(int(main[0]))) not in props or "_NET_WM_WINDOW_TYPE_DIALOG" not in props:
                    continue
                pid = self.xdotool("getwindowpid", window).stdout.strip()
                self.assertEqual(pid, str(program.proc.pid), "the dialog is not the program's own")
                focused = self.xdotool("windowfocus", "--sync", window)
                self.assertEqual(focused.returncode, 0, focused.stderr)
                self.handled_windows.add(window)
                return window
            self.assertIsNone(program.proc.poll(), "the program ended\n" + program.err.text())
            time.sleep(0.2)
        self.fail("no picker window appeared\n%s\n%s" % (program.out.text(), program.err.text()))

    def pick_path(self, program, index, path):
        """Types `path` into the open picker and confirms it; the page's
        report of call `index`."""
        window = self.wait_for_dialog(program)
        typed = self.xdotool("type", "--delay", "20", path)
        self.assertEqual(typed.returncode, 0, typed.stderr)
        # The location field completes names as they are typed; a Return that
        # lands while its list of matches is up only takes the match. The
        # dialog still being there is what calls for another one.
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            self.xdotool("key", "Return")
            found = self.answer(program, index, timeout=5)
            if found is not None:
                return found
            if window not in self.program_windows():
                break
        found = self.answer(program, index)
        self.assertIsNotNone(found, "the picker was not answered\n%s\n%s" % (program.out.text(), program.err.text()))
        return found

    def cancel(self, program, index):
        """Closes the open picker with Escape; the page's report."""
        self.wait_for_dialog(program)
        self.assertEqual(self.xdotool("key", "Escape").returncode, 0)
        found = self.answer(program, index)
        self.assertIsNotNone(found, "the cancelled picker was not answered\n" + program.err.text())
        return found


class FilePickerTest(PickerTest):
    port_base = 48210

    def test_picked_file_comes_back_as_its_local_path_and_cancel_as_nothing(self):
        folder = os.path.join(self.dir, "to send")
        os.makedirs(folder)
        picked = os.path.join(folder, "holiday notes.txt")
        for name in ("holiday notes.txt", "other.txt"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("x")
        program = self.start_with_calls([
            {"cmd": "pick", "args": {"folder": False}},
            {"cmd": "pick", "args": {"folder": False}},
            {"cmd": "snapshot"},
        ])
        first = self.pick_path(program, 0, picked)
        self.assertEqual(first.get("value", first), [picked])
        second = self.cancel(program, 1)
        self.assertEqual(second.get("value", second), [])
        # Picking stages nothing: the page decides what to do with the paths.
        snapshot = self.answer(program, 2)
        self.assertIsNotNone(snapshot, program.out.text())
        self.assertEqual(snapshot["value"]["staged"], [])


class FolderPickerTest(PickerTest):
    port_base = 48220

    def test_chosen_folder_becomes_the_download_folder(self):
        # No folders inside: the location field would complete the typed
        # path with the name of the only one.
        downloads = os.path.join(self.dir, "incoming files")
        album = os.path.join(self.dir, "album")
        os.makedirs(downloads)
        os.makedirs(album)
        program = self.start_with_calls([
            {"cmd": "choose_download_folder"},
            {"cmd": "pick", "args": {"folder": True}},
            {"cmd": "choose_download_folder"},
        ])
        program.hook("page")
        before = self.read_settings()["DownloadFolder"]
        self.assertNotEqual(before, downloads)

        # A trailing "/" names the folder itself, not a name inside it.
        chosen = self.pick_path(program, 0, downloads + "/")
        self.assertEqual(chosen.get("value", chosen), downloads)
        self.assertEqual(self.read_settings()["DownloadFolder"], downloads)

        folder = self.pick_path(program, 1, album + "/")
        self.assertEqual(folder.get("value", folder), [album])

        # Cancelled: no answer of its own, and the folder stays.
        cancelled = self.cancel(program, 2)
        self.assertIn("value", cancelled, cancelled)
        self.assertIsNone(cancelled["value"])
        self.assertEqual(self.read_settings()["DownloadFolder"], downloads)


class PickerPlaceTest(PickerTest):
    """Where the pickers open and how large: the file pickers for sending
    open in the home folder, then where the last pick for sending came from;
    the download folder's chooser opens on the download folder. Each fits the
    1280 x 800 screen."""
    port_base = 48410

    def geometry(self, window):
        info = self.run_x(["xwininfo", "-id", window])
        self.assertIsNotNone(info)
        self.assertEqual(info.returncode, 0, info.stderr)
        found = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)",
                                info.stdout, re.M))
        return (int(found["Absolute upper-left X"]), int(found["Absolute upper-left Y"]),
                int(found["Width"]), int(found["Height"]))

    def open_and_answer(self, program, index, typed):
        """Waits for picker `index`, checks that it lies on the screen, then
        answers it: `typed` (a name is taken in the folder the picker shows)
        and Return, or only Return (a folder picker then takes the folder it
        shows). The page's report."""
        window = self.wait_for_dialog(program)
        x, y, width, height = self.geometry(window)
        self.assertTrue(x >= 0 and y >= 0 and x + width <= 1280 and y + height <= 800,
                        "picker %d at %d,%d size %dx%d is not on the 1280x800 screen"
                        % (index, x, y, width, height))
        if typed:
            self.handled_windows.discard(window)
            return self.pick_path(program, index, typed)
        deadline = time.monotonic() + WAIT
        found = None
        while found is None and time.monotonic() < deadline:
            self.xdotool("key", "Return")
            found = self.answer(program, index, timeout=5)
        self.assertIsNotNone(found, "picker %d was not answered\n%s" % (index, program.err.text()))
        return found

    def test_pickers_open_where_the_person_keeps_what_they_pick_and_fit_the_screen(self):
        home = self.base_env()["HOME"]
        photos = os.path.join(self.dir, "photos")
        downloads = os.path.join(self.dir, "incoming")
        for folder in (home, photos, downloads):
            os.makedirs(folder, exist_ok=True)
            # The same name everywhere: the folder a picker shows is the one
            # its answer names.
            with open(os.path.join(folder, "marker.txt"), "w") as f:
                f.write("x")
        with open(os.path.join(photos, "beach.png"), "w") as f:
            f.write("x")
        self.write_settings({"DeviceName": "Desk", "DownloadFolder": downloads,
                             "DownloadFolderMigrated": True})
        program = self.start_with_calls([
            {"cmd": "pick", "args": {"folder": False}},
            {"cmd": "pick", "args": {"folder": False}},
            {"cmd": "pick", "args": {"folder": False}},
            {"cmd": "choose_download_folder", "args": {}},
            {"cmd": "pick", "args": {"folder": True}},
        ])

        def value(found):
            return found.get("value", found)
        # First the home folder, not the download folder.
        self.assertEqual(value(self.open_and_answer(program, 0, "marker.txt")),
                         [os.path.join(home, "marker.txt")])
        # A pick from another folder...
        beach = os.path.join(photos, "beach.png")
        self.assertEqual(value(self.open_and_answer(program, 1, beach)), [beach])
        # ...and the next picker for sending opens there.
        self.assertEqual(value(self.open_and_answer(program, 2, "marker.txt")),
                         [os.path.join(photos, "marker.txt")])
        # The download folder's chooser keeps opening on the download folder.
        self.assertEqual(value(self.open_and_answer(program, 3, None)), downloads)
        # Choosing the download folder is not a pick for sending.
        self.assertEqual(value(self.open_and_answer(program, 4, None)), [photos])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
