#!/usr/bin/env bash
# Times LAN copies of the reproducible game between nodes on loopback against an rsync
# daemon in the same run: `tovrek pull` and `tovrek push` beside `rsync -a` from and to a
# daemon module, for a first copy into an empty folder, a no-op on equal trees, an update
# after about 1 % of the game changed (bench/mutate_game.py), and the same update in a
# version whose every file got a new time (a re-packed game: `touch` of every file).
# Every measurement ends with `sync`, inside the time, so each tool's data is on disk
# when its clock stops.
#
# Each scenario runs warm (the source's files in the page cache, as the last tool left
# the target's) and cold: before every timing all caches are dropped (`sync; echo 3 >
# /proc/sys/vm/drop_caches`, root only; without the right the cold rows are skipped with
# a note), as a café's games are on disk, not in memory.
#
# Prints wall time, CPU seconds of every process involved (clients, nodes, daemon), the
# receiver's own CPU seconds per GiB of the game (the pull client, the pushed-to node, the
# rsync client or daemon), bytes moved and the ratio to rsync in the same direction.
#
#   bench/lan_bench.sh [--scale S] [--bin PATH] [--dir WORKDIR] [--repeat N]
#
# Environment: SCALE (default 1.0 = 2 GiB), TOVREK_BIN, BENCH_DIR, REPEAT (the best of N
# runs counts), MODES ("warm cold" by default), SEND_PER_ONCE (the senders' bytes per
# send call). Needs about 5 times the game's size free
# in WORKDIR. Loopback only: source 127.0.0.71, target 127.0.0.72, rsync daemon 127.0.0.73.
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"
bench_setup lan-bench push rsync "$@"

src="$work/src"
src_ip=127.0.0.71 dst_ip=127.0.0.72 rs_ip=127.0.0.73
share_port=${LAN_BENCH_PORT:-23000}
push_port=$((share_port + 100)) node_port=$((share_port + 200)) pull_port=$((share_port + 300))
rs_port=$((share_port + 400))
block_kb=1024
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
# The scratch folder goes only when bench_setup made it (a --dir or BENCH_DIR stays).
trap 'cleanup; [[ "$work" == /var/tmp/lan-bench.* ]] && rm -rf "$work"' EXIT

load0=$(cut -d' ' -f1-3 /proc/loadavg)
echo "building the game (scale $scale) in $work"
rm -rf "$src" "$work"/pull "$work"/push "$work"/rs-pull "$work"/rs-push "$work"/home-*
python3 "$root/bench/make_game.py" "$src" --scale "$scale" >/dev/null
url=$("$bin" seed "$src" --id 1 --block-size "$block_kb" | grep -o 'TOV://[^ ]*' | tail -1)
game_hash=$(sed -E 's/.*&([0-9A-F]{40})=.*/\1/' <<<"$url")
game_bytes=$(sed -E 's/^TOV:\/\/[^&]*&([0-9]+)&.*/\1/' <<<"$url")
echo "game: $url"
find "$src" -type f -exec cat {} + >/dev/null  # warm cache for every tool alike
mkdir -p "$work/pull-root" "$work/push" "$work/rs-push" "$work/rs-pull"

# The rsync daemon serves the source (pull) and takes pushes.
cat >"$work/rsyncd.conf" <<EOF
use chroot = no
uid = $(id -u)
gid = $(id -g)
pid file = $work/rsyncd.pid
[src]
  path = $src
  read only = yes
[dst]
  path = $work/rs-push
  read only = no
EOF
rsync --daemon --no-detach --config="$work/rsyncd.conf" --address="$rs_ip" --port="$rs_port" &
pids+=($!)
rs_pid=$!

# A sharing node serves the pulls; a node on the target takes the pushes.
# SEND_PER_ONCE sets the senders' bytes per send call ([Server] SendPerOnce).
if [ -n "${SEND_PER_ONCE:-}" ]; then
  for h in home-share home-push; do
    mkdir -p "$work/$h"
    printf '[Server]\nSendPerOnce=%s\n' "$SEND_PER_ONCE" >"$work/$h/sync_config.ini"
  done
fi
"$bin" share "$src" --port "$share_port" --home "$work/home-share" --lock-ip "$src_ip" >"$work/share.out" 2>&1 &
pids+=($!)
share_pid=$!
"$bin" node --port "$node_port" --home "$work/home-node" --lock-ip "$dst_ip" --trust "$src_ip" \
  --sync-root "$work/push" >"$work/node.out" 2>&1 &
