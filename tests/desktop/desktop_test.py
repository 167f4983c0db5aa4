#!/usr/bin/python3
"""The desktop program end to end: the real binary under its own Xvfb and
session bus, with a temporary home, XDG folders and data folder per test.

The program reports what its page sees through its test-only hook
(BRISVANE_TEST_HOOKS=1, lines "test-hook: {json}" on standard output).
Run through scripts/in-netns only: the program starts an engine, and the
engine broadcasts."""

import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from png_data import png_colours

PROGRAM = os.environ.get("BRISVANE_PROGRAM", "")
CLOSE_WINDOW = os.environ.get("BRISVANE_CLOSE_WINDOW", "")
WAIT = 60.0  # generous: CI machines run everything else at the same time

SNAPSHOT_KEYS = ["version", "onboarded", "analytics_consent", "remote_ui", "file_menu", "platform", "options",
                 "peers", "history", "staged", "held_from", "long_key", "relay_status"]
OPTION_KEYS = ["device_name", "sync_key", "auto_send_clipboard", "auto_receive_clipboard", "sync_images",
               "download_folder", "explorer_menu", "autostart", "paused", "use_remote"]


def start_xvfb(on_host, log_path, screen="1280x800x24"):
    """Starts an Xvfb and returns it and its display (":N") once it has
    served a client. on_host(argv) gives the command line in the namespace
    where it must run.

    Tests run in network namespaces (one per ctest run, one per host of a
    test bed), but the file system is the machine's: the displays' lock
    and socket files in /tmp and the keyboard map Xvfb compiles at start
    (in /var/lib/xkb) are named by display number. Left to pick a number
    itself (-displayfd), an Xvfb checks only the socket of its own
    namespace and takes no lock file, so Xvfbs in different namespaces took
    the same number (usually :0) and deleted each other's compiled keyboard
    map ("Failed to activate virtual core keyboard") and socket files.
    Given a number (and no -displayfd), Xvfb takes that number's lock file
    first and ends at once when a live server holds it; so numbers are
    tried, from a random one, until an Xvfb serves a client. It listens
    only on the abstract socket, which belongs to its namespace: through a
    socket file in /tmp a client could reach another namespace's server of
    the same number (one that is about to refuse it, say) and take it for
    this one.

    -noreset: by default Xvfb resets when its last client leaves, and a
    client that connects during that reset can wait for its first reply
    for ever; the first client here is the readiness check itself."""
    deadline = time.monotonic() + WAIT
    number = random.randrange(100, 30000)
    with open(log_path, "w") as log:
        for _ in range(50):
            display = ":%d" % number
            proc = subprocess.Popen(on_host(["Xvfb", display, "-noreset", "-screen", "0", screen,
                                             "-nolisten", "tcp", "-nolisten", "unix"]),
                                    stdout=subprocess.DEVNULL, stderr=log)
            # A client waits until the server, once started, accepts it.
            while proc.poll() is None and time.monotonic() < deadline:
                try:
                    if subprocess.run(on_host(["xdpyinfo", "-display", display]), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, timeout=max(1.0, deadline - time.monotonic())
                                      ).returncode == 0:
                        return proc, display
                except subprocess.TimeoutExpired:
                    break
                time.sleep(0.05)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                break
            number += 1
    with open(log_path) as f:
        raise AssertionError("no Xvfb served a client (last tried %s)\n%s" % (display, f.read()))


