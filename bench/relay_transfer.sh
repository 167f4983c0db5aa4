#!/usr/bin/env bash
# Relay transfer through the stand-in relay service on loopback: one host of
# a test bed runs the stand-in and two engine hosts (same long key), and one
# file of a given size goes from the first to the second as a stored blob.
#
# Prints the throughput in MB/s (10^6 bytes) from the send command to the
# receiver's FileReceived event, and both engine hosts' peak RSS (VmHWM).
# The received file's sha256 must equal the sent one's, else the script
# fails. The sender holds the whole sealed stream once; the receiver
# streams the download, so its peak should stay flat in the size. Then, as
# the yardstick, the same bytes go up to the stand-in and down again with a
# plain HTTP client, and that throughput is printed.
#
#   bench/relay_transfer.sh [SIZE]   SIZE in bytes, or with K/M/G (powers of
#                                    1024); default 256M, also from $SIZE
#
# Environment: BUILD_DIR (default build), BENCH_DIR (default /dev/shm when
# it has room, else ${TMPDIR:-/tmp}). Runs only inside scripts/in-netns;
# started outside, it runs itself through it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${BRISVANE_IN_NETNS:-}" != "1" ]]; then
  exec scripts/in-netns "$0" "$@"
fi

build_dir=${BUILD_DIR:-build}
host_bin="$PWD/$build_dir/tests/support/engine_host/brisvane-engine-host"
testbed="$PWD/tests/support/testbed/testbed.sh"
stand_in="$PWD/tests/support/relay_stand_in/relay_stand_in.py"
if [[ ! -x "$host_bin" ]]; then
  echo "no $host_bin: build first (scripts/build)" >&2
  exit 2
fi

size_text=${1:-${SIZE:-256M}}
size=$(numfmt --from=iec "$size_text") || { echo "bad size: $size_text" >&2; exit 2; }

if [[ -n "${BENCH_DIR:-}" ]]; then
  base=$BENCH_DIR
else
  shm_free=$(df --output=avail -B1 /dev/shm 2>/dev/null | tail -1 || echo 0)
  need=$((3 * size + 1024 * 1024 * 1024))
  if ((shm_free > need)); then base=/dev/shm; else base=${TMPDIR:-/tmp}; fi
fi
work=$(mktemp -d "$base/brisvane-relay-bench-XXXXXX")
bed="relaybench$$"
cleanup() {
  "$testbed" down "$bed" || true
  rm -rf "$work"
}
trap cleanup EXIT
"$testbed" up "$bed" 2

/usr/bin/python3 - "$testbed" "$bed" "$host_bin" "$stand_in" "$work" "$size" <<'PY'
import hashlib, json, os, queue, subprocess, sys, threading, time

testbed, bed, host_bin, stand_in, work, size = sys.argv[1:7]
size = int(size)
KEY = "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345"

class Proc:
    def __init__(self, argv, env, name):
        self.name = name
        self.proc = subprocess.Popen([testbed, "exec", bed, "1"] + argv, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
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
                sys.exit(f"{self.name}: timed out")
            try:
                t, j = self.lines.get(timeout=left)
            except queue.Empty:
                sys.exit(f"{self.name}: timed out")
            if j.get("event") == "start_failed":
                sys.exit(f"{self.name}: {j}")
            if pred(j):
                return t, j

    def command(self, cmd, timeout=30):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        return self.wait(lambda j: "cmd" in j, timeout)[1]

    def hwm_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return -1

relay = Proc(["/usr/bin/python3", stand_in], dict(os.environ), "stand-in")
base_url = relay.wait(lambda j: j.get("event") == "ready", 10)[1]["base_url"]

hosts = []
for i in (1, 2):
    data = os.path.join(work, f"h{i}", "data")
    downloads = os.path.join(work, f"h{i}", "Downloads")
    os.makedirs(data)
    os.makedirs(downloads)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"SyncKey": KEY, "DeviceName": f"Bench{i}", "DownloadFolder": downloads}, f)
    env = dict(os.environ, BRISVANE_DATA_DIR=data, BRISVANE_PORT_BASE=str(48100 + 10 * i),
               BRISVANE_TEST_RELAY_URL=base_url)
    hosts.append(Proc([host_bin], env, f"engine {i}"))
