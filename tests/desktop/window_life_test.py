#!/usr/bin/python3
"""The main window's life in the real program: a window closed and opened
again while a command of its first page still runs, a tray host that comes
and goes, a page process that crashes, and a page that tries to go
elsewhere. Under its own Xvfb and session bus, with the stand-in
StatusNotifier host (sni_host.py). Run through scripts/in-netns only."""

import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import CLOSE_WINDOW, WAIT, DesktopTest, Lines, hook  # noqa: E402
from picker_test import PickerTest  # noqa: E402
from tray_test import HOST, Host  # noqa: E402


class StandInHost(Host):
    def __init__(self, env, *args):
        self.proc = subprocess.Popen(["/usr/bin/python3", HOST] + list(args), env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)
        self.seen = 0


def start_host(test, *args):
    env = dict(test.base_env(), DISPLAY=test.display, DBUS_SESSION_BUS_ADDRESS=test.bus)
    host = StandInHost(env, *args)
    test.addCleanup(host.stop)
    test.assertIsNotNone(host.out.wait_for(lambda l: l == "ready"), host.err.text())
    return host


def reports(program, name):
    return [json.loads(l[len("test-hook: "):]) for l in list(program.out.lines) if hook(name)(l)]


def wait_reports(test, program, name, count):
    found = program.out.wait_for(lambda _: len(reports(program, name)) >= count or None)
    test.assertIsNotNone(found, "fewer than %d %r reports\nstdout:\n%s\nstderr:\n%s"
                         % (count, name, program.out.text(), program.err.text()))
    return reports(program, name)


def close_main_window(test):
    closed = subprocess.run([CLOSE_WINDOW, "Brisvane"], env=test.env(), capture_output=True, text=True)
    test.assertEqual(closed.returncode, 0, closed.stderr)


