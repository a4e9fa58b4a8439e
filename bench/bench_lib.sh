# Shared by the game-tree benchmarks (sourced, not run). Sets: root, scale, bin, work, repeat.
#
#   bench_setup NAME SUBCOMMAND PEER_TOOL "$@"
#
# reads --scale/--bin/--dir/--repeat (or SCALE, TOVREK_BIN, BENCH_DIR, REPEAT), picks a built
# `tovrek` that has SUBCOMMAND, installs the peer tools when PEER_TOOL is missing and makes
# the scratch folder (removed on exit unless the caller named it).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

bench_setup() {
  local name="$1" sub="$2" peer="$3"
  shift 3
  scale="${SCALE:-1.0}"
  bin="${TOVREK_BIN:-}"
  work="${BENCH_DIR:-}"
  repeat="${REPEAT:-1}"
  while [ $# -gt 0 ]; do
    case "$1" in
      --scale) scale="$2"; shift 2 ;;
      --bin) bin="$2"; shift 2 ;;
      --dir) work="$2"; shift 2 ;;
      --repeat) repeat="$2"; shift 2 ;;
      *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
  done

  if [ -z "$bin" ]; then
    local b
    for b in "$root/build/tools/tovrek/tovrek" "$root"/build-*/tools/tovrek/tovrek; do
      # Only a build that has the command being measured will do.
      [ -x "$b" ] && "$b" --help 2>/dev/null | grep -q "^  $sub " && { bin="$b"; break; }
    done
  fi
  if [ -z "$bin" ] || [ ! -x "$bin" ]; then
    echo "tovrek not built: cmake --preset default && cmake --build --preset default --target tovrek_cli" >&2
    exit 1
  fi
  command -v "$peer" >/dev/null || "$root/scripts/setup.sh" --bench

  if [ -z "$work" ]; then
    work="$(mktemp -d "/var/tmp/$name.XXXXXX")"
    trap 'rm -rf "$work"' EXIT
  fi
  mkdir -p "$work"
}

# Helpers of the benchmarks that time nodes as processes.
# Waits until FILE contains TEXT (at most 30 s).
wait_for() {
  for _ in $(seq 300); do grep -qs "$2" "$1" && return 0; sleep 0.1; done
  echo "no \"$2\" in $1" >&2
  cat "$1" >&2
  return 1
}
# "user+system seconds" and "max RSS KiB" from a GNU time file (-f "%U %S %M" last line).
cpu_of() { tail -1 "$1" | awk '{ printf "%.2f", $1 + $2 }'; }
rss_of() { tail -1 "$1" | awk '{ print $3 }'; }
# Run in the background only: the exec makes $! the pid of GNU time itself (not of a
# subshell), so a caller finds the node under it.
timed() { exec /usr/bin/time -f "%U %S %M" -o "$1" "${@:2}"; }
now() { date +%s.%N; }
# "CPU seconds of all, largest RSS KiB" of the GNU time files DIR/time-FIRST and
# DIR/time-get1..N.
round_figures() {
  local d="$1" first="$2" n="$3" i r cpu rss=0
  cpu="$(cpu_of "$d/time-$first")"
  for ((i = 1; i <= n; i++)); do
    cpu="$(python3 -c "print('%.2f' % ($cpu + $(cpu_of "$d/time-get$i")))")"
    r="$(rss_of "$d/time-get$i")"; [ "$r" -gt "$rss" ] && rss="$r"
  done
  echo "$cpu $rss"
}

# Home folder of one of our nodes, with the swarm settings the caller's environment asks
# for (SCHEDULER=pipeline|tick, PIPE_MS, PIPE_WINDOW=rate|loss); none: the engine's own.
node_home() {
  mkdir -p "$1"
  printf '[Swarm]\n' >"$1/sync_config.ini"
  [ -n "${SCHEDULER:-}" ] && printf 'Scheduler=%s\n' "$SCHEDULER" >>"$1/sync_config.ini"
  [ -n "${PIPE_MS:-}" ] && printf 'PipeTargetMs=%s\n' "$PIPE_MS" >>"$1/sync_config.ini"
  [ -n "${PIPE_WINDOW:-}" ] && printf 'PipeWindow=%s\n' "$PIPE_WINDOW" >>"$1/sync_config.ini"
  return 0
}
