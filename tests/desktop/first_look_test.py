#!/usr/bin/python3
"""The real program as a new user first sees it: the first frame of the
window, pickers that open where the user's files are, and buttons that say
so when the desktop has no program to hand over to. Run through
scripts/in-netns only."""

import json
import os
import signal
import subprocess
import sys
import time
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import WAIT, DesktopTest  # noqa: E402
from picker_test import PickerTest  # noqa: E402
from png_data import png_rgba  # noqa: E402

# The page's background in each theme, and the toolkit's own window colour
# that must never show.
PAGE = {"light": (0xf4, 0xf6, 0xfb), "dark": (0x0d, 0x10, 0x24)}
TOOLKIT_GREY = {"light": (0xf6, 0xf5, 0xf4), "dark": (0x35, 0x35, 0x35)}
THEMES = {"light": "Adwaita", "dark": "Adwaita:dark"}


def answered_usage_question(test):
    """The usage-data question answered (no), so no first-run cover shows."""
    os.makedirs(test.data_dir(), mode=0o700, exist_ok=True)
    with open(os.path.join(test.data_dir(), "analytics.json"), "w") as f:
        json.dump({"consent": False, "consent_version": 1, "install_id": None, "in_attempted": False,
                   "opted_in": None, "pending_in": None, "pending_out": None, "queue": []}, f)
    test.write_settings({"DeviceName": "Desk", "FirstRunDone": True, "Onboarded": True})


