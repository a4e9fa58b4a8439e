#!/usr/bin/env bash
# Times LAN copies of the reproducible game between nodes on loopback against an rsync
# daemon in the same run: `tovrek pull` and `tovrek push` beside `rsync -a` from and to a
# daemon module, for a first copy into an empty folder, a no-op on equal trees and an
# update after about 1 % of the game changed (bench/mutate_game.py). Every measurement
# ends with `sync`, inside the time, so each tool's data is on disk when its clock stops.
# Prints wall time, CPU seconds of every process involved (clients, nodes, daemon), bytes
# moved and the ratio to rsync in the same direction.
#
#   bench/lan_bench.sh [--scale S] [--bin PATH] [--dir WORKDIR] [--repeat N]
#
# Environment: SCALE (default 1.0 = 2 GiB), TOVREK_BIN, BENCH_DIR, REPEAT (the best of N
# runs counts). Needs about 5 times the game's size free in WORKDIR. Loopback only:
# source 127.0.0.71, target 127.0.0.72, rsync daemon 127.0.0.73.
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

# measure OUTFILE CMD...: runs the command and `sync`; prints "wall cpu" (cpu: the client's
# own plus what the servers spent meanwhile).
measure() {
  local out="$1"; shift
  sync
  local c0 t0 t1 c1
  c0=$(server_cpu)
  t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$work/time.txt" "$@" >"$out" 2>&1 || { echo "failed: $*" >&2; cat "$out" >&2; exit 1; }
  sync
  t1=$(date +%s.%N)
  c1=$(server_cpu)
  awk -v a="$t0" -v b="$t1" -v c0="$c0" -v c1="$c1" '{ printf "%.3f %.3f\n", b - a, $1 + $2 + c1 - c0 }' "$work/time.txt"
}

moved_tovrek() {  # bytes of blocks that crossed, from the command's result line
  grep -E '^push ok: |^received ' "$1" | tail -1 | grep -oE '\([0-9]+ of' | grep -oE '[0-9]+' || echo 0
}
moved_rsync() {
  awk -F': ' '/^Total bytes (sent|received)/ { gsub(/,/, "", $2); s += $2 } END { print s + 0 }' "$1"
}

run_pull() { measure "$work/out.txt" "$bin" pull --from "$src_ip:$share_tcp" --id 1 --hash "$game_hash" \
  --port "$pull_port" --home "$work/home-pull" --lock-ip "$dst_ip" "$work/pull-root/game"; }
run_push() { measure "$work/out.txt" "$bin" push "$src" --to "$dst_ip:$node_tcp" --path "$work/push/game" \
  --port "$push_port" --home "$work/home-push" --lock-ip "$src_ip"; }
run_rs_pull() { measure "$work/out.txt" rsync -a --stats "rsync://$rs_ip:$rs_port/src/" "$work/rs-pull/"; }
run_rs_push() { measure "$work/out.txt" rsync -a --stats "$src/" "rsync://$rs_ip:$rs_port/dst/"; }

declare -A wall cpu moved
# One scenario: every tool once per round, the best wall time of $repeat rounds counts.
scenario() {  # name, prepare function run before each round
  local name="$1" prepare="$2" i tool r
  for ((i = 0; i < repeat; i++)); do
    $prepare "$i"
    for tool in pull push rs_pull rs_push; do
      r=$(run_$tool)
      local w=${r% *} c=${r#* } m
      if [[ $tool == rs_* ]]; then m=$(moved_rsync "$work/out.txt"); else m=$(moved_tovrek "$work/out.txt"); fi
      if [ -z "${wall[$name,$tool]:-}" ] || awk -v a="$w" -v b="${wall[$name,$tool]}" 'BEGIN { exit !(a < b) }'; then
        wall[$name,$tool]=$w cpu[$name,$tool]=$c moved[$name,$tool]=$m
      fi
    done
  done
}
fresh() { rm -rf "$work/pull-root/game" "$work/push/game" "$work/rs-pull" "$work/rs-push"; mkdir -p "$work/rs-pull" "$work/rs-push"; sync; }
nothing() { :; }
mutated=""
mutate() {  # the source changes, and its seed is rebuilt as the café's server would
  mutated=$(python3 "$root/bench/mutate_game.py" "$src" --block-kb "$block_kb" --round "$1")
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

scenario "first copy" fresh
scenario "no-op" nothing
scenario "update 1 %" mutate
echo "update: $mutated (seed rebuilt in ${seed_secs} s, not timed below)"

report() {  # scenario, goal ratio
  local name="$1" goal="$2" dir t r
  for dir in pull push; do
    t=$dir r=rs_$dir
    awk -v n="$name" -v d="$dir" -v w="${wall[$name,$t]}" -v c="${cpu[$name,$t]}" -v m="${moved[$name,$t]}" \
      -v rw="${wall[$name,$r]}" -v rc="${cpu[$name,$r]}" -v rm="${moved[$name,$r]}" -v g="$goal" \
      'BEGIN { printf "%-11s %-4s tovrek %7.3f s cpu %7.3f s %12.0f B | rsync %7.3f s cpu %7.3f s %12.0f B | ratio %5.2f (goal <= %s)\n",
               n, d, w, c, m, rw, rc, rm, (rw > 0 ? w / rw : 0), g }'
  done
}
echo "game bytes: $game_bytes; times include sync"
report "first copy" 0.5
report "update 1 %" 0.2
report "no-op" 1.0

ok=1
diff -rq --exclude='.tovrek*' "$src" "$work/pull-root/game" >/dev/null || { echo "check: pulled copy DIFFERS" >&2; ok=0; }
diff -rq --exclude='.tovrek*' "$src" "$work/push/game" >/dev/null || { echo "check: pushed copy DIFFERS" >&2; ok=0; }
[ $ok = 1 ] && echo "check: pulled and pushed copies equal the source"
