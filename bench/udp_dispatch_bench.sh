#!/usr/bin/env bash
# Datagrams per second a `tovrek node` receives and dispatches, next to the packet rate
# iperf3 receives with `iperf3 -u -l 1024 -b 0` on the same loopback in the same run.
#
# The sender (tests' node_udp_flood) blasts 1024-byte pings with the value 4321 at the
# node for SECONDS: each one is read, routed, rebuilt and posted to the node task, which
# looks at it and ignores it (no reply traffic). The node prints how many datagrams it
# received and how many it dispatched when it stops. iperf3 sends 1024-byte datagrams the
# same way and its server counts what arrived. One line per round: ours received/s, ours
# dispatched/s, iperf3 received/s, and the ratio dispatched / iperf3 (goal: >= 0.5).
#
# Usage: bench/udp_dispatch_bench.sh [BUILD_DIR] (default: build). ROUNDS=n (default 3),
# SECONDS_PER_RUN=n (default 3).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
rounds="${ROUNDS:-3}"
secs="${SECONDS_PER_RUN:-3}"
tovrek="$build/tools/tovrek/tovrek"
flood="$build/tests/node_udp_flood"
if [[ ! -x "$tovrek" || ! -x "$flood" ]]; then
  cmake --build "$build" --target tovrek_cli node_udp_flood >/dev/null
fi
command -v iperf3 >/dev/null || { echo "iperf3 not found (apt-get install iperf3)" >&2; exit 1; }

work="$(mktemp -d)"
node_pid=""
iperf_pid=""
cleanup() {
  [[ -n "$node_pid" ]] && kill -TERM "$node_pid" 2>/dev/null || true
  [[ -n "$iperf_pid" ]] && kill -TERM "$iperf_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

node_port=$((40000 + $$ % 5000))
iperf_port=$((node_port + 100))

# Prints "received_per_s dispatched_per_s".
ours() {
  mkdir -p "$work/home"
  "$tovrek" node --port "$node_port" --home "$work/home" --lock-ip 127.0.0.2 >"$work/node.txt" 2>&1 &
  node_pid=$!
  for _ in $(seq 100); do grep -qs "node ready" "$work/node.txt" && break; sleep 0.05; done
  local udp
  udp="$(sed -n 's/^udp port \([0-9]*\)$/\1/p' "$work/node.txt")"
  local sent
  sent="$("$flood" --to "127.0.0.2:$udp" --seconds "$secs" --size 1024)"
  kill -TERM "$node_pid"
  wait "$node_pid" || true
  node_pid=""
  local ms
  ms="$(sed -n 's/^sent [0-9]* datagrams in \([0-9]*\) ms$/\1/p' <<<"$sent")"
  sed -n 's/^node datagrams received \([0-9]*\) dispatched \([0-9]*\).*$/\1 \2/p' "$work/node.txt" |
    awk -v ms="$ms" '{ printf "%.0f %.0f\n", $1 * 1000 / ms, $2 * 1000 / ms }'
}

# Prints the datagrams per second the iperf3 server received.
iperf() {
  iperf3 -s -B 127.0.0.3 -p "$iperf_port" -1 >/dev/null 2>&1 &
  iperf_pid=$!
  sleep 0.3
  iperf3 -c 127.0.0.3 -p "$iperf_port" -u -l 1024 -b 0 -t "$secs" -J 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["end"]["sum_received"]; print("%.0f" % ((r["packets"]-r["lost_packets"])/r["seconds"]))'
  wait "$iperf_pid" || true
  iperf_pid=""
}

# Other work on the machine moves these figures a lot (the node's two busy threads and
# the sender share the cores): say how busy it was.
echo "# $(uptime | sed 's/.*load average/load average/'), $(nproc) cores"
printf '%-22s %16s %18s %16s %8s\n' "measurement" "ours recv/s" "ours dispatched/s" "iperf3 recv/s" "ratio"
for ((i = 1; i <= rounds; i++)); do
  read -r recv disp <<<"$(ours)"
  ref="$(iperf)"
  ratio="$(python3 -c "print('%.3f' % ($disp / $ref))")"
  printf '%-22s %16s %18s %16s %8s\n' "1024-byte datagrams #$i" "$recv" "$disp" "$ref" "$ratio"
done
