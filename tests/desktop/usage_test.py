#!/usr/bin/python3
"""Usage data end to end: the real program under its own Xvfb and bus.

ConsentTest runs the program as it ships (its usage-data address is a
reserved name that never resolves) and reads analytics.json after the quit.
SendTest runs the test build of the program, whose usage data goes to the
usage stand-in on a fixed loopback port, with a stand-in tray host so that
closing the window keeps the program running. Run through scripts/in-netns
only."""

import json
import os
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_test  # noqa: E402
from desktop_test import CLOSE_WINDOW, WAIT, DesktopTest, Lines, hook  # noqa: E402
from tray_test import Host  # noqa: E402

SOURCE_DIR = os.environ.get("BRISVANE_TEST_SOURCE_DIR", "")
STAND_IN = os.path.join(SOURCE_DIR, "tests/support/usage_stand_in/usage_stand_in.py")
TEST_PROGRAM = os.environ.get("BRISVANE_USAGE_TEST_PROGRAM", "")
USAGE_PORT = int(os.environ.get("BRISVANE_USAGE_PORT", "0"))
# The sender's pass interval: a post that comes sooner was started by a wake.
PASS_INTERVAL = 60.0


def calls_env(calls):
    return json.dumps([{"cmd": c, "args": a} for c, a in calls])


def call_reports(program, count):
    """The page's reports of its first `count` test calls, in order."""
    reports = []
    for i in range(count):
        reports.append(program.hook("call") if i == 0 else program.out.wait_for(
            lambda line, i=i: (lambda m: m if m and m.get("index") == i else None)(hook("call")(line))))
        if reports[-1] is None:
            raise AssertionError("call %d was not reported\n%s" % (i, program.err.text()))
    return reports


class UsageDesktopTest(DesktopTest):
    calls = []

    def env(self):
        env = super().env()
        env["BRISVANE_TEST_CALLS"] = calls_env(self.calls)
        return env

    def analytics_path(self):
        return os.path.join(self.data_dir(), "analytics.json")

    def read_analytics(self):
        with open(self.analytics_path()) as f:
            return json.load(f)

    def close_window(self):
        closed = subprocess.run([CLOSE_WINDOW, "Brisvane"], env=self.env(), capture_output=True, text=True)
        self.assertEqual(closed.returncode, 0, closed.stderr)


class ConsentTest(UsageDesktopTest):
    port_base = 48080
    calls = [
        ("track_screen", {"screen": "usage_test_before"}),
        ("track_click", {"element": "usage_test_before"}),
        ("set_analytics", {"on": True, "source": "Settings"}),
        ("set_analytics", {"on": True, "source": "settings"}),
        ("track_screen", {"screen": "usage_test_after"}),
        ("track_screen", {"screen": "Usage_test_bad"}),
        ("track_click", {"element": "usage_test_send", "screen": "usage_test_after"}),
    ]

    def test_screen_views_are_kept_only_after_consent(self):
        program = self.start()
        reports = call_reports(program, len(self.calls))
        self.assertEqual([r.get("value", r.get("error")) for r in reports],
                         [None, None, "Unknown source.", None, None, None, None])

        # Without a tray host, closing the window is the quit, which saves.
        self.close_window()
        self.assertEqual(program.wait(), 0, program.err.text())

        stored = self.read_analytics()
        self.assertIs(stored["consent"], True)
        self.assertEqual(stored["consent_version"], 1)
        self.assertEqual(stored["opted_in"]["source"], "settings")
        events = [(e["name"], e["props"]) for e in stored["queue"]]
        self.assertIn(("consent_change", {"source": "settings", "state": "in"}), events)
        self.assertIn(("screen_view", {"screen": "usage_test_after"}), events)
        self.assertIn(("click", {"element_id": "usage_test_send", "screen": "usage_test_after"}), events)
        texts = json.dumps(stored["queue"])
        self.assertNotIn("usage_test_before", texts)
        self.assertNotIn("Usage_test_bad", texts)
        # Every event belongs to this run's one session and is stamped once.
        self.assertEqual(len({e["session_id"] for e in stored["queue"]}), 1)
        self.assertEqual(len({e["event_id"] for e in stored["queue"]}), len(stored["queue"]))

        # The next start reads the choice back.
        self.calls = []
        again = self.start()
        self.assertIs(again.hook("page")["snapshot"]["analytics_consent"], True)