class FirstFrameTest(DesktopTest):
    port_base = 48300
    theme = "light"

    def env(self):
        env = super().env()
        env["GTK_THEME"] = THEMES[self.theme]
        return env

    def x(self, argv, timeout=10):
        try:
            return subprocess.run(argv, env=self.env(), capture_output=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def mapped_window(self, program):
        """Seconds from now until the window was seen mapped, and its id."""
        started = time.monotonic()
        deadline = started + WAIT
        while time.monotonic() < deadline:
            found = self.x(["xdotool", "search", "--onlyvisible", "--name", "^Brisvane$"])
            ids = found.stdout.split() if found is not None else []
            if ids:
                return time.monotonic() - started, ids[0].decode()
            self.assertIsNone(program.proc.poll(), "the program ended\n" + program.err.text())
        self.fail("the window never showed\n" + program.err.text())

    def first_frame(self, program):
        """Seconds from start until the window was seen mapped, and the path
        of a shot of the window taken at once."""
        shown, window = self.mapped_window(program)
        path = os.path.join(self.dir, "first-frame.png")
        shot = self.x(["import", "-window", window, "PNG24:" + path], timeout=WAIT)
        self.assertTrue(shot is not None and shot.returncode == 0, "no shot of the window")
        return shown, path

    def check_first_frame(self):
        answered_usage_question(self)
        program = self.start()
        shown, path = self.first_frame(program)
        with open(path, "rb") as f:
            width, height, rgba = png_rgba(f.read())
        pixels = Counter(tuple(rgba[i:i + 3]) for i in range(0, len(rgba), 4))
        self.assertEqual((width, height), (940, 660))
        grey = pixels.get(TOOLKIT_GREY[self.theme], 0)
        self.assertEqual(grey, 0, "%d pixels of the toolkit's grey in the first frame" % grey)
        colour, count = pixels.most_common(1)[0]
        self.assertEqual(colour, PAGE[self.theme], "the first frame is mostly %s, not the page's colour" % (colour,))
        # The page still comes: the same window later shows the painted views.
        program.hook("page")
        print("%s: window shown %.2f s after start" % (self.theme, shown), file=sys.stderr)

    def test_first_frame_has_the_page_colour(self):
        self.check_first_frame()


class BeforeDrawTest(FirstFrameTest):
    port_base = 48340

    def test_the_moment_before_the_program_draws_has_the_page_colour(self):
        # Between the window's mapping and the program's first draw, the
        # display shows the window's own background. With the program
        # stopped, the window is mapped afresh (unmapped first if it already
        # was, which drops what had been drawn) and shot: only that
        # background can show.
        answered_usage_question(self)
        program = self.start()
        # Mapped: the server has then taken every earlier request of the
        # program, the window's background among them.
        _, window = self.mapped_window(program)
        os.kill(program.proc.pid, signal.SIGSTOP)
        try:
            self.x(["xdotool", "windowunmap", "--sync", window])
            self.x(["xdotool", "windowmap", "--sync", window])
            path = os.path.join(self.dir, "before-draw.png")
            shot = self.x(["import", "-window", window, "PNG24:" + path], timeout=WAIT)
            self.assertTrue(shot is not None and shot.returncode == 0, "no shot of the window")
        finally:
            os.kill(program.proc.pid, signal.SIGCONT)
        with open(path, "rb") as f:
            width, height, rgba = png_rgba(f.read())
        pixels = Counter(tuple(rgba[i:i + 3]) for i in range(0, len(rgba), 4))
        self.assertEqual((width, height), (940, 660))
        self.assertEqual(list(pixels), [PAGE[self.theme]], "the window shows %s before it is drawn" % pixels)
        program.hook("page")


class DarkFirstFrameTest(FirstFrameTest):
    port_base = 48310
    theme = "dark"


class DarkBeforeDrawTest(BeforeDrawTest):
    port_base = 48350
    theme = "dark"


class HandOverTest(DesktopTest):
    """Opens the download folder and the privacy page, on a desktop that has
    only the programs the test registers."""

    def env(self):
        env = super().env()
        # The system's shared data without its programs: no .desktop file
        # anywhere, so nothing is registered to open folders or web pages
        # but what a test adds.
        shared = os.path.join(self.dir, "share")
        if not os.path.isdir(shared):
            os.makedirs(shared)
            for name in os.listdir("/usr/share"):
                if name != "applications":
                    os.symlink(os.path.join("/usr/share", name), os.path.join(shared, name))
        env["XDG_DATA_DIRS"] = shared
        env["BRISVANE_TEST_CALLS"] = json.dumps([
            {"cmd": "open_downloads", "args": {}},
            {"cmd": "open_page", "args": {"page": "privacy"}},
        ])
        return env

    def answer(self, program, index):
        def match(line):
            if not line.startswith("test-hook: ") or '"hook":"call"' not in line:
                return None
            message = json.loads(line[len("test-hook: "):])
            return message if message["index"] == index else None
        found = program.out.wait_for(match)
        self.assertIsNotNone(found, "call %d not answered\n%s" % (index, program.err.text()))
        return found


class NoHandlerTest(HandOverTest):
    """A desktop without a file manager or browser: the buttons' commands
    answer with a text the page shows, instead of doing nothing."""
    port_base = 48320

    def test_open_downloads_and_privacy_say_that_nothing_can_open_them(self):
        downloads = os.path.join(self.dir, "Incoming")
        self.write_settings({"DeviceName": "Desk", "DownloadFolder": downloads, "DownloadFolderMigrated": True})
        program = self.start()
        self.assertEqual(self.answer(program, 0).get("error"),
                         "No file manager is set up on this computer. The folder is " + downloads)
        self.assertEqual(self.answer(program, 1).get("error"),
                         "No web browser is set up on this computer to open the privacy policy.")


class OpenedProgramEnvTest(HandOverTest):
    """The programs the buttons open (a file manager, a browser) start with
    the environment the user gave this program: the variables it sets to
    draw its own web view without OpenGL do not reach them."""
    port_base = 48360
    OWN = ("WEBKIT_DISABLE_COMPOSITING_MODE",)
    user_env = {}

    def env(self):
        env = super().env()
        env.update(self.user_env)
        # One stand-in opens folders and web pages: it writes the
        # environment it was started with, one file per start.
        self.opened = os.path.join(self.dir, "opened")
        os.makedirs(self.opened, exist_ok=True)
        recorder = os.path.join(self.dir, "record-env")
        with open(recorder, "w") as f:
            f.write('#!/bin/sh\nenv -0 > "%s/$$.tmp" && mv "%s/$$.tmp" "%s/$$.env"\n'
                    % (self.opened, self.opened, self.opened))
        os.chmod(recorder, 0o755)
        apps = os.path.join(env["XDG_DATA_DIRS"], "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "brisvane-stand-in.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stand-in\nExec=%s %%u\n"
                    "MimeType=inode/directory;text/html;\n" % recorder)
        os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
        with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=brisvane-stand-in.desktop\n"
                    "text/html=brisvane-stand-in.desktop\n")
        return env

    def recorded(self, count):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            names = [n for n in os.listdir(self.opened) if n.endswith(".env")]
            if len(names) >= count:
                break
            time.sleep(0.05)
        found = []
        for name in sorted(os.listdir(self.opened)):
            if name.endswith(".env"):
                with open(os.path.join(self.opened, name), "rb") as f:
                    pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
                found.append({k.decode(): v.decode() for k, v in pairs})
        return found

    def run_both(self):
        self.write_settings({"DeviceName": "Desk", "DownloadFolder": os.path.join(self.dir, "Incoming"),
                             "DownloadFolderMigrated": True})
        program = self.start()
        for index in (0, 1):
            self.assertIsNone(self.answer(program, index).get("error"))
        started = self.recorded(2)
        self.assertEqual(len(started), 2, "the folder and the page were not both opened\n" + program.err.text())
        for env in started:
            self.assertEqual(env.get("HOME"), self.base_env()["HOME"])
        return started

    def test_opened_programs_get_the_users_environment(self):
        for env in self.run_both():
            for name in self.OWN:
                self.assertEqual(env.get(name), self.user_env.get(name), name)


class OpenedProgramUserEnvTest(OpenedProgramEnvTest):
    """What the user set is theirs: it reaches the opened programs as it was."""
    port_base = 48370
    user_env = {"WEBKIT_DISABLE_COMPOSITING_MODE": "0"}


class PickerLookTest(PickerTest):
    port_base = 48330

    def test_folder_picker_opens_on_the_download_folder_with_its_title(self):
        downloads = os.path.join(self.dir, "Incoming")
        os.makedirs(downloads)
        self.write_settings({"DeviceName": "Desk", "DownloadFolder": downloads, "DownloadFolderMigrated": True})
        program = self.start_with_calls([{"cmd": "choose_download_folder", "args": {}}])
        window = self.wait_for_dialog(program)
        self.assertEqual(self.xdotool("getwindowname", window).stdout.strip(), "Choose a folder")
        # Accepted without picking anything: the folder it opened on.
        deadline = time.monotonic() + WAIT
        found = None
        while found is None and time.monotonic() < deadline:
            self.xdotool("key", "Return")
            found = self.answer(program, 0, timeout=5)
        self.assertIsNotNone(found, "the picker was not answered\n" + program.err.text())
        self.assertEqual(found.get("value"), downloads)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
