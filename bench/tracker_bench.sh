#!/usr/bin/env bash
# UDP joins per second a `tovrek tracker` answers, and its memory with 10 000 peers.
#
# A tracker starts on 127.0.0.70. The load generator (bench/tracker_load_bench.cpp, a
# separate process) enters PEERS peers over GAMES games with one speed report each; the
# script waits until the summary page counts them all and reads the tracker's resident
# memory. Then the generator sends join requests (50 peers asked for each) for
# SECONDS_PER_RUN seconds, keeping WINDOW of them in flight, and prints what the tracker
# answered per second, the share left unanswered and the answer latency.
#
# Goals: at least 50 000 joins answered per second with under 1 % unanswered; under
# 100 MiB resident with the 10 000 peers.
#
# Usage: bench/tracker_bench.sh [BUILD_DIR] (default: build). PEERS=n (10000), GAMES=n
# (200), SECONDS_PER_RUN=n (10), WINDOW=n (256), ROUNDS=n (1).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
peers="${PEERS:-10000}"
games="${GAMES:-200}"
secs="${SECONDS_PER_RUN:-10}"
window="${WINDOW:-256}"
rounds="${ROUNDS:-1}"
tovrek="$build/tools/tovrek/tovrek"
load="$build/bench/tracker_load_bench"
if [[ ! -x "$tovrek" || ! -x "$load" ]]; then
  cmake --build "$build" --target tovrek_cli tracker_load_bench >/dev/null
fi
command -v curl >/dev/null || { echo "curl not found (apt-get install curl)" >&2; exit 1; }

work="$(mktemp -d)"
tracker_pid=""
cleanup() {
  if [[ -n "$tracker_pid" ]]; then
    kill -TERM "$tracker_pid" 2>/dev/null || true
    wait "$tracker_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

ip=127.0.0.70
port=$((40000 + $$ % 5000))
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$tracker_pid/status"; }

"$tovrek" tracker --port "$port" --home "$work" --lock-ip "$ip" >"$work/tracker.txt" 2>&1 &
tracker_pid=$!
for _ in $(seq 200); do grep -qs "tracker ready" "$work/tracker.txt" && break; sleep 0.05; done
grep -qs "tracker ready" "$work/tracker.txt" || { echo "the tracker did not start" >&2; cat "$work/tracker.txt" >&2; exit 1; }
udp="$(sed -n 's/.*udp port \([0-9]*\)$/\1/p' "$work/tracker.txt")"
http="$(sed -n 's/.*http port \([0-9]*\)$/\1/p' "$work/tracker.txt")"

online() {
  curl -s --max-time 5 "http://$ip:$http/" | sed -n 's|.*<th>Online clients</th><td><a href="/?peer=">\([0-9]*\)</a>.*|\1|p'
}

echo "# $(uptime | sed 's/.*load average/load average/'), $(nproc) cores; $peers peers over $games games"
rss_idle="$(rss_mib)"
"$load" register --to "$ip:$udp" --peers "$peers" --games "$games"
count=0
for _ in $(seq 100); do
  count="$(online)"
  [[ "${count:-0}" -ge "$peers" ]] && break
  sleep 0.1
done
rss_full="$(rss_mib)"
printf '%-40s %12s\n' "peers in the table" "${count:-0}"
printf '%-40s %12s\n' "resident MiB, idle" "$rss_idle"
printf '%-40s %12s   goal < 100\n' "resident MiB, with the peers" "$rss_full"

# CPU time of the tracker process in milliseconds (user + system).
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' "/proc/$tracker_pid/stat"; }

for ((i = 1; i <= rounds; i++)); do
  cpu_before="$(cpu_ms)"
  line="$("$load" join --to "$ip:$udp" --peers "$peers" --games "$games" --seconds "$secs" --window "$window")"
  echo "# $line"
  rate="$(sed -n 's/.*: \([0-9]*\) answered\/s.*/\1/p' <<<"$line")"
  lost="$(sed -n 's/.*unanswered [0-9]* (\([0-9.]*\) %).*/\1/p' <<<"$line")"
  median="$(sed -n 's/.*latency median \([0-9]*\) us.*/\1/p' <<<"$line")"
  p99="$(sed -n 's/.*p99 \([0-9]*\) us.*/\1/p' <<<"$line")"
  printf '%-40s %12s   goal >= 50000\n' "joins answered/s #$i" "$rate"
  printf '%-40s %12s   goal < 1\n' "joins unanswered % #$i" "$lost"
  printf '%-40s %12s\n' "answer latency median us #$i" "$median"
  printf '%-40s %12s\n' "answer latency p99 us #$i" "$p99"
  # What the rate would be if the tracker had the cores to itself: joins answered per
  # second of its own CPU time (the generator and other work share the machine).
  answered="$(sed -n 's/.* answered \([0-9]*\) in .*/\1/p' <<<"$line")"
  cpu="$(( $(cpu_ms) - cpu_before ))"
  printf '%-40s %12s\n' "joins per tracker CPU second #$i" "$(( answered * 1000 / (cpu > 0 ? cpu : 1) ))"
done
printf '%-40s %12s\n' "resident MiB, after the joins" "$(rss_mib)"
