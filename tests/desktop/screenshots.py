#!/usr/bin/python3
"""Screenshots of the real program's window for people to look at: the
Devices, Send, Activity and Settings views at the default size (940 x 660)
and at the smallest size the window allows (720 x 520), in the light and
the dark theme, with two devices online, a few history entries, a held clip
(its banner), two files staged (the Send view's list and its "Send to"
card) and a file arriving (its progress panel). Each view is shot as it
opens and once more scrolled to its end, to show that every control can be
scrolled clear of the progress panel.

    scripts/in-netns /usr/bin/python3 tests/desktop/screenshots.py OUT_DIR [BUILD_DIR]

BUILD_DIR defaults to build/ of this checkout. Writes 32 PNGs into OUT_DIR,
named <view>-<width>x<height>-<theme>.png and
<view>-end-<width>x<height>-<theme>.png (SHOT_THEMES=dark or =light in the
environment takes one theme only). Exits non-zero when a shot could not be
taken; it does not judge the looks.

How: the program runs on host 1 of a test bed (with its own Xvfb and bus),
two engine hosts with the same key on hosts 2 and 3. Host 2's link is
slowed with a token bucket so that a large file takes minutes, and the
shots are taken while it runs. The files are staged by a second start of the
program with them as its arguments. The window is resized, the side bar
clicked and the view scrolled with the mouse wheel through Xlib and XTest
from a helper on host 1 (the X server's socket lives in that host's network
namespace)."""

import base64
import ctypes
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = [(940, 660), (720, 520)]
VIEWS = ["devices", "send", "activity", "settings"]
BIG_FILE_MIB = 400
SLOW_RATE = "8mbit"  # 400 MiB at 8 Mbit/s: about seven minutes, more than the 16 shots of a theme take
OUT = ""  # the folder for the PNGs, from the command line


# --- the X helper, run on host 1 as: screenshots.py --x11 ACTION ARGS ------

def x11_helper(argv):
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    action = argv[0]
    if action == "resize":
        x11.XResizeWindow(display, int(argv[1], 0), int(argv[2]), int(argv[3]))
    elif action == "click":
        x, y = int(argv[1]), int(argv[2])
        xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        x11.XSync(display, 0)
        time.sleep(0.05)
        xtst.XTestFakeButtonEvent(display, 1, 1, 0)
        xtst.XTestFakeButtonEvent(display, 1, 0, 0)
        # Move away, so that no hover mark is left in the shot.
        xtst.XTestFakeMotionEvent(display, -1, 0, 0, 0)
    elif action == "scroll":
        # Wheel steps down (button 5) with the pointer at x, y.
        x, y, steps = int(argv[1]), int(argv[2]), int(argv[3])
        xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
        x11.XSync(display, 0)
        for _ in range(steps):
            xtst.XTestFakeButtonEvent(display, 5, 1, 0)
            xtst.XTestFakeButtonEvent(display, 5, 0, 0)
            x11.XSync(display, 0)
        xtst.XTestFakeMotionEvent(display, -1, 0, 0, 0)
    else:
        sys.exit("unknown action " + action)
    x11.XSync(display, 0)


def silent_notifications():
    """Owns org.freedesktop.Notifications on the session bus and shows nothing."""
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    name = "org.freedesktop.Notifications"

    class Server(dbus.service.Object):
        count = 0

        @dbus.service.method(name, in_signature="susssasa{sv}i", out_signature="u")
        def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
            Server.count += 1
            return replaces or Server.count

        @dbus.service.method(name, in_signature="", out_signature="as")
        def GetCapabilities(self):
            return ["body"]

        @dbus.service.method(name, in_signature="u", out_signature="")
        def CloseNotification(self, notification):
            pass

        @dbus.service.method(name, in_signature="", out_signature="ssss")
        def GetServerInformation(self):
            return ("silent", "brisvane-shots", "1", "1.2")

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    Server(bus, "/org/freedesktop/Notifications")
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    GLib.MainLoop().run()
    del owned


