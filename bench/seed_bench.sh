#!/usr/bin/env bash
# Times `tovrek seed` and `tovrek check --full` on the reproducible game tree against
# sha1sum over the same files and mktorrent with 1 MiB pieces, all with a warm page cache,
# and sets our hashing rate against the single-core `openssl speed -evp sha1` rate.
#
#   bench/seed_bench.sh [--scale S] [--bin PATH] [--dir WORKDIR] [--repeat N]
#
# Environment: SCALE (default 1.0 = 2 GiB), TOVREK_BIN, BENCH_DIR, REPEAT (default 1; the
# best of N runs counts). Needs the game's size free in WORKDIR plus memory to cache it.
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"
bench_setup seed-bench seed mktorrent "$@"
game="$work/game"

# Seconds taken by a command, output discarded.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

best() {  # best of $repeat runs of a command
  local b="" t i
  for ((i = 0; i < repeat; i++)); do
    t=$(timed "$@") || return 1
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b="$t"; fi
  done
  echo "$b"
}

line() {  # name, ours, theirs, peer tool name
  awk -v n="$1" -v a="$2" -v b="$3" -v p="$4" \
    'BEGIN { printf "%-22s tovrek %8.3f s   %-10s %8.3f s   ratio %.2f\n", n, a, p, b, (b > 0 ? a / b : 0) }'
}

if [ ! -d "$game" ]; then
  echo "building the game (scale $scale) in $game" >&2
  python3 "$root/bench/make_game.py" "$game" --scale "$scale" >/dev/null
fi
bytes=$(find "$game" -type f ! -name '.tovrek*' -printf '%s\n' | awk '{ s += $1 } END { print s }')
# Warm the page cache for every tool alike.
find "$game" -type f -print0 | xargs -0 cat >/dev/null

seed_cmd() { rm -f "$game/.tovrek_seed_info"; "$bin" seed "$game" --block-size 1024; }
sha1_cmd() { cd "$game" && find . -type f ! -name '.tovrek*' -print0 | xargs -0 sha1sum; }
torrent_cmd() { rm -f "$work/game.torrent"; mktorrent -l 20 -a http://127.0.0.1/announce -o "$work/game.torrent" "$game"; }

t_seed=$(best seed_cmd) || exit 1
t_check=$(best "$bin" check "$game" --full) || exit 1
t_sha1=$(best sha1_cmd) || exit 1
t_torrent=$(best torrent_cmd) || exit 1

echo "game: $(awk -v b="$bytes" 'BEGIN { printf "%.1f MiB", b / 1048576 }'), $(nproc) cores, warm page cache"
line "seed vs sha1sum" "$t_seed" "$t_sha1" "sha1sum"
line "seed vs mktorrent" "$t_seed" "$t_torrent" "mktorrent"
line "check --full vs sha1sum" "$t_check" "$t_sha1" "sha1sum"
line "check --full vs mktorrent" "$t_check" "$t_torrent" "mktorrent"

# openssl prints k bytes per second for the 1 MiB buffer size.
ossl=$(openssl speed -evp sha1 -bytes 1048576 -seconds 3 2>/dev/null | awk '/^sha1/ { sub(/k$/, "", $2); print $2 * 1000 }')
awk -v b="$bytes" -v ts="$t_seed" -v tc="$t_check" -v o="$ossl" 'BEGIN {
  s = b / ts; c = b / tc;
  printf "%-22s tovrek %8.1f MB/s  openssl 1-core %8.1f MB/s  ratio %.2f\n", "seed hash rate", s / 1e6, o / 1e6, s / o;
  printf "%-22s tovrek %8.1f MB/s  openssl 1-core %8.1f MB/s  ratio %.2f\n", "check --full rate", c / 1e6, o / 1e6, c / o;
}'
