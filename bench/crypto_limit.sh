#!/usr/bin/env bash
# Compares the transfer stream's throughput with what the crypto alone allows.
#
# Every body byte goes through AES-256-CTR and HMAC-SHA256 one after the
# other, so the stream can go no faster than 1 / (1/aes + 1/hmac). This script
# measures both with `openssl speed` on 256 KiB blocks (the stream's chunk),
# runs bench_transfer, and prints each benchmark's MB/s (10^6 bytes) and its
# ratio to that limit. Goal: 85% or more.
#
#   bench/crypto_limit.sh            uses build/ (or $BUILD_DIR)
#   bench/crypto_limit.sh --limit    prints only the limit in MB/s (for
#                                    other benchmarks, e.g. lan_transfer.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
bench="$build_dir/bench/bench_transfer"

# `openssl speed` prints its figures in thousands of bytes per second, the
# last line being "<name>  <figure>k".
speed_mb() {
  openssl speed -seconds 1 -bytes 262144 "$@" 2>/dev/null |
    awk 'END { v = $NF; sub(/k$/, "", v); printf "%.1f", v / 1000 }'
}

# Both passes over every byte, one after the other: 1 / (1/aes + 1/hmac).
crypto_limit_mb() {
  awk -v a="$1" -v h="$2" 'BEGIN { if (a <= 0 || h <= 0) exit 1; printf "%.1f", 1 / (1 / a + 1 / h) }'
}

if [[ "${1:-}" == "--limit" ]]; then
  aes=$(speed_mb -evp aes-256-ctr)
  hmac=$(speed_mb -hmac sha256)
  crypto_limit_mb "$aes" "$hmac" || { echo "openssl speed gave no figures" >&2; exit 1; }
  echo
  exit 0
fi

if [[ ! -x "$bench" ]]; then
  # Configure first: a tree configured before this benchmark existed does not
  # know its target yet.
  if [[ -f "$build_dir/CMakeCache.txt" ]]; then
    cmake -S . -B "$build_dir" >/dev/null
  else
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build_dir" --target bench_transfer
fi

aes=$(speed_mb -evp aes-256-ctr)
hmac=$(speed_mb -hmac sha256)
json=$("$bench" --benchmark_format=json 2>/dev/null)

python3 - "$aes" "$hmac" "$json" <<'PY'
import json, sys
aes, hmac = float(sys.argv[1]), float(sys.argv[2])
if aes <= 0 or hmac <= 0:
    sys.exit("openssl speed gave no figures")
limit = 1.0 / (1.0 / aes + 1.0 / hmac)
print(f"AES-256-CTR       {aes:10.1f} MB/s")
print(f"HMAC-SHA256       {hmac:10.1f} MB/s")
print(f"limit (both)      {limit:10.1f} MB/s")
worst = None
for b in json.loads(sys.argv[3])["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit(f"{b['name']}: {b.get('error_message', 'failed')}")
    mb = b["bytes_per_second"] / 1e6
    ratio = mb / limit
    worst = ratio if worst is None else min(worst, ratio)
    print(f"{b['name']:<40} {mb:10.1f} MB/s  {ratio * 100:5.1f}% of the limit")
if worst is not None and worst < 0.85:
    print("below 85% of the limit")
    sys.exit(1)
PY
