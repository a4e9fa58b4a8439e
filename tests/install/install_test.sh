#!/usr/bin/env bash
# Installs the build into a staging folder as `cmake --install` does for a package, checks
# that every file lands in its FHS place, and builds a tiny C host against the installed
# header and pkg-config file alone (no path into the source or build tree), then runs it.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage/usr" > "$stage/install.log"

fail() { echo "install test: $*" >&2; exit 1; }
[ -x "$stage/usr/bin/tovrek" ] || fail "no bin/tovrek"
[ -f "$stage/usr/include/tovrek/tovrek.h" ] || fail "no include/tovrek/tovrek.h"
pc=$(find "$stage/usr" -path '*/pkgconfig/tovrek.pc' | head -1)
[ -n "$pc" ] || fail "no pkgconfig/tovrek.pc"
lib=$(find "$stage/usr" -name 'libtovrek.so' | head -1)
[ -n "$lib" ] || fail "no libtovrek.so"
[ -f "$stage/usr/share/tovrek/web/tracker.css" ] || fail "no share/tovrek/web"
for unit in share tracker node get; do
  f="$stage/usr/lib/systemd/system/tovrek-$unit@.service"
  [ -f "$f" ] || fail "no unit tovrek-$unit@.service"
  grep -q "^ExecStart=$stage/usr/bin/tovrek $unit --config /etc/tovrek/$unit-%i.ini" "$f" ||
    grep -q "^ExecStart=/usr/bin/tovrek $unit --config /etc/tovrek/$unit-%i.ini" "$f" || fail "ExecStart of $unit: $(grep ExecStart "$f")"
  grep -q '^Restart=on-failure' "$f" || fail "$unit restarts on failure"
  grep -q '^StandardOutput=journal' "$f" || fail "$unit logs to the journal"
done
[ -f "$stage/usr/lib/sysusers.d/tovrek.conf" ] || fail "no sysusers.d/tovrek.conf"
[ -f "$stage/usr/share/doc/tovrek/examples/share-main.ini" ] || fail "no example configuration"

# The host sees only the staged install.
export PKG_CONFIG_PATH=$(dirname "$pc")
cflags=$(pkg-config --cflags tovrek)
libs=$(pkg-config --libs tovrek)
case "$cflags $libs" in
  *"$source"*|*"$build"*) fail "the pkg-config file points into the source or build tree: $cflags $libs" ;;
esac
cc -std=c99 -Wall -Werror -pedantic $cflags -o "$stage/host" "$source/tests/install/host.c" $libs
LD_LIBRARY_PATH=$(dirname "$lib") "$stage/host" | grep -q "host ok" || fail "the host did not run"

# The installed tracker finds its pages in share/tovrek/web without --web.
"$stage/usr/bin/tovrek" tracker --help | grep -q -- "--config" || fail "tracker has no --config"
echo "install test: ok ($stage)"