if len(sys.argv) > 1 and sys.argv[1] == "--notifications":
    silent_notifications()
    sys.exit(0)

if len(sys.argv) > 1 and sys.argv[1] == "--x11":
    x11_helper(sys.argv[2:])
    sys.exit(0)


# --- the shots --------------------------------------------------------------

sys.dont_write_bytecode = True  # a tool: leave no caches in the checkout
sys.path.insert(0, HERE)
if __name__ == "__main__":
    import shot_args  # noqa: E402
    OUT = shot_args.take(__doc__)

import unittest  # noqa: E402

from bed_pair import KEY, TESTBED, BedPairTest, EngineHost  # noqa: E402
from desktop_test import PROGRAM, WAIT  # noqa: E402


def hook_of(name):
    """Matches the program's test-hook lines of one kind: the report, or None."""
    def match(line):
        if not line.startswith("test-hook: "):
            return None
        m = json.loads(line[len("test-hook: "):])
        return m if m.get("hook") == name else None
    return match


def event_of(name):
    """Matches the forwarded engine event of that name: the report, or None."""
    hook = hook_of("event")
    return lambda line: (m := hook(line)) and m.get("name") == name and m or None


class Shots(BedPairTest):
    theme = "light"
    hosts = 3  # a second device on host 3

    @property
    def bed_prefix(self):
        return "shot" + self.theme[0]

    def _start_bus(self):
        # The bus would start a notification daemon, whose pop-ups cover the
        # window's corner: a silent stand-in owns the name first.
        address = super()._start_bus()
        proc = subprocess.Popen(self.on_host(["/usr/bin/python3", os.path.abspath(__file__), "--notifications"]),
                                env=dict(self.base_env(), DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=address),
                                stdout=subprocess.PIPE)
        self.helpers.append(proc)
        self.assertEqual(proc.stdout.readline().strip(), b"ready", "the notification stand-in did not start")
        return address

    def engine_on(self, host, name):
        data = os.path.join(self.dir, "engine%d" % host)
        down = os.path.join(self.dir, "down%d" % host)
        os.makedirs(data, mode=0o700)
        os.makedirs(down)
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump({"DeviceName": name, "SyncKey": KEY, "DownloadFolder": down}, f)
        engine = EngineHost(self.bed, host, data)
        self.engines.append(engine)
        self.assertTrue(engine.ask({"cmd": "set_key", "key": KEY})["ok"])
        return engine

    def wait_all_paired(self, program, engines):
        page = program.out.wait_for(lambda l: l.startswith("test-hook: ") and '"hook":"page"' in l and l)
        self.assertIsNotNone(page, "the page did not load\n" + program.err.text())
        deadline = time.monotonic() + WAIT
        desk = None
        for engine in engines:
            while True:
                self.assertLess(time.monotonic(), deadline, "a device did not find the desk\n" + engine.out.text())
                online = [p for p in engine.ask({"cmd": "peers"})["peers"] if p["online"] and p["name"] == "Desk"]
                if online:
                    desk = online[0]["id"]
                    break
                engine.ask({"cmd": "probe", "address": "10.77.0.1"})
                time.sleep(0.5)
        snapshot = json.loads(page[len("test-hook: "):])["snapshot"]

        def both_online(peers):
            return sum(1 for p in peers if p["online"]) == len(engines)
        if not both_online(snapshot["peers"]):
            found = program.out.wait_for(
                lambda l: (m := event_of("peers")(l)) and both_online(m["payload"]) and m)
            self.assertIsNotNone(found, "the program did not see every device online\n" + program.out.text())
        return desk

    def on_host1(self, argv, **kw):
        return subprocess.run(self.on_host(argv), env=dict(self.base_env(), DISPLAY=self.display), **kw)

    def window(self):
        """(id, x, y, width, height) of the program's window."""
        # The mapped one: the program has hidden windows of the same name.
        found = self.on_host1(["xdotool", "search", "--onlyvisible", "--name", "^Brisvane$"], capture_output=True,
                              text=True)
        ids = found.stdout.split()
        self.assertTrue(ids, "no window shows")
        info = self.on_host1(["xwininfo", "-id", ids[0]], capture_output=True, text=True)
        self.assertEqual(info.returncode, 0, info.stderr)
        fields = {}
        for line in info.stdout.splitlines():
            line = line.strip()
            if line.startswith("xwininfo: Window id:"):
                fields["id"] = line.split()[3]
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    fields[key] = int(line.split(":")[1])
        return (fields["id"], fields["Absolute upper-left X"], fields["Absolute upper-left Y"], fields["Width"],
                fields["Height"])

    def x11(self, *args):
        r = self.on_host1(["/usr/bin/python3", os.path.abspath(__file__), "--x11"] + [str(a) for a in args],
                          capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def grab(self, path):
        r = self.on_host1(["import", "-window", self.window()[0], "PNG24:" + path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def pixel(self, path, x, y):
        r = subprocess.run(["convert", path, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def differing_pixels(self, a, b):
        r = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True, text=True)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return float(r.stderr.split()[0])

    def settled(self, path, accept=lambda shot: True, timeout=WAIT):
        """Grabs the window until two grabs in a row look the same (a moving
        progress bar aside) and accept() holds for the last one."""
        scratch = os.path.join(self.dir, "grab.png")
        self.grab(scratch)
        deadline = time.monotonic() + timeout
        while True:
            time.sleep(0.7)
            self.grab(path)
            if self.differing_pixels(scratch, path) < 400 and accept(path):
                return
            self.assertLess(time.monotonic(), deadline, "the window did not settle")
            os.replace(path, scratch)

    def resize(self, width, height):
        self.x11("resize", self.window()[0], width, height)
        deadline = time.monotonic() + WAIT
        while self.window()[3:] != (width, height):
            self.assertLess(time.monotonic(), deadline, "the window did not take %dx%d" % (width, height))
            time.sleep(0.2)

    NAV = ["devices", "send", "activity", "settings"]

    @classmethod
    def nav_point(cls, view):
        # The side bar's buttons: 24 px padding, the 34 px brand, a 24 px gap,
        # then 38 px buttons 4 px apart. The point is left of the icon.
        return 16, 24 + 34 + 24 + 19 + 42 * cls.NAV.index(view)

    def current_fill(self):
        """The fill of the current side bar button, read once at start while
        Devices is current and nothing hovers."""
        probe = os.path.join(self.dir, "probe.png")
        self.settled(probe)
        return self.pixel(probe, *self.nav_point("devices"))

    def shoot_views(self, out, sizes, current):
        """Each view at each size, as it opens and scrolled to its end with
        the wheel (more steps than any view is long); the PNGs written."""
        written = []
        for width, height in sizes:
            self.resize(width, height)
            for view in VIEWS:
                self.show_view(view, current)
                path = os.path.join(out, "%s-%dx%d-%s.png" % (view, width, height, self.theme))
                self.settled(path)
                written.append(path)
                _, x, y, _, _ = self.window()
                self.x11("scroll", x + 208 + (width - 208) // 2, y + height // 2, 40)
                path = os.path.join(out, "%s-end-%dx%d-%s.png" % (view, width, height, self.theme))
                self.settled(path)
                written.append(path)
        return written

    def show_view(self, view, current):
        """Clicks the view's side bar button until it is drawn as current."""
        _, x, y, _, _ = self.window()
        nx, ny = self.nav_point(view)
        probe = os.path.join(self.dir, "probe.png")
        deadline = time.monotonic() + WAIT
        while True:
            self.x11("click", x + nx + 60, y + ny)
            try:
                self.settled(probe, lambda shot: self.pixel(shot, nx, ny) == current, 15)
                return
            except AssertionError:
                self.assertLess(time.monotonic(), deadline, "the view %s did not show" % view)

    def start_paired(self, extra=None):
        """The program in this shot's theme, with "Laptop" and "Studio PC"
        paired with it: (program, laptop, studio, the program's id). The
        usage-data question is already answered (no), so no first-run cover
        hides the window."""
        env = {"GTK_THEME": "Adwaita:dark" if self.theme == "dark" else "Adwaita", **(extra or {})}
        os.makedirs(self.data_dir(), mode=0o700, exist_ok=True)
        with open(os.path.join(self.data_dir(), "analytics.json"), "w") as f:
            json.dump({"consent": False, "consent_version": 1, "install_id": None, "in_attempted": False,
                       "opted_in": None, "pending_in": None, "pending_out": None, "queue": []}, f)
        program = self.start_program({"AutoReceiveClipboard": False, "FirstRunDone": True, "Onboarded": True},
                                     env)
        laptop = self.engine_on(2, "Laptop")
        studio = self.engine_on(3, "Studio PC")
        return program, laptop, studio, self.wait_all_paired(program, [laptop, studio])

    def test_shots(self):
        os.makedirs(OUT, exist_ok=True)
        program, laptop, studio, desk = self.start_paired()

        # History: two files received, a held clip (and the pairings).
        for name, size in (("Quarterly report.pdf", 180_000), ("holiday-photos.zip", 2_400_000)):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            answer = laptop.ask({"cmd": "send_files", "paths": [path], "id": desk})
            self.assertEqual(answer.get("sent_count"), 1, answer)
        answer = studio.ask({"cmd": "send_clip", "mime": "text/plain",
                             "data_base64": base64.b64encode(b"a held clip").decode(), "ids": [desk]})
        self.assertTrue(answer["ok"], answer)
        self.assertIsNotNone(program.out.wait_for(event_of("held")), program.out.text())

        # The side bar's look of the current view, read while Devices is.
        current = self.current_fill()

        # Two files staged, as the file manager's "Send with Brisvane" does:
        # a second start hands them to the running program.
        staged = []
        for name in ("Budget 2025.xlsx", "Team photo.jpg"):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(b"x" * 1000)
            staged.append(path)
        second = subprocess.run(self.on_host([PROGRAM] + staged), env=self.env(),
                                cwd=self.dir, capture_output=True, timeout=WAIT)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIsNotNone(program.out.wait_for(event_of("staged")), program.out.text())

        # A large file from the laptop over a slowed link.
        tc = subprocess.run([TESTBED, "exec", self.bed, "2", "tc", "qdisc", "add", "dev", "eth0", "root", "tbf",
                             "rate", SLOW_RATE, "burst", "32kbit", "latency", "400ms"], capture_output=True, text=True)
        self.assertEqual(tc.returncode, 0, tc.stderr)
        big = os.path.join(self.dir, "Project footage 2024-06 final cut.mov")
        with open(big, "wb") as f:
            f.truncate(BIG_FILE_MIB << 20)
        laptop.proc.stdin.write((json.dumps({"cmd": "send_files", "paths": [big], "id": desk}) + "\n").encode())
        laptop.proc.stdin.flush()

        # The large file's own progress: the two small files sent before it
        # had progress events of their own.
        def running(line):
            m = event_of("progress")(line)
            return m if (m and not m["payload"]["finished"] and m["payload"]["done"] > 0
                         and os.path.basename(big) in m["payload"]["label"]) else None
        self.assertIsNotNone(program.out.wait_for(running), program.out.text())
        with program.out.cond:
            started = len(program.out.lines)

        written = self.shoot_views(OUT, SIZES, current)
        # Every shot was taken while the file was still on its way.
        with program.out.cond:
            later = program.out.lines[started:]
        self.assertFalse(any(m and m["payload"]["finished"] for m in map(event_of("progress"), later)),
                         "the transfer ended before the shots were taken")
        print("\n".join(written))


class DarkShots(Shots):
    theme = "dark"


if __name__ == "__main__":
    shot_args.run_themes({"light": "Shots.test_shots", "dark": "DarkShots.test_shots"})
