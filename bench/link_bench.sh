#!/usr/bin/env bash
# Swarm download speed on a real (shaped) link, ours next to libtorrent on the same links.
#
# Every node runs in its own network namespace whose one interface is a veth pair joined
# to a bridge in a switch namespace; `tbf` shapes both ends of each pair (the node's
# upload on its own end, its download on the switch's end), as a café's switch port
# would. The server (sharer) port and the seats (getters) can have different rates. The
# script creates its namespaces (names "tvlb-*", addresses 10.77.0.0/24 inside them
# only), touches no other interface, and removes everything when it ends.
#
# Ours: `tovrek tracker` and `tovrek share` on the server port, `tovrek get` on each seat,
# all with the default client type (partners on the node's own network get the link's
# rate). libtorrent (python3-libtorrent over TCP): one seeder on the server port and the
# same getters, which also trade with each other. For each side it prints the time until
# every getter is complete, the ideal time (game bytes / seat rate), the ratios, the CPU
# seconds of all nodes and the largest peak RSS of a getter.
#
# Usage (as root): bench/link_bench.sh [--scale S] [--bin TOVREK] [--dir WORK] [--repeat N]
#   SCALE: game size (default 0.25 = 512 MiB of bench/make_game.py's 2 GiB)
#   GETTERS="1 3"       getter counts, one round each
#   SEAT_RATE=1gbit     each getter's link (tc rate syntax: 100mbit, 1gbit)
#   SERVER_RATE=1gbit   the sharer's link
#   BLOCK_KB            our seed's block size (default: what `tovrek seed` picks)
#   SIDES="ours lt"     which sides to run; TIMEOUT seconds per round (default 600)
#   SCHEDULER=pipeline|tick  our getters' and sharer's scheduler (sync_config.ini)
#   PIPE_MS             [Swarm] PipeTargetMs of our nodes (default: the engine's)
#   PIPE_WINDOW=loss|rate   [Swarm] PipeWindow of our nodes (default: the engine's)
#   GET_EXTRA           more options for our getters (--trace shows the engine's lines)
#   SHARE_EXTRA         more options for our sharer (--client-type 4 for builds that
#                       had no LAN rule)
set -euo pipefail

. "$(dirname "$0")/bench_lib.sh"
SCALE="${SCALE:-0.25}"
bench_setup link_bench get python3 "$@"
made_work=0
trap -p EXIT | grep -q 'rm -rf' && made_work=1
if [ "$(id -u)" -ne 0 ]; then
  echo "link_bench needs root (network namespaces and tc)" >&2
  exit 1
fi
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || "$root/scripts/setup.sh" --bench
[ -x /usr/bin/time ] || apt-get install -y --no-install-recommends time >/dev/null
command -v tc >/dev/null || apt-get install -y --no-install-recommends iproute2 >/dev/null
command -v ethtool >/dev/null || apt-get install -y --no-install-recommends ethtool >/dev/null

getter_counts="${GETTERS:-1 3}"
seat_rate="${SEAT_RATE:-1gbit}"
server_rate="${SERVER_RATE:-1gbit}"
timeout_s="${TIMEOUT:-600}"
sides="${SIDES:-ours lt}"
scheduler="${SCHEDULER:-pipeline}"
lt_node="$root/bench/lt_node.py"
prefix="tvlb$$"
sw="${prefix}-sw"
net="10.77.0"

# Bits per second of a tc rate ("100mbit", "1gbit", "500kbit").
rate_bps() {
  python3 -c "
import re,sys
m=re.fullmatch(r'([0-9.]+)([kmg]?)bit',sys.argv[1].lower())
if not m: sys.exit('bad rate: '+sys.argv[1])
print(int(float(m[1])*{'':1,'k':1e3,'m':1e6,'g':1e9}[m[2]]))" "$1"
}
# tbf on DEV inside namespace NS at RATE: a burst of 1 ms of the rate, and a queue of 4 ms
# (at least 128 KB) behind it, the order of a switch port's buffer.
shape() {
  local ns="$1" dev="$2" rate="$3" bps burst limit
  bps="$(rate_bps "$rate")"
  burst=$((bps / 8 / 1000)); [ "$burst" -lt 16384 ] && burst=16384
  limit=$((bps / 8 / 250)); [ "$limit" -lt 131072 ] && limit=131072
  ip netns exec "$ns" tc qdisc replace dev "$dev" root tbf rate "$rate" burst "$burst" limit $((limit + burst))
}

nodes=()
pids=()
cleanup_nodes() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  pids=()
}
teardown() {
  cleanup_nodes
  local ns
  for ns in "${nodes[@]}" "$sw"; do ip netns del "$ns" 2>/dev/null || true; done
  nodes=()
}
trap 'teardown; [ "$made_work" = 1 ] && rm -rf "$work"' EXIT

