#!/usr/bin/env bash
# Clipboard latency between two desktop programs: a two-host test bed, the
# program on each host with its own Xvfb and session bus, the same sync key.
# Each round a new short text is copied on host 1's display; the round ends
# when that text is on host 2's clipboard: the moment host 2's X server tells
# a watching client (bench/clipboard_probe) that program 2 took the clipboard.
# The watcher then reads the text back to know which clip it was; that read
# is not timed. Two starting clocks: the moment a long-running copying
# program (the probe) has sent its request to own the clipboard, and the
# start of xclip (which includes starting a process in the host's
# namespace). The time until program 2's page shows the history entry that
# follows its clipboard write is printed too: that is later than the clip
# being on the clipboard (the history file is saved first, and the event
# goes through the web view's process).
#
# Prints the median, p90 and maximum in milliseconds over ROUNDS rounds
# (default 50) after a few warm-up rounds.
#
#   bench/clipboard_latency.sh [ROUNDS]
#
# Environment: BUILD_DIR (default build). Runs only inside scripts/in-netns
# (the engines broadcast); started outside, it runs itself through it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${BRISVANE_IN_NETNS:-}" != "1" ]]; then
  exec scripts/in-netns "$0" "$@"
fi

build_dir=${BUILD_DIR:-build}
program="$PWD/$build_dir/desktop/brisvane"
probe="$PWD/$build_dir/bench/clipboard_probe/clipboard_probe"
testbed="$PWD/tests/support/testbed/testbed.sh"
for built in "$program" "$probe"; do
  if [[ ! -x "$built" ]]; then
    echo "no $built: build first (scripts/build)" >&2
    exit 2
  fi
done
rounds=${1:-${ROUNDS:-50}}

work=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-clip-bench-XXXXXX")
bed="clipbench$$"
cleanup() {
  "$testbed" down "$bed" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$testbed" up "$bed" 2 >/dev/null

/usr/bin/python3 - "$testbed" "$bed" "$program" "$work" "$rounds" "$probe" <<'PY'
import json, os, statistics, subprocess, sys, threading, time

testbed, bed, program, work, rounds, probe = sys.argv[1:7]
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "desktop"))
from desktop_test import start_xvfb  # noqa: E402
rounds = int(rounds)
KEY = "BENCH-CLIP-2024"
WAIT = 60.0
procs = []


def on_host(i, argv):
    return [testbed, "exec", bed, str(i)] + argv