class Lines:
    """Collects a process's output lines; waits on them with a deadline."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, predicate, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    found = predicate(line)
                    if found:
                        return found
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def text(self):
        with self.cond:
            return "\n".join(self.lines)


def hook(name):
    def match(line):
        if not line.startswith("test-hook: "):
            return None
        message = json.loads(line[len("test-hook: "):])
        return message if message.get("hook") == name else None
    return match


class Program:
    def __init__(self, args, env, cwd):
        self.proc = subprocess.Popen([PROGRAM] + args, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def hook(self, name, timeout=WAIT):
        found = self.out.wait_for(hook(name), timeout)
        if found is None:
            raise AssertionError("no %r report from the program\nstdout:\n%s\nstderr:\n%s"
                                 % (name, self.out.text(), self.err.text()))
        return found

    def wait(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class DesktopTest(unittest.TestCase):
    port_base = 48000
    with_bus = True

    def setUp(self):
        if os.environ.get("BRISVANE_IN_NETNS") != "1":
            self.fail("run through scripts/in-netns: the program must not reach a real network")
        self.assertTrue(PROGRAM and os.access(PROGRAM, os.X_OK), "BRISVANE_PROGRAM is not set")
        self.dir = tempfile.mkdtemp(prefix="brisvane-desktop-")
        self.helpers = []
        self.programs = []
        self.display = self._start_xvfb()
        self.bus = self._start_bus() if self.with_bus else "disabled:"

    def tearDown(self):
        for p in self.programs:
            p.stop()
        for proc in reversed(self.helpers):
            self._stop_tree(proc)
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- the test bed ---------------------------------------------------

    def _stop_tree(self, proc):
        """Ends a helper and the processes it started (the bus activates
        services such as the notification daemon), by their ids."""
        if proc.poll() is not None:
            return
        children = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True).stdout.split()
        for pid in children:
            try:
                os.kill(int(pid), signal.SIGTERM)
            except ProcessLookupError:
                pass
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    def on_host(self, argv):
        """The command line that runs argv where the desktop runs: here, as
        it is; a test on a test bed runs it in its host."""
        return list(argv)

    def _start_xvfb(self):
        proc, display = start_xvfb(self.on_host, os.path.join(self.dir, "xvfb.log"))
        self.helpers.append(proc)
        return display

    def _start_bus(self):
        read_end, write_end = os.pipe()
        env = dict(self.base_env(), DISPLAY=self.display)
        proc = subprocess.Popen(self.on_host(["dbus-daemon", "--session", "--nofork",
                                              "--print-address=%d" % write_end]),
                                pass_fds=[write_end], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.helpers.append(proc)
        with os.fdopen(read_end) as f:
            address = f.readline().strip()
        self.assertTrue(address, "the session bus did not start")
        return address

    def base_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "WAYLAND", "BRISVANE_TEST_"))}
        home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "run")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        return env

    def env(self):
        env = self.base_env()
        env.update(DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus, BRISVANE_DATA_DIR=self.data_dir(),
                   BRISVANE_PORT_BASE=str(self.port_base), BRISVANE_TEST_HOOKS="1",
                   BRISVANE_TEST_SCREENSHOT=os.path.join(self.dir, "view.png"))
        return env

    def data_dir(self):
        return os.path.join(self.dir, "data")

    def start(self, args=(), cwd=None):
        p = Program(list(args), self.env(), cwd or self.dir)
        self.programs.append(p)
        return p

    def write_settings(self, record):
        os.makedirs(self.data_dir(), mode=0o700, exist_ok=True)
        with open(os.path.join(self.data_dir(), "settings.json"), "w") as f:
            json.dump(record, f)

    def read_settings(self):
        with open(os.path.join(self.data_dir(), "settings.json")) as f:
            return json.load(f)


class PageTest(DesktopTest):
    port_base = 48010

    def test_window_shows_the_embedded_page(self):
        program = self.start()
        page = program.hook("page")
        self.assertEqual(page["title"], "Brisvane")
        self.assertEqual((page["bridge"], page["invoke"], page["listen"]), ("object", "function", "function"))
        self.assertEqual(page["origin"], "app://main")

        shot = program.hook("screenshot")
        self.assertTrue(shot.get("written"), shot)
        self.assertEqual((shot["view_width"], shot["view_height"]), (940, 660))
        colours, top_share = png_colours(shot["path"])
        self.assertGreater(colours, 16, "the view's screenshot is nearly one colour")
        self.assertLess(top_share, 0.98, "the view's screenshot is nearly blank")

        # The mapped window: the program also has hidden windows of the same name.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Brisvane$"], env=self.env(),
                               capture_output=True, text=True)
        ids = found.stdout.split()
        self.assertEqual(len(ids), 1, found.stdout + found.stderr)
        info = subprocess.run(["xwininfo", "-id", ids[0]], env=self.env(), capture_output=True, text=True)
        self.assertEqual(info.returncode, 0, info.stderr)
        geometry = dict(re.findall(r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)",
                                   info.stdout, re.M))
        self.assertEqual((geometry["Width"], geometry["Height"]), ("940", "660"))
        # Centred on the 1280 x 800 screen.
        self.assertEqual((geometry["Absolute upper-left X"], geometry["Absolute upper-left Y"]), ("170", "70"))

        root = os.path.join(self.dir, "root.png")
        subprocess.run(["import", "-display", self.display, "-window", "root", "PNG24:" + root], check=True,
                       env=self.env())
        colours, top_share = png_colours(root)
        self.assertGreater(colours, 16, "the screen shows nearly one colour")

    def test_commands_round_trip_through_the_bridge(self):
        self.write_settings({"DeviceName": "Desk under test", "FirstRunDone": False})
        program = self.start()
        page = program.hook("page")
        snapshot = page.get("snapshot")
        self.assertIsNotNone(snapshot, page)
        self.assertEqual(list(snapshot.keys()), SNAPSHOT_KEYS)
        self.assertEqual(list(snapshot["options"].keys()), OPTION_KEYS)
        self.assertEqual(snapshot["version"], "1.0.0")
        self.assertEqual(snapshot["platform"], "linux")
        self.assertEqual(snapshot["options"]["device_name"], "Desk under test")
        self.assertEqual((snapshot["peers"], snapshot["staged"], snapshot["held_from"]), ([], [], None))
        # The first snapshot records that the first run is over.
        self.assertIs(self.read_settings()["FirstRunDone"], True)

        self.assertEqual(page["notFound"], {"isError": True, "message": "command no_such_command not found"})
        self.assertEqual(page["missingArg"], {"isError": True, "message":
                         "invalid args `source` for command `set_analytics`: "
                         "command set_analytics missing required key source"})
        self.assertEqual(page["wrongType"], {"isError": True, "message":
                         "invalid args `folder` for command `pick`: invalid type: string \"yes\", expected a boolean"})


class SecondLaunchTest(DesktopTest):
    port_base = 48020

    def test_second_launch_hands_over_its_arguments_and_exits(self):
        primary = self.start()
        primary.hook("page")
        work = os.path.join(self.dir, "work")
        os.makedirs(work)
        with open(os.path.join(work, "rel file.txt"), "w") as f:
            f.write("x")
        second = self.start(["rel file.txt", "missing.txt", "-v"], cwd=work)
        self.assertEqual(second.wait(), 0, second.err.text())
        self.assertNotIn("test-hook:", second.out.text())

        staged = primary.hook("staged")
        self.assertEqual(staged["staged"], [os.path.join(work, "rel file.txt")])
        event = primary.out.wait_for(lambda l: l if l.startswith("test-hook: ") and '"name":"staged"' in l else None)
        self.assertEqual(json.loads(event[len("test-hook: "):])["payload"], None)
        self.assertIsNone(primary.proc.poll(), "the first copy ended")

    def test_without_a_session_bus_a_second_copy_refuses_the_data_folder(self):
        self.bus = "disabled:"
        first = self.start()
        first.hook("page")
        second = self.start()
        self.assertEqual(second.wait(), 1)
        self.assertIn("Brisvane is already running with the data folder " + self.data_dir(), second.err.text())
        self.assertNotIn("test-hook:", second.out.text())
        self.assertIsNone(first.proc.poll(), "the first copy ended")


class CloseTest(DesktopTest):
    port_base = 48030

    def test_closing_the_window_ends_the_program_without_a_tray_host(self):
        program = self.start()
        program.hook("page")
        closed = subprocess.run([CLOSE_WINDOW, "Brisvane"], env=self.env(), capture_output=True, text=True)
        self.assertEqual(closed.returncode, 0, closed.stderr)
        self.assertEqual(program.wait(), 0, program.err.text())


class DropTest(DesktopTest):
    port_base = 48050

    def test_dropped_files_reach_the_page_as_paths(self):
        program = self.start()
        program.hook("page")
        files = os.path.join(self.dir, "files")
        os.makedirs(files)
        good = os.path.join(files, "a b#1.txt")
        bad = os.path.join(os.fsencode(files), b"bad\xff.txt")  # not UTF-8: cannot reach the page as text
        for path in (good, bad):
            with open(path, "wb") as f:
                f.write(b"x")
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_files.py")
        # The window is centred at 170,70 on the 1280 x 800 screen; drop in its middle.
        dragged = subprocess.run(["/usr/bin/python3", helper, "640", "400", good, os.fsdecode(bad)],
                                 env=self.env(), capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(dragged.returncode, 0, dragged.stdout + dragged.stderr)

        def events(line):
            return line.startswith("test-hook: ") and '"hook":"event"' in line and '"name":"drag-' in line
        drop = program.out.wait_for(lambda l: l if events(l) and '"name":"drag-drop"' in l else None)
        self.assertIsNotNone(drop, program.out.text())
        names = [json.loads(l[len("test-hook: "):])["name"] for l in program.out.lines if events(l)]
        self.assertEqual(names[0], "drag-enter")
        self.assertEqual(names[-1], "drag-drop")
        self.assertEqual(json.loads(drop[len("test-hook: "):])["payload"], {"paths": [good]})
        # The page is still the program's own: it was not replaced by the file.
        self.assertEqual(len([l for l in program.out.lines if hook("page")(l)]), 1)


class ListenTest(DesktopTest):
    port_base = 48040

    def test_port_in_use_gives_history_entry_and_notification(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", self.port_base))
        self.addCleanup(holder.close)
        monitor = subprocess.Popen(["dbus-monitor", "--address", self.bus,
                                    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.helpers.append(monitor)
        watched = Lines(monitor.stdout)
        self.assertIsNotNone(watched.wait_for(lambda l: "NameAcquired" in l or "signal" in l), "dbus-monitor silent")

        program = self.start()
        page = program.hook("page")
        history = page["snapshot"]["history"]
        self.assertEqual(len(history), 1, history)
        self.assertEqual(history[0]["kind"], "error")
        text = history[0]["text"]
        self.assertRegex(text, r"^Could not listen on the network \(.+\)\. Is the old Brisvane still running\?$")

        self.assertIsNotNone(watched.wait_for(lambda l: l.strip() == 'string "Brisvane is not connected"'),
                             watched.text())
        self.assertIsNotNone(watched.wait_for(lambda l: l.strip() == 'string "%s"' % text), watched.text())
        self.assertIsNone(program.proc.poll(), "the program ended")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