# Node K (1 = server, 2.. = seats): namespace, veth to the bridge, address 10.77.0.K.
ip netns add "$sw"
ip netns exec "$sw" ip link set lo up
ip netns exec "$sw" ip link add br0 type bridge
ip netns exec "$sw" ip link set br0 up
add_node() {
  local k="$1" rate="$2" ns="${prefix}-n$1"
  ip netns add "$ns"
  nodes+=("$ns")
  ip link add "v$k-$$" type veth peer name "p$k-$$"
  ip link set "v$k-$$" netns "$ns"
  ip link set "p$k-$$" netns "$sw"
  ip netns exec "$ns" ip link set "v$k-$$" name eth0
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" ip addr add "$net.$k/24" dev eth0
  ip netns exec "$ns" ip link set eth0 up
  # A NIC coalesces what it receives (GRO) for TCP and for UDP sockets that ask for it; a
  # veth does so only when told.
  ip netns exec "$ns" ethtool -K eth0 gro on >/dev/null 2>&1 || true
  ip netns exec "$sw" ip link set "p$k-$$" master br0
  ip netns exec "$sw" ip link set "p$k-$$" up
  shape "$ns" eth0 "$rate"
  shape "$sw" "p$k-$$" "$rate"
}
max_getters=0
for n in $getter_counts; do [ "$n" -gt "$max_getters" ] && max_getters="$n"; done
add_node 1 "$server_rate"
for ((k = 2; k <= max_getters + 1; k++)); do add_node "$k" "$seat_rate"; done
# exec: run in the background, $! is the node itself (ip netns exec execs it), so the
# cleanup's signal reaches it.
in_ns() { local k="$1"; shift; exec ip netns exec "${prefix}-n$k" "$@"; }

game="$work/game/Game"
[ -d "$game" ] || python3 "$root/bench/make_game.py" "$game" --scale "$scale" >/dev/null
bytes="$(du -sb --exclude='.tovrek_*' "$game" | cut -f1)"
if [ ! -f "$game/.tovrek_seed_info" ]; then
  seed_args=()
  [ -n "${BLOCK_KB:-}" ] && seed_args=(--block-size "$BLOCK_KB")
  "$bin" seed "$game" --id 2101 "${seed_args[@]}" >"$work/seed.txt" 2>&1
fi
url="$(grep -o 'TOV://[^ ]*' "$work/seed.txt" | head -1)"
[ -f "$work/game.torrent" ] || /usr/bin/python3 "$lt_node" make-torrent "$game" "$work/game.torrent"
warm() { find "$game" -type f -exec cat {} + >/dev/null; }

child_of() {
  # time -> ip netns exec (which execs) -> the node
  local p="$1" c
  for _ in $(seq 50); do c="$(pgrep -P "$p" | head -1)" && { echo "$c"; return 0; }; sleep 0.05; done
  echo "$p"
}

# Packets each shaped queue sent and dropped in the round, the node's upload end first and
# its download end (the switch's) second: where a round lost its packets.
queue_drops() {
  local k
  for ((k = 1; k <= max_getters + 1; k++)); do
    printf 'node %s up: %s\n' "$k" "$(ip netns exec "${prefix}-n$k" tc -s qdisc show dev eth0 | grep -o 'Sent.*dropped [0-9]*')"
    printf 'node %s down: %s\n' "$k" "$(ip netns exec "$sw" tc -s qdisc show dev "p$k-$$" | grep -o 'Sent.*dropped [0-9]*')"
  done
}

# ours N -> "seconds cpu_seconds peak_getter_rss_kib"
ours() {
  local n="$1" d="$work/ours$1" i
  rm -rf "$d"; mkdir -p "$d"
  node_home "$d/h-tracker"; node_home "$d/h-sharer"
  in_ns 1 "$bin" tracker --port 9000 --home "$d/h-tracker" --lock-ip "$net.1" >"$d/tracker.txt" 2>&1 &
  pids+=($!)
  wait_for "$d/tracker.txt" "tracker ready"
  local tudp; tudp="$(sed -n 's/.*udp port \([0-9]*\)$/\1/p' "$d/tracker.txt" | head -1)"
  warm
  timed "$d/time-sharer" ip netns exec "${prefix}-n1" "$bin" share "$game" --port 9100 --home "$d/h-sharer" \
    --lock-ip "$net.1" --tracker "$net.1:$tudp" ${SHARE_EXTRA:-} >"$d/sharer.txt" 2>&1 &
  local sharer_time=$!
  pids+=("$sharer_time")
  wait_for "$d/sharer.txt" "share ready"
  local http; http="$(sed -n 's/.*http port \([0-9]*\)$/\1/p' "$d/sharer.txt" | head -1)"
  local sharer; sharer="$(child_of "$sharer_time")"
  pids+=("$sharer")
  local start; start="$(now)"
  local getters=()
  for ((i = 1; i <= n; i++)); do
    node_home "$d/h-get$i"
    timed "$d/time-get$i" ip netns exec "${prefix}-n$((i + 1))" "$bin" get "$url" "$d/into$i" --port 9200 \
      --home "$d/h-get$i" --lock-ip "$net.$((i + 1))" --tracker "$net.1:$tudp" --name-server "$net.1:$http" \
      --timeout "$timeout_s" ${GET_EXTRA:-} >"$d/get$i.txt" 2>&1 &
    getters+=($!)
  done
  local failed=0
  for g in "${getters[@]}"; do wait "$g" || failed=1; done
  local end; end="$(now)"
  kill -TERM "$sharer"; wait "$sharer_time" || true
  cleanup_nodes
  queue_drops >"$d/tc.txt"
  if [ "$failed" = 1 ]; then
    echo "a getter of ours failed; see $d/get*.txt" >&2
    tail -3 "$d"/get*.txt >&2
    echo "FAIL FAIL FAIL"
    return
  fi
  local cpu rss
  read -r cpu rss <<<"$(round_figures "$d" sharer "$n")"
  rm -rf "$d"/into*
  python3 -c "print('%.2f' % ($end - $start))" | tr '\n' ' '
  echo "$cpu $rss"
}