class Lines:
    """The lines a child prints, each with the monotonic time it was read."""

    def __init__(self, stream, keep):
        self.cond = threading.Condition()
        self.lines = []  # (arrival time, text)
        self.keep = keep
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for raw in iter(stream.readline, b""):
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            kept = self.keep(line)
            if kept is None:
                continue
            with self.cond:
                self.lines.append((now, kept))
                self.cond.notify_all()

    def wait_for(self, match, timeout):
        """The first kept line for which match(arrival, value) gives a time."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for arrival, value in self.lines:
                    t = match(arrival, value)
                    if t is not None:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def clear(self):
        with self.cond:
            self.lines.clear()


def history_line(line):
    if not line.startswith("test-hook: "):
        return None
    m = json.loads(line[len("test-hook: "):])
    if m.get("hook") == "event" and m.get("name") == "history":
        return m["payload"]["text"]
    return None


def change_line(line):
    """'change T TEXT' from the watching probe: (T in seconds, TEXT)."""
    if not line.startswith("change "):
        return None
    _, at, *text = line.split(" ", 2)
    return (int(at) / 1e6, text[0] if text else "")


class Device:
    def __init__(self, i):
        self.i = i
        root = os.path.join(work, "h%d" % i)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND"))}
        for d in ("home", "run", "data", "down"):
            os.makedirs(os.path.join(root, d), mode=0o700)
        self.env.update(HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=os.path.join(root, "run"),
                        NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        xvfb, self.env["DISPLAY"] = start_xvfb(lambda argv: on_host(i, argv), os.path.join(root, "xvfb.log"),
                                               "1024x768x24")
        procs.append(xvfb)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.start_fd(["dbus-daemon", "--session", "--nofork",
                                                               "--print-address={fd}"], "")
        with open(os.path.join(root, "data", "settings.json"), "w") as f:
            json.dump({"DeviceName": "Bench%d" % i, "SyncKey": KEY, "FirstRunDone": False,
                       "DownloadFolder": os.path.join(root, "down")}, f)
        env = dict(self.env, BRISVANE_DATA_DIR=os.path.join(root, "data"), BRISVANE_TEST_HOOKS="1")
        err = open(os.path.join(work, "program%d.err" % i), "wb")
        self.proc = subprocess.Popen(on_host(i, [program]), env=env, stdout=subprocess.PIPE, stderr=err)
        procs.append(self.proc)
        self.history = Lines(self.proc.stdout, history_line)

    def start_fd(self, argv, prefix):
        r, w = os.pipe()
        argv = [a.replace("{fd}", str(w)) for a in argv]
        p = subprocess.Popen(on_host(self.i, argv), pass_fds=[w], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        procs.append(p)
        with os.fdopen(r) as f:
            return prefix + f.readline().strip()

    def probe(self, mode):
        p = subprocess.Popen(on_host(self.i, [probe, mode]), env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(p)
        if p.stdout.readline().strip() != b"ready":
            sys.exit("the clipboard probe (%s) did not start" % mode)
        return p


def copy_with_xclip(device, text):
    p = subprocess.Popen(on_host(device.i, ["xclip", "-quiet", "-selection", "clipboard", "-i"]),
                         env=device.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(text.encode())
    p.stdin.close()
    procs.append(p)


def summary(label, samples):
    samples = sorted(samples)
    p90 = samples[min(len(samples) - 1, int(round(0.9 * len(samples))) - 1)]
    print("%s, %d rounds: median %.2f ms, p90 %.2f ms, min %.2f ms, max %.2f ms"
          % (label, len(samples), statistics.median(samples), p90, samples[0], samples[-1]))


def measure(label, start_round):
    on_clipboard, on_page = [], []
    for i in range(rounds):
        time.sleep(0.9)  # past the echo window of program 2's last write
        b.history.clear()
        watch.clear()
        text = "%s clip %d" % (label.split()[0], i)
        start = start_round(text)
        landed = watch.wait_for(lambda _, v: v[0] if v[1] == text else None, WAIT)
        if landed is None:
            sys.exit("round %d: %r did not reach the other clipboard; program 2 history: %r"
                     % (i, text, b.history.lines[-5:]))
        shown = b.history.wait_for(lambda t, v: t if v == entry else None, WAIT)
        if shown is None:
            sys.exit("round %d: no history entry on program 2" % i)
        on_clipboard.append((landed - start) * 1000)
        on_page.append((shown - start) * 1000)
    summary(label + " -> on the other device's clipboard", on_clipboard)
    summary(label + " -> history entry on the other device's page", on_page)


def own_round(text):
    owner.stdin.write((text + "\n").encode())
    owner.stdin.flush()
    line = owner.stdout.readline().split()
    if len(line) != 2 or line[0] != b"owned":
        sys.exit("the copying probe could not take the clipboard")
    return int(line[1]) / 1e6


def xclip_round(text):
    start = time.monotonic()
    copy_with_xclip(a, text)
    return start


try:
    a, b = Device(1), Device(2)
    entry = "Clipboard from Bench1"
    watcher = b.probe("watch")
    watch = Lines(watcher.stdout, change_line)
    # Warm-up: until the devices have found each other and a clip went through.
    deadline = time.monotonic() + 2 * WAIT
    warm = 0
    while True:
        copy_with_xclip(a, "warm-up %d" % warm)
        warm += 1
        if watch.wait_for(lambda _, v: 1 if v[1] == "warm-up %d" % (warm - 1) else None, 2):
            break
        if time.monotonic() > deadline:
            sys.exit("the programs did not exchange a clip")
    for i in range(3):
        watch.clear()
        text = "warm-up %d" % (warm + i)
        copy_with_xclip(a, text)
        watch.wait_for(lambda _, v: 1 if v[1] == text else None, WAIT)
        time.sleep(0.9)
    owner = a.probe("own")
    measure("owned", own_round)
    measure("xclip started", xclip_round)
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    if os.environ.get("BENCH_KEEP_LOGS"):
        for i in (1, 2):
            src = os.path.join(work, "program%d.err" % i)
            if os.path.exists(src):
                os.replace(src, os.path.join(os.environ["BENCH_KEEP_LOGS"], "program%d.err" % i))
PY
