#!/usr/bin/env bash
# Swarm download speed: one sharer and 1, then 3 getters of the reproducible game
# (bench/make_game.py), every node a process on its own 127.0.0.x address, next to
# libtorrent (python3-libtorrent: one seeder and the same getters, over TCP and over uTP,
# 8 MiB socket buffers) on the same game in the same run.
#
# Ours: a `tovrek tracker`, `tovrek share --client-type 4` and `tovrek get --client-type 4`
# (client type 4: the nominal bandwidth of a LAN). The game's files are read once before
# each round so the data comes from the page cache. Getters leave when complete on both
# sides. For each round it prints the time until every getter is complete, the CPU seconds
# all nodes of the round used (user + system, from GNU time), the largest peak RSS of a
# getter, and the ratios of our time to libtorrent's.
#
# Usage: bench/swarm_bench.sh [--scale S] [--bin TOVREK] [--dir WORK] [--repeat N]
#   SCALE (default 1.0 = 2 GiB), GETTERS="1 3", TIMEOUT seconds per round (default 900),
#   BLOCK_KB: the block size of our seed (default 1024, as `tovrek seed`),
#   SCHEDULER, PIPE_MS, PIPE_WINDOW: our nodes' [Swarm] settings (default: the engine's),
#   SIDES="ours tcp utp": which sides run,
#   PROFILE=1 records the sharer of the last round of ours with `perf record` (perf.data
#   in WORK, which is then kept) and prints its top symbols.
set -euo pipefail

. "$(dirname "$0")/bench_lib.sh"
bench_setup swarm_bench get python3 "$@"
# bench_setup removes a scratch folder it made on exit; a folder the caller named stays.
made_work=0
trap -p EXIT | grep -q 'rm -rf' && made_work=1
python3 -c 'import libtorrent' 2>/dev/null || "$root/scripts/setup.sh" --bench
[ -x /usr/bin/time ] || apt-get install -y --no-install-recommends time >/dev/null
getter_counts="${GETTERS:-1 3}"
timeout_s="${TIMEOUT:-900}"
lt_node="$root/bench/lt_node.py"

pids=()
cleanup_nodes() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    # Bounded: a node that does not stop in 10 s is killed.
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  pids=()
}
trap 'cleanup_nodes; [ "$made_work" = 1 ] && [ "${PROFILE:-0}" != 1 ] && rm -rf "$work"' EXIT

game="$work/game/Game"
if [ ! -d "$game" ]; then
  python3 "$root/bench/make_game.py" "$game" --scale "$scale" >/dev/null
fi
bytes="$(du -sb --exclude='.tovrek_*' "$game" | cut -f1)"
if [ ! -f "$game/.tovrek_seed_info" ]; then
  "$bin" seed "$game" --id 2001 --block-size "${BLOCK_KB:-1024}" >"$work/seed.txt" 2>&1
fi
url="$(grep -o 'TOV://[^ ]*' "$work/seed.txt" | head -1)"
[ -f "$work/game.torrent" ] || "$lt_node" make-torrent "$game" "$work/game.torrent"
warm() { find "$game" -type f -exec cat {} + >/dev/null; }

# The process GNU time started (the signal must reach it, not time).
child_of() { for _ in $(seq 50); do pgrep -P "$1" && return 0; sleep 0.05; done; echo "$1"; }