class StandIn:
    """The usage stand-in on the test program's fixed port."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", STAND_IN, "--port", str(USAGE_PORT)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def wait_ready(self):
        line = self.out.wait_for(lambda l: l if '"event":"ready"' in l else None)
        if line is None:
            raise AssertionError("the usage stand-in did not start\n" + self.err.text())

    def command(self, cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def requests(self):
        out = []
        for line in list(self.out.lines):
            message = json.loads(line)
            if message.get("event") == "request":
                out.append(message)
        return out

    def wait_request(self, predicate, timeout=WAIT):
        found = self.out.wait_for(
            lambda line: (lambda m: m if m.get("event") == "request" and predicate(m) else None)(json.loads(line)),
            timeout)
        return found

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def event_names(request):
    body = request.get("body") or {}
    return [(e["name"], e["props"]) for e in body.get("events", [])]


class SendTest(UsageDesktopTest):
    port_base = 48090
    calls = [("track_screen", {"screen": "usage_test_queued"})]

    def setUp(self):
        desktop_test.PROGRAM = TEST_PROGRAM
        super().setUp()

    def test_queued_events_are_posted_when_the_window_closes(self):
        self.assertGreater(USAGE_PORT, 0, "BRISVANE_USAGE_PORT is not set")
        stand_in = StandIn(self.base_env())
        self.addCleanup(stand_in.stop)
        stand_in.wait_ready()
        host = Host(dict(self.base_env(), DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus))
        self.addCleanup(host.stop)
        self.assertIsNotNone(host.out.wait_for(lambda l: l == "ready"), host.err.text())

        # Usage data already on, known to the service, one event waiting.
        install_id = str(uuid.uuid4())
        first = str(uuid.uuid4())
        now = int(time.time() * 1000)
        os.makedirs(self.data_dir(), mode=0o700, exist_ok=True)
        with open(self.analytics_path(), "w") as f:
            json.dump({"consent": True, "consent_version": 1, "install_id": install_id, "in_attempted": True,
                       "opted_in": {"ts": now, "source": "settings"}, "pending_in": None, "pending_out": None,
                       "queue": [{"event_id": first, "name": "feature_used", "ts": now,
                                  "session_id": str(uuid.uuid4()), "props": {"feature": "key_saved"}}]}, f)
        self.write_settings({"FirstRunDone": True})
        stand_in.command({"cmd": "set_consent", "install_id": install_id, "state": "in"})

        # Started without its window: the first pass posts the waiting event,
        # then the sender waits for its interval or a wake.
        program = self.start(["--minimized"])
        posted = stand_in.wait_request(lambda m: any(e["event_id"] == first
                                                     for e in (m.get("body") or {}).get("events", [])))
        self.assertIsNotNone(posted, "the waiting event was not posted\n" + program.err.text())
        self.assertEqual(posted["status"], 200)
        self.assertTrue(posted["valid"], posted["error"])
        self.assertEqual(posted["body"]["platform"], "linux")
        # The stand-in's clock is this one (CLOCK_MONOTONIC); the sender's
        # pass ended after this request was answered.
        first_pass_at = posted["mono_ms"] / 1000.0

        # A second launch opens the window; its page records a screen view,
        # which waits in the queue.
        second = self.start()
        self.assertEqual(second.wait(), 0, second.err.text())
        report = program.hook("call")
        self.assertIsNone(report.get("value"), report)
        queued = ("screen_view", {"screen": "usage_test_queued"})
        if time.monotonic() - first_pass_at < PASS_INTERVAL - 10:
            self.assertFalse([r for r in stand_in.requests() if queued in event_names(r)],
                             "the screen view left before anything woke the sender")

        closed_at = time.monotonic()
        self.close_window()
        sent = stand_in.wait_request(lambda m: queued in event_names(m))
        self.assertIsNotNone(sent, "the screen view was not posted after the window closed\n" + program.err.text())
        self.assertEqual(sent["status"], 200)
        self.assertTrue(sent["valid"], sent["error"])
        self.assertEqual(sent["body"]["install_id"], install_id)
        if closed_at - first_pass_at < PASS_INTERVAL - 10:
            # Sooner than the sender's own next pass: the close woke it.
            self.assertLess(sent["mono_ms"] / 1000.0, first_pass_at + PASS_INTERVAL)
        self.assertIsNone(program.wait(1), "the program ended although the tray can bring it back")

        # The posted events left the queue; Quit saves that.
        host.click("Quit")
        self.assertEqual(program.wait(), 0, program.err.text())
        stored = self.read_analytics()
        self.assertNotIn(first, [e["event_id"] for e in stored["queue"]])
        self.assertNotIn(queued, [(e["name"], e["props"]) for e in stored["queue"]])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
