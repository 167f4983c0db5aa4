#!/usr/bin/env bash
# LAN transfer throughput between two real engines: a two-host test bed,
# brisvane-engine-host on each (same sync key, real ports), one file of a
# given size sent from host 1 to host 2 with send_files.
#
# Prints the throughput in MB/s (10^6 bytes) from the send command to the
# receiver's FileReceived event, its ratio to this machine's AES-256-CTR +
# HMAC-SHA256 limit (bench/crypto_limit.sh --limit), and the receiving
# engine host's peak RSS (VmHWM) at the end. The received file's sha256 must
# equal the sent one's, else the script fails.
#
#   bench/lan_transfer.sh [SIZE]     SIZE in bytes, or with K/M/G (powers of
#                                    1024); default 1G, also from $SIZE
#
# Environment: BUILD_DIR (default build), BENCH_DIR (where the file, the data
# directories and the download folder go). Without BENCH_DIR the files go to
# /dev/shm (memory) when it can hold both copies with 2 GiB to spare, else to
# ${TMPDIR:-/tmp}. A 4 GiB run on /dev/shm holds 8 GiB of memory while it runs.
#
# Runs only inside scripts/in-netns (the engines broadcast); started outside,
# it runs itself through it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${BRISVANE_IN_NETNS:-}" != "1" ]]; then
  exec scripts/in-netns "$0" "$@"
fi

build_dir=${BUILD_DIR:-build}
host_bin="$PWD/$build_dir/tests/support/engine_host/brisvane-engine-host"
testbed="$PWD/tests/support/testbed/testbed.sh"
if [[ ! -x "$host_bin" ]]; then
  echo "no $host_bin: build first (scripts/build)" >&2
  exit 2
fi

size_text=${1:-${SIZE:-1G}}
size=$(numfmt --from=iec "$size_text") || { echo "bad size: $size_text" >&2; exit 2; }

limit=$(bench/crypto_limit.sh --limit)

if [[ -n "${BENCH_DIR:-}" ]]; then
  base=$BENCH_DIR
else
  shm_free=$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1 || echo 0)
  mem_free=$(($(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo) * 1024))
  need=$((2 * size + 2 * 1024 * 1024 * 1024))
  if ((shm_free > need && mem_free > need)); then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$base/brisvane-lan-bench-XXXXXX")
bed="lanbench$$"
cleanup() {
  "$testbed" down "$bed" || true
  rm -rf "$work"
}
trap cleanup EXIT
"$testbed" up "$bed" 2

python3 - "$testbed" "$bed" "$host_bin" "$work" "$size" "$limit" <<'PY'
import hashlib, json, os, queue, subprocess, sys, threading, time

testbed, bed, host_bin, work, size, limit = sys.argv[1:7]
size, limit = int(size), float(limit)
KEY = "BENCH-LANX-2024"