h1, h2 = hosts
ids = {}
for n, h in enumerate(hosts, 1):
    ids[n] = h.wait(lambda j: j.get("event") == "ready", 10)[1]["device_id"]

deadline = time.monotonic() + 30
while True:
    on = [any(p["id"] == ids[other] and p["online"] for p in h.command({"cmd": "peers"})["peers"])
          for h, other in ((h1, 2), (h2, 1))]
    if all(on):
        break
    if time.monotonic() > deadline:
        sys.exit("the hosts did not pair through the relay")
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

t0 = time.monotonic()
h1.proc.stdin.write(json.dumps({"cmd": "send_files", "paths": [src], "id": ids[2]}) + "\n")
h1.proc.stdin.flush()
t1, got = h2.wait(lambda j: j.get("event") == "FileReceived", 3600)
report = h1.wait(lambda j: "cmd" in j, 3600)[1]
if report.get("sent_count") != 1:
    sys.exit(f"send failed: {report}")
hwm_send, hwm_recv = h1.hwm_kib(), h2.hwm_kib()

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
print(f"size {size} bytes, {secs:.2f} s, {size / secs / 1e6:.1f} MB/s")
print(f"sender peak RSS {hwm_send / 1024:.1f} MiB, receiver peak RSS {hwm_recv / 1024:.1f} MiB")

# The yardstick: the same bytes through the stand-in alone, uploaded and
# downloaded by a plain client in 1 MiB blocks, with no sealing, no stream
# and no disk sync. The stand-in (one Python process holding every blob in
# memory) bounds both figures.
RAW = r"""
import http.client, json, os, sys, time, urllib.parse
base, path = sys.argv[1], sys.argv[2]
size = os.path.getsize(path)
u = urllib.parse.urlsplit(base)
group = os.urandom(32).hex()
def conn():
    return http.client.HTTPConnection(u.hostname, u.port, timeout=600, blocksize=1 << 20)
def session(device):
    c = conn()
    c.request("POST", "/v1/session", json.dumps({"deviceId": device, "groupSecret": group}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    if r.status != 200:
        sys.exit(f"session: {r.status}")
    return json.loads(r.read())["token"]
def device():
    h = os.urandom(16).hex()
    return f"{h[:8]}-{h[8:12]}-4{h[13:16]}-8{h[17:20]}-{h[20:]}"
sender, receiver = device(), device()
t_send, t_recv = session(sender), session(receiver)
t0 = time.monotonic()
c = conn()
with open(path, "rb") as f:
    c.request("POST", "/v1/blobs?to=" + receiver, f,
              {"Authorization": "Bearer " + t_send, "Content-Type": "application/octet-stream",
               "Content-Length": str(size)})
    r = c.getresponse()
    answer = r.read()
if r.status != 200:
    sys.exit(f"upload: {r.status}")
blob = json.loads(answer)["id"]
t1 = time.monotonic()
c = conn()
c.request("GET", "/v1/blobs/" + blob, headers={"Authorization": "Bearer " + t_recv})
r = c.getresponse()
got = 0
while True:
    b = r.read(1 << 20)
    if not b:
        break
    got += len(b)
t2 = time.monotonic()
if r.status != 200 or got != size:
    sys.exit(f"download: {r.status}, {got} of {size} bytes")
c = conn()
c.request("DELETE", "/v1/blobs/" + blob, headers={"Authorization": "Bearer " + t_recv})
c.getresponse().read()
print(f"{t1 - t0:.3f} {t2 - t1:.3f}")
"""
raw = subprocess.run([testbed, "exec", bed, "1", "/usr/bin/python3", "-c", RAW, base_url, src],
                     capture_output=True, text=True, timeout=3600)
if raw.returncode != 0:
    sys.exit(f"the stand-in alone: {raw.stderr.strip() or raw.stdout.strip()}")
up, down = (float(x) for x in raw.stdout.split())
print(f"the stand-in alone (yardstick): upload {size / up / 1e6:.1f} MB/s, download {size / down / 1e6:.1f} MB/s, "
      f"both {size / (up + down) / 1e6:.1f} MB/s")
for h in hosts + [relay]:
    try:
        h.proc.stdin.write(json.dumps({"cmd": "quit"}) + "\n")
        h.proc.stdin.flush()
    except Exception:
        pass
PY