# ours N -> "seconds cpu_seconds peak_getter_rss_kib"
ours() {
  local n="$1" d="$work/ours$1" i
  rm -rf "$d"; mkdir -p "$d"
  local port=$((30000 + $$ % 2000 * 10))
  node_home "$d/h-tracker"; node_home "$d/h-sharer"
  for ((i = 1; i <= n; i++)); do node_home "$d/h-get$i"; done
  "$bin" tracker --port "$port" --home "$d/h-tracker" --lock-ip 127.0.0.200 >"$d/tracker.txt" 2>&1 &
  pids+=($!)
  wait_for "$d/tracker.txt" "tracker ready"
  local tudp; tudp="$(sed -n 's/.*udp port \([0-9]*\)$/\1/p' "$d/tracker.txt" | head -1)"
  warm
  timed "$d/time-sharer" "$bin" share "$game" --port "$port" --home "$d/h-sharer" --lock-ip 127.0.0.201 \
    --tracker "127.0.0.200:$tudp" --client-type 4 >"$d/sharer.txt" 2>&1 &
  local sharer_time=$!
  pids+=("$sharer_time")
  wait_for "$d/sharer.txt" "share ready"
  local http; http="$(sed -n 's/.*http port \([0-9]*\)$/\1/p' "$d/sharer.txt" | head -1)"
  local sharer; sharer="$(child_of "$sharer_time")"
  pids+=("$sharer")
  local perf_pid=""
  if [ "${PROFILE:-0}" = 1 ]; then
    perf record -g -o "$d/perf.data" -p "$sharer" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  local start; start="$(now)"
  local getters=()
  for ((i = 1; i <= n; i++)); do
    timed "$d/time-get$i" "$bin" get "$url" "$d/into$i" --port "$port" --home "$d/h-get$i" \
      --lock-ip "127.0.0.$((201 + i))" --tracker "127.0.0.200:$tudp" --name-server "127.0.0.201:$http" \
      --client-type 4 --timeout "$timeout_s" >"$d/get$i.txt" 2>&1 &
    getters+=($!)
  done
  local failed=0
  for g in "${getters[@]}"; do wait "$g" || failed=1; done
  local end; end="$(now)"
  [ -n "$perf_pid" ] && { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
  kill -TERM "$sharer"; wait "$sharer_time" || true
  cleanup_nodes
  if [ "$failed" = 1 ]; then
    echo "a getter of ours failed; see $d/get*.txt" >&2
    tail -3 "$d"/get*.txt >&2
    echo "FAIL FAIL FAIL"
    return
  fi
  local cpu rss
  read -r cpu rss <<<"$(round_figures "$d" sharer "$n")"
  if [ "${PROFILE:-0}" = 1 ]; then
    echo "# where the sharer's time goes (perf report, top symbols):" >&2
    perf report -i "$d/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null | grep -v '^#' | grep '%' |
      head -15 >&2
  fi
  python3 -c "print('%.2f' % ($end - $start))" | tr '\n' ' '
  echo "$cpu $rss"
}

# libtorrent N MODE -> "seconds cpu_seconds"
libtorrent() {
  local n="$1" mode="$2" d="$work/lt-$2-$1" i
  rm -rf "$d"; mkdir -p "$d"
  local port=$((33000 + $$ % 2000 * 10))
  warm
  timed "$d/time-seed" "$lt_node" seed --ip 127.0.0.210 --port "$port" --torrent "$work/game.torrent" \
    --dir "$work/game" --mode "$mode" >"$d/seed.txt" 2>&1 &
  local seed_time=$!
  pids+=("$seed_time")
  wait_for "$d/seed.txt" "ready"
  local seed; seed="$(child_of "$seed_time")"
  pids+=("$seed")
  local start; start="$(now)"
  local getters=()
  for ((i = 1; i <= n; i++)); do
    mkdir -p "$d/into$i"
    # The seeder and the other getters (a uTP session that dials itself stops working).
    local peers=(--peer "127.0.0.210:$port") k
    for ((k = 1; k <= n; k++)); do [ "$k" != "$i" ] && peers+=(--peer "127.0.0.$((210 + k)):$port"); done
    timed "$d/time-get$i" "$lt_node" get --ip "127.0.0.$((210 + i))" --port "$port" --torrent "$work/game.torrent" \
      --dir "$d/into$i" --mode "$mode" --timeout "$timeout_s" "${peers[@]}" >"$d/get$i.txt" 2>&1 &
    getters+=($!)
  done
  local failed=0
  for g in "${getters[@]}"; do wait "$g" || failed=1; done
  local end; end="$(now)"
  kill -TERM "$seed"; wait "$seed_time" || true
  cleanup_nodes
  if [ "$failed" = 1 ]; then
    echo "a libtorrent getter failed; see $d" >&2
    echo "FAIL FAIL"
    return
  fi
  local cpu; cpu="$(cpu_of "$d/time-seed")"
  for ((i = 1; i <= n; i++)); do cpu="$(python3 -c "print('%.2f' % ($cpu + $(cpu_of "$d/time-get$i")))")"; done
  rm -rf "$d"/into*
  python3 -c "print('%.2f' % ($end - $start))" | tr '\n' ' '
  echo "$cpu"
}

ratio() {
  python3 -c "import sys; a,b=sys.argv[1:]; print('-' if {'FAIL','-'} & {a,b} else '%.2f' % (float(a)/float(b)))" "$1" "$2"
}
sides="${SIDES:-ours tcp utp}"

echo "# $(uptime | sed 's/.*load average/load average/'), $(nproc) cores; game $bytes bytes; $bin"
printf '%-10s %9s %8s %9s %8s %9s %8s %8s %8s %10s\n' getters "ours s" "cpu s" "lt-tcp s" "cpu s" "lt-utp s" \
  "cpu s" "/tcp" "/utp" "peak RSS"
for ((r = 1; r <= repeat; r++)); do
  for n in $getter_counts; do
    ot=- oc=- orss=- tt=- tc=- ut=- uc=-
    if [[ " $sides " == *" ours "* ]]; then
      read -r ot oc orss <<<"$(ours "$n")"
      rm -rf "$work/ours$n"/into*
    fi
    [[ " $sides " == *" tcp "* ]] && read -r tt tc <<<"$(libtorrent "$n" tcp)"
    [[ " $sides " == *" utp "* ]] && read -r ut uc <<<"$(libtorrent "$n" utp)"
    [[ "${orss:-}" =~ ^[0-9]+$ ]] && orss="$((orss / 1024))M" || orss="-"
    printf '%-10s %9s %8s %9s %8s %9s %8s %8s %8s %10s\n' "$n" "$ot" "$oc" "$tt" "$tc" "$ut" "$uc" \
      "$(ratio "$ot" "$tt")" "$(ratio "$ot" "$ut")" "$orss"
  done
done