class Host:
    def __init__(self, i):
        self.i = i
        self.data = os.path.join(work, f"h{i}", "data")
        self.downloads = os.path.join(work, f"h{i}", "Downloads")
        os.makedirs(self.data)
        os.makedirs(self.downloads)
        with open(os.path.join(self.data, "settings.json"), "w") as f:
            json.dump({"SyncKey": KEY, "DeviceName": f"Bench{i}", "DownloadFolder": self.downloads}, f)
        env = dict(os.environ, BRISVANE_DATA_DIR=self.data)
        # testbed.sh exec and ip netns exec both exec: the pid is the host's.
        self.proc = subprocess.Popen([testbed, "exec", bed, str(i), host_bin], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        # Reads every line at once, so the engine never waits on a full pipe,
        # and notes when it came.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.put((time.monotonic(), json.loads(line)))
            except ValueError:
                pass

    def wait(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                sys.exit(f"host {self.i}: timed out")
            try:
                t, j = self.lines.get(timeout=left)
            except queue.Empty:
                sys.exit(f"host {self.i}: timed out")
            if j.get("event") == "start_failed":
                sys.exit(f"host {self.i}: {j}")
            if pred(j):
                return t, j

    def command(self, cmd, timeout=30):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.wait(lambda j: "cmd" in j, timeout)[1]

    def hwm_kib(self):
        with open(f"/proc/{self.proc.pid}/comm") as f:
            if not f.read().startswith("brisvane-engin"):
                sys.exit("the receiving pid is not the engine host")
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return -1

h1, h2 = Host(1), Host(2)
ids = {}
for h in (h1, h2):
    ids[h.i] = h.wait(lambda j: j.get("event") == "ready", 10)[1]["device_id"]

# Both have the key from the start; wait until each sees the other online.
deadline = time.monotonic() + 20
while True:
    on = [any(p["id"] == ids[other] and p["online"] for p in h.command({"cmd": "peers"})["peers"])
          for h, other in ((h1, 2), (h2, 1))]
    if all(on):
        break
    if time.monotonic() > deadline:
        sys.exit("the hosts did not pair")
    time.sleep(0.2)

src = os.path.join(work, "payload.bin")
digest = hashlib.sha256()
chunk = 8 << 20
with open(src, "wb") as f:
    left = size
    while left > 0:
        block = os.urandom(min(chunk, left))
        f.write(block)
        digest.update(block)
        left -= len(block)
sent_hash = digest.hexdigest()

# Where the time goes: the CPU time of every thread of both engines, read
# from /proc/<pid>/task/*/stat while the file travels (a thread's figures
# vanish when it ends, so the last sample of each is kept).
ticks = os.sysconf("SC_CLK_TCK")
cpu = {}  # (host, tid) -> (name, user s, system s)
sampling = threading.Event()

def sample():
    while not sampling.is_set():
        for h in (h1, h2):
            base = f"/proc/{h.proc.pid}/task"
            try:
                tids = os.listdir(base)
            except OSError:
                continue
            for tid in tids:
                try:
                    with open(f"{base}/{tid}/stat") as f:
                        stat = f.read()
                except OSError:
                    continue
                name = stat[stat.index("(") + 1:stat.rindex(")")]
                fields = stat[stat.rindex(")") + 2:].split()
                cpu[(h.i, tid)] = (name, int(fields[11]) / ticks, int(fields[12]) / ticks)
        time.sleep(0.05)

sampler = threading.Thread(target=sample, daemon=True)
sampler.start()

t0 = time.monotonic()
h1.proc.stdin.write(json.dumps({"cmd": "send_files", "paths": [src], "id": ids[2]}) + "\n")
h1.proc.stdin.flush()
t1, got = h2.wait(lambda j: j.get("event") == "FileReceived", 3600)
report = h1.wait(lambda j: "cmd" in j, 3600)[1]
if report.get("sent_count") != 1:
    sys.exit(f"send failed: {report}")
hwm = h2.hwm_kib()
sampling.set()
sampler.join()

digest = hashlib.sha256()
with open(got["path"], "rb") as f:
    while True:
        b = f.read(chunk)
        if not b:
            break
        digest.update(b)
if digest.hexdigest() != sent_hash:
    sys.exit(f"received file differs: {digest.hexdigest()} != {sent_hash}")

secs = t1 - t0
mb = size / secs / 1e6
print(f"file              {size} bytes ({size / 2**30:.2f} GiB) on {os.path.dirname(work)}")
print(f"time              {secs:10.2f} s (send command to FileReceived)")
print(f"throughput        {mb:10.1f} MB/s")
print(f"crypto limit      {limit:10.1f} MB/s (AES-256-CTR + HMAC-SHA256)")
print(f"ratio             {mb / limit * 100:10.1f} %")
print(f"receiver VmHWM    {hwm / 1024:10.1f} MiB")
print(f"sha256            {sent_hash} (equal)")
print("threads that worked (CPU seconds over the run: user + system):")
for (i, tid), (name, user, system) in sorted(cpu.items()):
    if user + system >= 0.05:
        role = "sender" if i == 1 else "receiver"
        print(f"  {role:8} {name:16} tid {tid:>7}  {user:6.2f} + {system:6.2f} s")
for h in (h1, h2):
    h.proc.stdin.close()
    h.proc.wait(timeout=10)
PY