pids+=($!)
node_pid=$!
for _ in $(seq 1 100); do
  grep -q "share ready" "$work/share.out" && grep -q "node ready" "$work/node.out" && break
  sleep 0.1
done
grep -q "share ready" "$work/share.out" || { echo "the sharing node did not start" >&2; cat "$work/share.out" >&2; exit 1; }
grep -q "node ready" "$work/node.out" || { echo "the target node did not start" >&2; cat "$work/node.out" >&2; exit 1; }
share_tcp=$(grep -o 'tcp port [0-9]*' "$work/share.out" | awk '{print $3}')
node_tcp=$(grep -o 'tcp port [0-9]*' "$work/node.out" | awk '{print $3}')
for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/$rs_ip/$rs_port") 2>/dev/null && break; sleep 0.1; done

# CPU seconds (user + system, children included) of a running process.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15 + $16 + $17) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0
}
server_cpu() { awk '{ s += $1 } END { printf "%.3f\n", s }' < <(for p in "$rs_pid" "$share_pid" "$node_pid"; do cpu_of "$p"; done); }

# Cold timings start from empty caches; warm ones from a source in memory.
cold_ok=1
if ! (sync && echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
  cold_ok=0
  echo "note: cannot drop the page cache here (needs root); the cold rows are skipped"
fi
mode=warm
prepare_caches() {
  if [ "$mode" = cold ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  else
    find "$src" -type f -exec cat {} + >/dev/null
  fi
}

# measure OUTFILE RECEIVER_PID CMD...: runs the command and `sync`; prints "wall cpu rcpu"
# (cpu: the client's own plus what the servers spent meanwhile; rcpu: the receiver's, the
# client itself when RECEIVER_PID is "client").
measure() {
  local out="$1" rpid="$2"; shift 2
  prepare_caches
  sync
  local c0 t0 t1 c1 r0=0 r1=0
  c0=$(server_cpu)
  [ "$rpid" = client ] || r0=$(cpu_of "$rpid")
  t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$work/time.txt" "$@" >"$out" 2>&1 || { echo "failed: $*" >&2; cat "$out" >&2; exit 1; }
  sync
  t1=$(date +%s.%N)
  c1=$(server_cpu)
  [ "$rpid" = client ] || r1=$(cpu_of "$rpid")
  awk -v a="$t0" -v b="$t1" -v c0="$c0" -v c1="$c1" -v r0="$r0" -v r1="$r1" -v rc="$rpid" \
    '{ printf "%.3f %.3f %.3f\n", b - a, $1 + $2 + c1 - c0, rc == "client" ? $1 + $2 : r1 - r0 }' "$work/time.txt"
}

moved_tovrek() {  # bytes of blocks that crossed, from the command's result line
  grep -E '^push ok: |^received ' "$1" | tail -1 | grep -oE '\([0-9]+ of' | grep -oE '[0-9]+' || echo 0
}
moved_rsync() {
  awk -F': ' '/^Total bytes (sent|received)/ { gsub(/,/, "", $2); s += $2 } END { print s + 0 }' "$1"
}

run_pull() { measure "$work/out.txt" client "$bin" pull --from "$src_ip:$share_tcp" --id 1 --hash "$game_hash" \
  --port "$pull_port" --home "$work/home-pull" --lock-ip "$dst_ip" "$work/pull-root/game"; }
run_push() { measure "$work/out.txt" "$node_pid" "$bin" push "$src" --to "$dst_ip:$node_tcp" --path "$work/push/game" \
  --port "$push_port" --home "$work/home-push" --lock-ip "$src_ip"; }
run_rs_pull() { measure "$work/out.txt" client rsync -a --stats "rsync://$rs_ip:$rs_port/src/" "$work/rs-pull/"; }
run_rs_push() { measure "$work/out.txt" "$rs_pid" rsync -a --stats "$src/" "rsync://$rs_ip:$rs_port/dst/"; }

declare -A wall cpu rcpu moved
# One scenario: every tool once per round, the best wall time of $repeat rounds counts.
# Odd rounds run the tools in reverse order: whoever runs first after a round's set-up
# (a fresh folder's deletions still reaching the disk) is not always the same tool.
scenario() {  # name, prepare function run before each round
  local name="$1" prepare="$2" i tool r order
  for ((i = 0; i < repeat; i++)); do
    $prepare "$i"
    order="pull push rs_pull rs_push"
    ((i % 2)) && order="rs_push rs_pull push pull"
    for tool in $order; do
      r=$(run_$tool)
      local w c rc m
      read -r w c rc <<<"$r"
      if [[ $tool == rs_* ]]; then m=$(moved_rsync "$work/out.txt"); else m=$(moved_tovrek "$work/out.txt"); fi
      if [ -z "${wall[$name,$tool]:-}" ] || awk -v a="$w" -v b="${wall[$name,$tool]}" 'BEGIN { exit !(a < b) }'; then
        wall[$name,$tool]=$w cpu[$name,$tool]=$c rcpu[$name,$tool]=$rc moved[$name,$tool]=$m
      fi
    done
  done
}
fresh() { rm -rf "$work/pull-root/game" "$work/push/game" "$work/rs-pull" "$work/rs-push"; mkdir -p "$work/rs-pull" "$work/rs-push"; sync; }
nothing() { :; }
mutated=""
round=0
mutate() {  # the source changes, and its seed is rebuilt as the café's server would
  round=$((round + 1))
  mutated=$(python3 "$root/bench/mutate_game.py" "$src" --block-kb "$block_kb" --round "$round")
  local t0 t1
  t0=$(date +%s.%N)
  "$bin" seed "$src" --id 1 --block-size "$block_kb" >/dev/null
  t1=$(date +%s.%N)
  seed_secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  # The sharing node serves the new version once it is shared again.
  kill "$share_pid"; wait "$share_pid" 2>/dev/null || true
  "$bin" share "$src" --port "$share_port" --home "$work/home-share" --lock-ip "$src_ip" >"$work/share.out" 2>&1 &
  share_pid=$!
  pids+=($share_pid)
  for _ in $(seq 1 100); do grep -q "share ready" "$work/share.out" && break; sleep 0.1; done
  share_tcp=$(grep -o 'tcp port [0-9]*' "$work/share.out" | awk '{print $3}')
  url=$(grep -o 'TOV://[^ ]*' "$work/share.out" | head -1)
  game_hash=$(sed -E 's/.*&([0-9A-F]{40})=.*/\1/' <<<"$url")
}

mutate_touch() {  # a re-packed version: the same 1 % change, and every file gets a new time
  local t
  t=$(date -d "2030-01-01 + $round days" +%s)
  find "$src" -type f ! -name '.tovrek*' -exec touch -d "@$t" {} +
  mutate "$1"
}

modes="${MODES:-warm cold}"
for mode in $modes; do
  [ "$mode" = cold ] && [ $cold_ok = 0 ] && continue
  scenario "first copy $mode" fresh
  scenario "no-op $mode" nothing
  scenario "update 1 % $mode" mutate
  scenario "1 % touched $mode" mutate_touch
done
echo "update: $mutated (seed rebuilt in ${seed_secs} s, not timed below)"

report() {  # scenario, goal ratio
  local name="$1" goal="$2" dir t r
  for dir in pull push; do
    t=$dir r=rs_$dir
    [ -n "${wall[$name,$t]:-}" ] || continue
    awk -v n="$name" -v d="$dir" -v w="${wall[$name,$t]}" -v c="${cpu[$name,$t]}" -v m="${moved[$name,$t]}" \
      -v rw="${wall[$name,$r]}" -v rc="${cpu[$name,$r]}" -v rm="${moved[$name,$r]}" -v g="$goal" \
      -v q="${rcpu[$name,$t]}" -v rq="${rcpu[$name,$r]}" -v gib="$(awk -v b="$game_bytes" 'BEGIN { print b / 1073741824 }')" \
      'BEGIN { printf "%-18s %-4s tovrek %7.3f s cpu %7.3f s recv %5.2f s/GiB %12.0f B | rsync %7.3f s cpu %7.3f s recv %5.2f s/GiB %12.0f B | ratio %5.2f (goal <= %s)\n",
               n, d, w, c, q / gib, m, rw, rc, rq / gib, rm, (rw > 0 ? w / rw : 0), g }'
  done
}
echo "game bytes: $game_bytes; times include sync; load average before: $load0, after: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in $modes; do
  report "first copy $mode" 0.5
  report "update 1 % $mode" 0.2
  report "1 % touched $mode" 0.3
  report "no-op $mode" 1.0
done

ok=1
diff -rq --exclude='.tovrek*' "$src" "$work/pull-root/game" >/dev/null || { echo "check: pulled copy DIFFERS" >&2; ok=0; }
diff -rq --exclude='.tovrek*' "$src" "$work/push/game" >/dev/null || { echo "check: pushed copy DIFFERS" >&2; ok=0; }
[ $ok = 1 ] && echo "check: pulled and pushed copies equal the source"
