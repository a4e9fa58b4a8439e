#!/usr/bin/env bash
# Compares RingBuffer::Sha1 over 1 MiB blocks with `openssl speed -evp sha1` on the same
# machine in the same run. Prints one line per round: ours MB/s, openssl MB/s, ratio
# (goal: ratio >= 0.9). Usage: bench/sha1_bench.sh [BUILD_DIR] (default: build).
# ROUNDS=n sets the number of alternating rounds (default 3).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
rounds="${ROUNDS:-3}"
bin="$build/bench/sha1_bench"
if [[ ! -x "$bin" ]]; then
  cmake --build "$build" --target sha1_bench >/dev/null
fi
command -v openssl >/dev/null || { echo "openssl not found (apt-get install openssl)" >&2; exit 1; }

ours_mbps() {
  "$bin" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print("%.1f" % (b["bytes_per_second"]/1e6))'
}

openssl_mbps() {
  # The sha1 line reports thousands of bytes per second for the one block size asked for.
  openssl speed -evp sha1 -bytes 1048576 -seconds 2 2>/dev/null |
    awk '$1 == "sha1" || $1 == "SHA1" { v = $NF; sub(/k$/, "", v); printf "%.1f\n", v / 1000 }'
}

printf '%-28s %12s %12s %8s\n' "measurement" "ours MB/s" "openssl MB/s" "ratio"
for ((i = 1; i <= rounds; i++)); do
  ours="$(ours_mbps)"
  ref="$(openssl_mbps)"
  ratio="$(python3 -c "print('%.3f' % ($ours / $ref))")"
  printf '%-28s %12s %12s %8s\n' "RingBuffer::Sha1 1MiB #$i" "$ours" "$ref" "$ratio"
done
