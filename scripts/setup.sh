#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libevent-dev libmxml-dev libtinyxml2-dev libssl-dev openssl libinih-dev libcli11-dev
  # JSON for the tracker's /status.json and `tovrek status` reading it.
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps
  # cpack's .deb works out the library dependencies with dpkg-shlibdeps, which needs `file`.
  file
  # The README's examples (run by a test) fetch a seed and a status page as a reader would.
  curl
  # Peer tools of the tracker's integration tests: a real BitTorrent client announcing to
  # it, and a headless browser rendering its pages.
  python3 python3-libtorrent chromium
)
if [ "${1:-}" = "--bench" ]; then
  # Peer tools the benchmarks compare against.
  packages+=(mktorrent iperf3 rsync coreutils)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