def notifications(test):
    """Records every Notify call on the test's bus."""
    monitor = subprocess.Popen(["dbus-monitor", "--address", test.bus,
                                "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    test.helpers.append(monitor)
    watched = Lines(monitor.stdout)
    test.assertIsNotNone(watched.wait_for(lambda l: "NameAcquired" in l or "signal" in l), "dbus-monitor silent")
    return watched


class ReopenTest(PickerTest):
    port_base = 48110

    def env(self):
        env = super().env()
        env["BRISVANE_TEST_CALLS_FILE"] = os.path.join(self.dir, "calls.json")
        return env

    def write_calls(self, calls):
        with open(os.path.join(self.dir, "calls.json"), "w") as f:
            json.dump(calls, f)

    def hold_the_clipboard(self):
        """An owner of the clipboard that stops answering: a read of it
        waits for its deadline."""
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                                 env=dict(self.base_env(), DISPLAY=self.display), stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        owner.stdin.write(b"held")
        owner.stdin.close()
        deadline = time.monotonic() + WAIT
        while self.run_x(["xclip", "-selection", "clipboard", "-o"]).stdout != "held":
            self.assertLess(time.monotonic(), deadline, "xclip did not take the clipboard")
            time.sleep(0.05)
        os.kill(owner.pid, signal.SIGSTOP)

    def test_an_answer_for_a_closed_page_never_reaches_the_reopened_one(self):
        # The first page sends the clipboard, whose owner does not answer;
        # the page opened later picks files. Both calls have the same number
        # on their page.
        self.write_settings({"SyncKey": "abcd-efgh-jkmn", "AutoSendClipboard": False})
        self.write_calls([{"cmd": "send_clip", "args": {"peer": "0f8fad5b-d9cb-469f-a165-70867728950e"}}])
        host = start_host(self)
        self.hold_the_clipboard()
        program = self.start_with_calls(None)
        program.hook("page")
        host.next("item ")
        wait_reports(self, program, "calling", 1)

        self.write_calls([{"cmd": "pick", "args": {"folder": False}}])
        close_main_window(self)
        host.click("Open Brisvane")
        wait_reports(self, program, "page", 2)
        self.assertEqual(wait_reports(self, program, "calling", 2)[1]["cmd"], "pick")
        self.wait_for_dialog(program)

        # The first page's command ends while the new page's picker is open.
        dropped = "an answer for a page that is no longer shown was dropped"
        ended = program.err.wait_for(lambda l: dropped in l) or program.out.wait_for(hook("call"), 1)
        self.assertIsNotNone(ended, program.err.text())
        self.assertEqual(self.xdotool("key", "Escape").returncode, 0)

        answered = wait_reports(self, program, "call", 1)
        self.assertEqual(answered[0], {"hook": "call", "index": 0, "cmd": "pick", "value": []}, program.err.text())
        self.assertEqual(len(reports(program, "page")), 2)
        self.assertEqual(len(reports(program, "call")), 1, program.out.text())


class TrayHostTest(DesktopTest):
    port_base = 48120

    def settle(self, host, answer):
        """Waits until the program asked the watcher and got `answer`, then
        makes one more call to the program on the same bus: its reply comes
        after the program took that answer in."""
        while host.next("asked ") != answer:
            pass
        host.layout()

    def test_close_hides_while_a_host_shows_the_icon_and_quits_when_none_can(self):
        host = start_host(self, "--no-host")
        program = self.start()
        program.hook("page")
        host.next("item ")

        # A panel that starts after the program.
        host.send("host on")
        host.next("host on")
        self.settle(host, "yes")
        close_main_window(self)
        host.click("Open Brisvane")
        wait_reports(self, program, "page", 2)
        self.assertIsNone(program.proc.poll(), "the program ended although the tray can bring it back")

        # The panel goes away: nothing could bring the window back.
        host.send("host off")
        host.next("host off")
        self.settle(host, "no")
        close_main_window(self)
        self.assertEqual(program.wait(), 0, program.err.text())


def descendants(pid):
    out = []
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    for child in children:
        out.append(int(child))
        out.extend(descendants(child))
    return out


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


class WebProcessTest(DesktopTest):
    port_base = 48130

    def test_a_crashed_page_process_is_reported_and_the_page_loaded_again(self):
        watched = notifications(self)
        program = self.start()
        program.hook("page")
        # After the screenshot the page has long finished loading.
        program.hook("screenshot")
        web = [p for p in descendants(program.proc.pid) if process_name(p).startswith("WebKitWebProces")]
        self.assertTrue(web, [(p, process_name(p)) for p in descendants(program.proc.pid)])
        for pid in web:
            os.kill(pid, signal.SIGKILL)

        self.assertIsNotNone(watched.wait_for(lambda l: l.strip() == 'string "Brisvane could not open its window"'),
                             watched.text() + program.err.text())
        self.assertIsNotNone(watched.wait_for(
            lambda l: l.strip() == 'string "The process that shows the page stopped unexpectedly. '
                                   'The page was loaded again."'), watched.text())
        page = wait_reports(self, program, "page", 2)[1]
        self.assertEqual((page["href"], page["bridge"]), ("app://main/index.html", "object"))
        self.assertIn("snapshot", page)
        self.assertIsNone(program.proc.poll(), "the program ended")


def web_processes(program):
    return [p for p in descendants(program.proc.pid) if process_name(p).startswith("WebKitWebProces")]


class WebProcessLimitTest(DesktopTest):
    port_base = 48160
    crashed = "The process that shows the page stopped unexpectedly."
    reloaded = crashed + " The page was loaded again."
    left = (crashed + " It stopped too often, so the page was not loaded again. "
            "Open Brisvane again to try once more.")

    def env(self):
        env = super().env()
        # Every end below lies within one span, however slowly the machine
        # reloads the page.
        env["BRISVANE_TEST_RELOAD_WINDOW_MS"] = str(3600 * 1000)
        return env

    def bodies(self, watched, body):
        return sum(1 for l in list(watched.lines) if l.strip() == 'string "%s"' % body)

    def test_a_page_process_that_keeps_ending_is_loaded_again_three_times_then_left(self):
        watched = notifications(self)
        program = self.start()
        for n in range(1, 5):
            # The n-th page has finished loading once its screenshot is taken.
            wait_reports(self, program, "screenshot", n)
            web = web_processes(program)
            self.assertTrue(web, [(p, process_name(p)) for p in descendants(program.proc.pid)])
            for pid in web:
                os.kill(pid, signal.SIGKILL)
            expected = self.reloaded if n < 4 else self.left
            count = min(n, 3) if n < 4 else 1
            self.assertIsNotNone(watched.wait_for(lambda _: self.bodies(watched, expected) >= count or None),
                                 "after end %d:\n%s\n%s" % (n, watched.text(), program.err.text()))
        self.assertEqual(self.bodies(watched, self.reloaded), 3, watched.text())
        self.assertEqual(len(reports(program, "page")), 4, program.out.text())

        # Opened again (a second launch asks for the window): the page is
        # loaded once more, in the same window.
        second = self.start()
        self.assertEqual(second.wait(), 0, second.err.text())
        page = wait_reports(self, program, "page", 5)[4]
        self.assertEqual((page["href"], page["bridge"]), ("app://main/index.html", "object"))
        self.assertEqual(self.bodies(watched, self.left), 1, watched.text())
        self.assertEqual(self.bodies(watched, self.reloaded), 3, watched.text())
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "^Brisvane$"], env=self.env(),
                               capture_output=True, text=True)
        self.assertEqual(len(found.stdout.split()), 1, found.stdout)
        self.assertIsNone(program.proc.poll(), "the program ended")


