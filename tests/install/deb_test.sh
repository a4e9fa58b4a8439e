#!/usr/bin/env bash
# CPack builds the .deb from the install rules: the package installs under /usr, names its
# shared-library dependencies, runs its units from /usr/bin, and carries the account setup.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "deb test: $*" >&2; exit 1; }
command -v dpkg-deb >/dev/null || { echo "deb test: no dpkg-deb, skipped"; exit 0; }

(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log" 2>&1) || { cat "$out/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$out"/tovrek_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no tovrek_*.deb in $(ls "$out")"
dpkg-deb -I "$deb" > "$out/info"
grep -q '^ Package: tovrek' "$out/info" || fail "package name"
grep -q '^ Depends: .*libevent' "$out/info" || fail "no shared-library dependencies: $(grep Depends "$out/info")"
grep -q 'postinst' "$out/info" || fail "no postinst"
mkdir "$out/root"
dpkg-deb -x "$deb" "$out/root"
for f in usr/bin/tovrek usr/include/tovrek/tovrek.h usr/share/tovrek/web/tracker.css \
         usr/lib/systemd/system/tovrek-share@.service usr/lib/sysusers.d/tovrek.conf; do
  [ -e "$out/root/$f" ] || fail "no /$f"
done
ls "$out"/root/usr/lib*/libtovrek.so.* >/dev/null 2>&1 || ls "$out"/root/usr/lib/*/libtovrek.so.* >/dev/null 2>&1 ||
  fail "no libtovrek.so.N"
grep -q '^ExecStart=/usr/bin/tovrek share --config /etc/tovrek/share-%i.ini' \
  "$out/root/usr/lib/systemd/system/tovrek-share@.service" || fail "the unit does not run /usr/bin/tovrek"
echo "deb test: ok ($(basename "$deb"), $(stat -c %s "$deb") bytes)"
