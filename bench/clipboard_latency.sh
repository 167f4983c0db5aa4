#!/usr/bin/env bash
# Clipboard latency between two desktop programs: a two-host test bed, the
# program on each host with its own Xvfb and session bus, the same sync key.
# Each round a new short text is copied on host 1's display; the round ends
# when program 2 reports the history entry that follows its clipboard write
# ("Clipboard from Bench1"). Two clocks: from the moment the copying program
# (the GTK test owner) says it owns the clipboard, and from the start of
# xclip (which includes starting a process in the host's namespace).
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
owner="$PWD/$build_dir/tests/clipboard_gtk/clipboard_test_owner"
testbed="$PWD/tests/support/testbed/testbed.sh"
if [[ ! -x "$program" ]]; then
  echo "no $program: build first (scripts/build)" >&2
  exit 2
fi
rounds=${1:-${ROUNDS:-50}}

work=$(mktemp -d "${TMPDIR:-/tmp}/brisvane-clip-bench-XXXXXX")
bed="clipbench$$"
cleanup() {
  "$testbed" down "$bed" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"$testbed" up "$bed" 2 >/dev/null

/usr/bin/python3 - "$testbed" "$bed" "$program" "$work" "$rounds" "$owner" <<'PY'
import json, os, signal, statistics, subprocess, sys, threading, time

testbed, bed, program, work, rounds, owner = sys.argv[1:7]
rounds = int(rounds)
KEY = "BENCH-CLIP-2024"
WAIT = 60.0
procs = []


def on_host(i, argv):
    return [testbed, "exec", bed, str(i)] + argv


class Device:
    def __init__(self, i):
        self.i = i
        root = os.path.join(work, "h%d" % i)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "WAYLAND"))}
        for d in ("home", "run", "data", "down"):
            os.makedirs(os.path.join(root, d), mode=0o700)
        self.env.update(HOME=os.path.join(root, "home"), XDG_RUNTIME_DIR=os.path.join(root, "run"),
                        NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        self.env["DISPLAY"] = self.start_fd(["Xvfb", "-displayfd", "{fd}", "-screen", "0", "1024x768x24",
                                              "-nolisten", "tcp"], ":")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.start_fd(["dbus-daemon", "--session", "--nofork",
                                                               "--print-address={fd}"], "")
        with open(os.path.join(root, "data", "settings.json"), "w") as f:
            json.dump({"DeviceName": "Bench%d" % i, "SyncKey": KEY, "FirstRunDone": False,
                       "DownloadFolder": os.path.join(root, "down")}, f)
        env = dict(self.env, BRISVANE_DATA_DIR=os.path.join(root, "data"), BRISVANE_TEST_HOOKS="1")
        self.proc = subprocess.Popen(on_host(i, [program]), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        procs.append(self.proc)
        self.cond = threading.Condition()
        self.history = []  # (arrival time, text)
        threading.Thread(target=self.read, daemon=True).start()

    def start_fd(self, argv, prefix):
        r, w = os.pipe()
        argv = [a.replace("{fd}", str(w)) for a in argv]
        p = subprocess.Popen(on_host(self.i, argv), pass_fds=[w], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        procs.append(p)
        with os.fdopen(r) as f:
            return prefix + f.readline().strip()

    def read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            now = time.monotonic()
            line = raw.decode("utf-8", "replace")
            if not line.startswith("test-hook: "):
                continue
            m = json.loads(line[len("test-hook: "):])
            if m.get("hook") == "event" and m.get("name") == "history":
                with self.cond:
                    self.history.append((now, m["payload"]["text"]))
                    self.cond.notify_all()

    def wait_entry(self, text, after, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, h in self.history:
                    if h == text and t >= after:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def copy(device, text):
    p = subprocess.Popen(on_host(device.i, ["xclip", "-quiet", "-selection", "clipboard", "-i"]),
                         env=device.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    p.stdin.write(text.encode())
    p.stdin.close()
    procs.append(p)
    return p


def own(device, text):
    """The time at which the test owner reported that it owns the clipboard."""
    p = subprocess.Popen(on_host(device.i, [owner, text]), env=device.env, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    procs.append(p)
    line = p.stdout.readline()
    now = time.monotonic()
    if line.strip() != b"ready":
        sys.exit("the clipboard owner did not start")
    return now


def measure(label, start_round):
    samples = []
    for i in range(rounds):
        time.sleep(0.9)  # past the echo window of program 2's last write
        start = start_round(i)
        end = b.wait_entry(entry, start - 1, WAIT)
        if end is None:
            sys.exit("round %d: the clip did not arrive; program 2 history: %r" % (i, b.history[-5:]))
        samples.append((end - start) * 1000)
        with b.cond:
            b.history.clear()
    samples.sort()
    p90 = samples[min(len(samples) - 1, int(round(0.9 * len(samples))) - 1)]
    print("%s, %d rounds: median %.2f ms, p90 %.2f ms, max %.2f ms"
          % (label, len(samples), statistics.median(samples), p90, samples[-1]))


def xclip_round(i):
    start = time.monotonic()
    copy(a, "xclip clip %d" % i)
    return start


try:
    a, b = Device(1), Device(2)
    entry = "Clipboard from Bench1"
    # Warm-up: until the devices have found each other and a clip went through.
    deadline = time.monotonic() + 2 * WAIT
    warm = 0
    while True:
        start = time.monotonic()
        copy(a, "warm-up %d" % warm)
        warm += 1
        if b.wait_entry(entry, start, 2):
            break
        if time.monotonic() > deadline:
            sys.exit("the programs did not exchange a clip")
    for i in range(3):
        start = time.monotonic()
        copy(a, "warm-up %d" % (warm + i))
        b.wait_entry(entry, start, WAIT)
    with b.cond:
        b.history.clear()
    measure("owner says it owns the clipboard -> on the other device's clipboard",
            lambda i: own(a, "owned clip %d" % i))
    measure("xclip started -> on the other device's clipboard", xclip_round)
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
PY
