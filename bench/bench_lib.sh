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
