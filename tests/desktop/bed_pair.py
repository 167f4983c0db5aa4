"""Devices on a test bed for the desktop tests of the clipboard, the tray and
the file manager: the desktop program on host 1 (with its own Xvfb and session bus
there, since X11 and D-Bus use abstract sockets, which belong to a network
namespace) and headless engine hosts on the others with the same sync key.

Run through scripts/in-netns only (the test bed and the engines need it)."""

import json
import os
import subprocess
import time

from desktop_test import PROGRAM, WAIT, DesktopTest, Lines, hook

ENGINE_HOST = os.environ.get("BRISVANE_ENGINE_HOST", "")
TESTBED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "testbed", "testbed.sh")
KEY = "BED-PAIR-TEST-KEY-2024"


class EngineHost:
    """brisvane-engine-host on a test bed host, its JSON lines collected."""

    def __init__(self, bed, host, data_dir):
        env = dict(os.environ, BRISVANE_DATA_DIR=data_dir)
        self.proc = subprocess.Popen([TESTBED, "exec", bed, str(host), ENGINE_HOST], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        ready = self.event(lambda e: e.get("event") in ("ready", "start_failed"))
        assert ready["event"] == "ready", ready
        self.device_id = ready["device_id"]

    def messages(self):
        with self.out.cond:
            lines = list(self.out.lines)
        return [json.loads(l) for l in lines if l.startswith("{")]

    def clips(self):
        return [m for m in self.messages() if m.get("event") == "ClipReceived"]

    def event(self, match, timeout=WAIT):
        def find(line):
            if not line.startswith("{"):
                return None
            j = json.loads(line)
            return j if match(j) else None
        found = self.out.wait_for(find, timeout)
        if found is None:
            raise AssertionError("engine host: no such line\n" + self.out.text())
        return found

    def ask(self, command):
        before = sum(1 for m in self.messages() if "cmd" in m)
        self.proc.stdin.write((json.dumps(command) + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            answers = [m for m in self.messages() if "cmd" in m]
            if len(answers) > before:
                return answers[before]
            with self.out.cond:
                self.out.cond.wait(1)
        raise AssertionError("engine host did not answer %r\n%s" % (command, self.out.text()))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Started:
    """The program started on host 1, its output collected."""

    def __init__(self, proc):
        self.proc, self.out, self.err = proc, Lines(proc.stdout), Lines(proc.stderr)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class BedPairTest(DesktopTest):
    """Everything of the desktop runs on host 1 of a test bed of its own. Both
    devices use the standard ports: the bed's hosts share nothing else."""

    bed_prefix = "pair"
    hosts = 2
    port_base = 47820  # the engine host's default

    def setUp(self):
        if os.environ.get("BRISVANE_IN_NETNS") != "1":
            self.fail("run through scripts/in-netns: the program must not reach a real network")
        self.assertTrue(ENGINE_HOST and os.access(ENGINE_HOST, os.X_OK), "BRISVANE_ENGINE_HOST is not set")
        self.bed = "%s%d" % (self.bed_prefix, os.getpid())
        subprocess.run([TESTBED, "up", self.bed, str(self.hosts)], check=True, stdout=subprocess.DEVNULL)
        self.engines = []
        try:
            super().setUp()
        except BaseException:
            subprocess.run([TESTBED, "down", self.bed], stdout=subprocess.DEVNULL)
            raise

    def tearDown(self):
        for e in self.engines:
            e.stop()
        super().tearDown()
        subprocess.run([TESTBED, "down", self.bed], stdout=subprocess.DEVNULL)

    def on_host(self, argv):
        return [TESTBED, "exec", self.bed, "1"] + list(argv)

    def session_env(self):
        """What a program of the user's session on host 1 sees."""
        return dict(self.base_env(), DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus)

    # --- the two devices ------------------------------------------------

    def start_program(self, settings, extra_env=None):
        record = {"DeviceName": "Desk", "SyncKey": KEY, "FirstRunDone": False,
                  "DownloadFolder": os.path.join(self.dir, "down1")}
        record.update(settings)
        self.write_settings(record)
        env = self.env()
        env.update(extra_env or {})
        proc = subprocess.Popen(self.on_host([PROGRAM]), env=env, cwd=self.dir, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        p = Started(proc)
        self.programs.append(p)
        return p

    def start_engine(self, settings=None):
        data = os.path.join(self.dir, "engine")
        os.makedirs(data, mode=0o700)
        os.makedirs(self.engine_downloads())
        record = {"DeviceName": "Laptop", "SyncKey": KEY, "DownloadFolder": self.engine_downloads()}
        record.update(settings or {})
        with open(os.path.join(data, "settings.json"), "w") as f:
            json.dump(record, f)
        engine = EngineHost(self.bed, 2, data)
        self.engines.append(engine)
        # Setting the key announces the engine at once.
        answer = engine.ask({"cmd": "set_key", "key": KEY})
        self.assertTrue(answer["ok"], answer)
        return engine

    def engine_downloads(self):
        return os.path.join(self.dir, "down2")

    def wait_paired(self, program, engine):
        """Both sides see each other online (the engine probes host 1). The
        page's first snapshot covers what happened before it loaded, its
        "peers" events what happens after. Answers the program's device id."""
        page = program.out.wait_for(hook("page"))
        self.assertIsNotNone(page, "the page did not load\n" + program.err.text())
        program_sees = any(p["online"] for p in page["snapshot"]["peers"])
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            peers = engine.ask({"cmd": "peers"})["peers"]
            online = [p for p in peers if p["online"]]
            if not online:
                engine.ask({"cmd": "probe", "address": "10.77.0.1"})
                continue
            if program_sees or program.out.wait_for(self.peer_online_event, 1):
                return online[0]["id"]
        raise AssertionError("the devices did not find each other\n%s\n%s\n%s"
                             % (program.out.text(), program.err.text(), engine.out.text()))

    @staticmethod
    def peer_online_event(line):
        if not line.startswith("test-hook: "):
            return None
        m = json.loads(line[len("test-hook: "):])
        if m.get("hook") == "event" and m.get("name") == "peers" and any(p["online"] for p in m["payload"]):
            return m
        return None

    def copy(self, data, target=None):
        """xclip takes host 1's clipboard (offering `target` when given);
        stays until another owner takes it."""
        argv = ["xclip", "-quiet", "-selection", "clipboard", "-i"]
        if target:
            argv[4:4] = ["-t", target]
        proc = subprocess.Popen(self.on_host(argv), env=dict(self.base_env(), DISPLAY=self.display),
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        proc.stdin.write(data)
        proc.stdin.close()
        self.helpers.append(proc)
        return proc

    def paste(self):
        r = subprocess.run(self.on_host(["xclip", "-selection", "clipboard", "-o"]),
                           env=dict(self.base_env(), DISPLAY=self.display), capture_output=True, timeout=WAIT)
        return r.stdout if r.returncode == 0 else None

    def watch_notifications(self):
        """Lines of a dbus-monitor on host 1's bus that sees every Notify call."""
        monitor = subprocess.Popen(self.on_host(["dbus-monitor", "--address", self.bus,
                                                 "type='method_call',interface='org.freedesktop.Notifications',"
                                                 "member='Notify'"]),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.helpers.append(monitor)
        watched = Lines(monitor.stdout)
        self.assertIsNotNone(watched.wait_for(lambda l: "NameAcquired" in l or "signal" in l), "dbus-monitor silent")
        return watched