class PageLoadFailTest(DesktopTest):
    port_base = 48150

    def env(self):
        env = super().env()
        # The page leads the view to a page of the program that does not exist.
        env["BRISVANE_TEST_PAGE_SCRIPT"] = ("if (location.pathname === '/index.html') "
                                            "location.href = 'app://main/no-such-page.html';")
        return env

    def test_a_page_that_fails_to_load_is_reported(self):
        watched = notifications(self)
        program = self.start()
        self.assertIsNotNone(watched.wait_for(lambda l: l.strip() == 'string "Brisvane could not open its window"'),
                             watched.text() + program.err.text())
        self.assertIsNotNone(watched.wait_for(lambda l: l.strip() == 'string "no such file"'), watched.text())
        self.assertIsNone(program.proc.poll(), "the program ended")


class Recorder(http.server.BaseHTTPRequestHandler):
    """A page elsewhere that would call the program's commands if it ever
    got the bridge; every request is kept."""
    seen = []
    body = (b"<!doctype html><script>try { window.webkit.messageHandlers.brisvane.postMessage("
            b"JSON.stringify({id: 1, cmd: 'change', args: {option: {name: 'device_name', value: 'Taken'}}}));"
            b"} catch (e) {}</script>")

    def do_GET(self):
        Recorder.seen.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


TRIES = """(async () => {
  const report = (m) => window.webkit.messageHandlers.brisvaneTest.postMessage(JSON.stringify(m));
  const base = 'http://127.0.0.1:%d/';
  const link = (href, target) => {
    const a = document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    document.body.appendChild(a);
    a.click();
  };
  link(base + 'link');
  link(base + 'blank', '_blank');
  link('file:///etc/hostname');
  const opened = window.open(base + 'open');
  const frame = document.createElement('iframe');
  frame.src = base + 'frame';
  document.body.appendChild(frame);
  location.href = base + 'location';
  location.assign('data:text/html,<p>elsewhere</p>');
  // A round trip through the program: the navigation requests above were
  // handed to it before this call.
  await window.brisvane.invoke('snapshot', {});
  report({ hook: 'tries', href: location.href, opened: opened === null });
})();"""


class PageOriginTest(DesktopTest):
    port_base = 48140

    def setUp(self):
        super().setUp()
        Recorder.seen = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def env(self):
        env = super().env()
        env["BRISVANE_TEST_PAGE_SCRIPT"] = TRIES % self.server.server_address[1]
        return env

    def test_the_page_cannot_leave_its_origin_and_no_other_page_calls(self):
        self.write_settings({"DeviceName": "Desk under test"})
        program = self.start()
        program.hook("page")
        tries = program.hook("tries")
        self.assertEqual(tries, {"hook": "tries", "href": "app://main/index.html", "opened": True})
        self.assertEqual(len(reports(program, "page")), 1)
        self.assertEqual(Recorder.seen, [])
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "^Brisvane$"], env=self.env(),
                               capture_output=True, text=True)
        self.assertEqual(len(found.stdout.split()), 1, found.stdout)
        self.assertEqual(self.read_settings()["DeviceName"], "Desk under test")

        # A dropped address: only the file dropped with it reaches the page.
        dropped = os.path.join(self.dir, "dropped.txt")
        with open(dropped, "w") as f:
            f.write("x")
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_files.py")
        address = "http://127.0.0.1:%d/dropped" % self.server.server_address[1]
        # The window is centred at 170,70 on the 1280 x 800 screen; drop in its middle.
        dragged = subprocess.run(["/usr/bin/python3", helper, "640", "400", address, dropped],
                                 env=self.env(), capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(dragged.returncode, 0, dragged.stdout + dragged.stderr)
        drop = program.out.wait_for(lambda l: l if l.startswith("test-hook: ") and '"name":"drag-drop"' in l else None)
        self.assertIsNotNone(drop, program.out.text())
        self.assertEqual(json.loads(drop[len("test-hook: "):])["payload"], {"paths": [dropped]})
        self.assertEqual(len(reports(program, "page")), 1)
        self.assertEqual(Recorder.seen, [])
        self.assertIsNone(program.proc.poll(), "the program ended")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
