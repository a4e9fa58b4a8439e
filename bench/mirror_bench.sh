#!/usr/bin/env bash
# Times `tovrek mirror` (mode 4) against cp -a and rsync -a on the reproducible game tree:
# a first copy into an empty folder, a no-op run on equal trees and a run after 1 % of the
# game's bytes changed. Warm page cache for every tool alike; `sync` runs between
# measurements so one tool's write-back does not land on the next one's clock.
#
#   bench/mirror_bench.sh [--scale S] [--bin PATH] [--dir WORKDIR] [--repeat N]
#
# Environment: SCALE (default 1.0 = 2 GiB), TOVREK_BIN, BENCH_DIR, REPEAT (default 1; the
# best of N runs counts). Needs about 4 times the game's size free in WORKDIR.
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"
bench_setup mirror-bench mirror rsync "$@"
src="$work/src"

# Seconds taken by a command, output discarded.
timed() {
  sync
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

smaller() {  # the smaller of two times; an empty second one loses
  if [ -z "$2" ] || awk -v t="$1" -v b="$2" 'BEGIN { exit !(t < b) }'; then echo "$1"; else echo "$2"; fi
}

# Best time of $repeat runs; `prepare` (a function name or :) runs before each.
best() {
  local prepare="$1"; shift
  local b="" t i
  for ((i = 0; i < repeat; i++)); do
    $prepare
    t=$(timed "$@")
    b=$(smaller "$t" "$b")
  done
  echo "$b"
}

line() {  # label, our time, peer name, peer time, goal text
  awk -v l="$1" -v a="$2" -v p="$3" -v b="$4" -v g="$5" \
    'BEGIN { printf "%-11s tovrek mirror %8.3f s | %-8s %8.3f s | ratio %5.2f  (goal %s)\n", l, a, p, b, (b > 0 ? a / b : 0), g }'
}

echo "building the game (scale $scale) in $work"
rm -rf "$src"
python3 "$root/bench/make_game.py" "$src" --scale "$scale"
# Read it once so every tool starts from the same warm cache.
find "$src" -type f -exec cat {} + >/dev/null

d_tov="$work/dst-tovrek" d_cp="$work/dst-cp" d_rs="$work/dst-rsync"
fresh_tov() { rm -rf "$d_tov"; sync; }
fresh_cp() { rm -rf "$d_cp"; sync; }
fresh_rs() { rm -rf "$d_rs"; sync; }

# The tools take turns within each round, so background write-back and discards of the
# copies just deleted fall on all of them alike.
t_cp="" t_rs="" t_tov=""
for ((i = 0; i < repeat; i++)); do
  fresh_cp; t_cp=$(smaller "$(timed cp -a "$src" "$d_cp")" "$t_cp")
  fresh_rs; t_rs=$(smaller "$(timed rsync -a "$src/" "$d_rs/")" "$t_rs")
  fresh_tov; t_tov=$(smaller "$(timed "$bin" mirror --mode 4 "$src" "$d_tov")" "$t_tov")
done
line "first copy" "$t_tov" "cp -a" "$t_cp" "<= 1.10"
line "first copy" "$t_tov" "rsync -a" "$t_rs" "< 1"

# Trees equal: both only compare.
t_rs=$(best : rsync -a "$src/" "$d_rs/")
t_tov=$(best : "$bin" mirror --mode 4 "$src" "$d_tov")
line "no-op" "$t_tov" "rsync -a" "$t_rs" "< 1"

# Change 1 % of the game's bytes: rewrite the head of files in path order until the changed
# files add up to 1 % of the total, and give them a new time. Each repeat changes them
# anew, then both tools bring their copy up to date. The new times differ in whole seconds
# from the last ones: rsync compares whole seconds and would skip the files otherwise.
change_one_percent() {  # repeat number
  python3 - "$src" "$1" <<'PY'
import os, sys, time
root, step = sys.argv[1], int(sys.argv[2])
files = []
for d, _, names in os.walk(root):
    for n in names:
        p = os.path.join(d, n)
        files.append((p, os.path.getsize(p)))
total = sum(s for _, s in files)
budget, changed = total // 100, 0
now = int(time.time()) + step + 1
for p, s in sorted(files):
    if s == 0 or changed + s > budget:
        continue
    with open(p, "r+b") as f:
        f.write(b"%d" % now)
    os.utime(p, (now, now))
    changed += s
print(f"changed {changed} of {total} bytes")
PY
}
t_rs="" t_tov=""
for ((i = 0; i < repeat; i++)); do
  change_one_percent "$i" >/dev/null
  t=$(timed rsync -a "$src/" "$d_rs/")
  t_rs=$(smaller "$t" "$t_rs")
  t=$(timed "$bin" mirror --mode 4 "$src" "$d_tov")
  t_tov=$(smaller "$t" "$t_tov")
done
line "1 % change" "$t_tov" "rsync -a" "$t_rs" "< 1"

if diff -rq "$src" "$d_tov" >/dev/null; then echo "check: tovrek copy equals the source"; else
  echo "check: tovrek copy DIFFERS from the source" >&2; exit 1
fi