# libtorrent N -> "seconds cpu_seconds peak_getter_rss_kib"
libtorrent() {
  local n="$1" d="$work/lt$1" i
  rm -rf "$d"; mkdir -p "$d"
  warm
  timed "$d/time-seed" ip netns exec "${prefix}-n1" /usr/bin/python3 "$lt_node" seed --ip "$net.1" --port 9300 \
    --torrent "$work/game.torrent" --dir "$work/game" --mode tcp >"$d/seed.txt" 2>&1 &
  local seed_time=$!
  pids+=("$seed_time")
  wait_for "$d/seed.txt" "ready"
  local seed; seed="$(child_of "$seed_time")"
  pids+=("$seed")
  local start; start="$(now)"
  local getters=()
  for ((i = 1; i <= n; i++)); do
    mkdir -p "$d/into$i"
    local peers=(--peer "$net.1:9300") k
    for ((k = 1; k <= n; k++)); do [ "$k" != "$i" ] && peers+=(--peer "$net.$((k + 1)):9300"); done
    timed "$d/time-get$i" ip netns exec "${prefix}-n$((i + 1))" /usr/bin/python3 "$lt_node" get --ip "$net.$((i + 1))" \
      --port 9300 --torrent "$work/game.torrent" --dir "$d/into$i" --mode tcp --timeout "$timeout_s" --linger 0 \
      "${peers[@]}" >"$d/get$i.txt" 2>&1 &
    getters+=($!)
  done
  local failed=0
  for g in "${getters[@]}"; do wait "$g" || failed=1; done
  local end; end="$(now)"
  kill -TERM "$seed"; wait "$seed_time" || true
  cleanup_nodes
  if [ "$failed" = 1 ]; then
    echo "a libtorrent getter failed; see $d" >&2
    echo "FAIL FAIL FAIL"
    return
  fi
  local cpu rss
  read -r cpu rss <<<"$(round_figures "$d" seed "$n")"
  rm -rf "$d"/into*
  python3 -c "print('%.2f' % ($end - $start))" | tr '\n' ' '
  echo "$cpu $rss"
}

ratio() { python3 -c "import sys; a,b=sys.argv[1:]; print('-' if 'FAIL' in (a,b) or '-' in (a,b) else '%.2f' % (float(a)/float(b)))" "$1" "$2"; }
mib() { [[ "${1:-}" =~ ^[0-9]+$ ]] && echo "$(($1 / 1024))M" || echo "-"; }

ideal="$(python3 -c "print('%.2f' % ($bytes * 8 / $(rate_bps "$seat_rate")))")"
echo "# $(uptime | sed 's/.*load average/load average/'), $(nproc) cores; game $bytes bytes; server $server_rate, seats $seat_rate; scheduler $scheduler; $bin"
printf '%-8s %8s %8s %8s %7s %8s %8s %7s %8s %8s %8s\n' getters ideal "ours s" "cpu s" "RSS" "lt s" "cpu s" "RSS" \
  "ours/id" "lt/id" "ours/lt"
for ((r = 1; r <= repeat; r++)); do
  for n in $getter_counts; do
    ot=- oc=- orss=- tt=- tc=- trss=-
    [[ " $sides " == *" ours "* ]] && read -r ot oc orss <<<"$(ours "$n")"
    [[ " $sides " == *" lt "* ]] && read -r tt tc trss <<<"$(libtorrent "$n")"
    printf '%-8s %8s %8s %8s %7s %8s %8s %7s %8s %8s %8s\n' "$n" "$ideal" "$ot" "$oc" "$(mib "$orss")" "$tt" "$tc" \
      "$(mib "$trss")" "$(ratio "$ot" "$ideal")" "$(ratio "$tt" "$ideal")" "$(ratio "$ot" "$tt")"
  done
done
