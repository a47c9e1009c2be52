#!/usr/bin/env bash
# Installs the Debian packages (and npm packages) that one make target needs,
# in tiers:
#   build  compiler and libraries: make build, make run
#   demo   the dev manager, the fleet and the real engine's build: make demo, make fleet
#   deb    the Debian package's tools: make deb
#   test   the unit, end-to-end, browser, tray, metrics and package tests: make test, make soak
#   fuzz   afl++ and what the test build's configuration needs: make fuzz
#   bench  Google Benchmark and the reference tools: make bench
#   scripts/install-deps.sh TIER...   (no tier: every tier)
# A tier brings the tiers it builds on (see "needs" below). Idempotent: it
# checks what is there and installs only what is missing, after one
# apt-get update.
set -euo pipefail

tier_build=(
  g++ cmake ninja-build ccache make pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libssl-dev openssl libargon2-dev libarchive-dev libsdbus-c++-dev libseccomp-dev
  prometheus-cpp-dev
  nodejs
)
tier_demo=(
  python3 python3-aiohttp python3-nacl python3-websockets
  nodejs patchelf python3-numpy
  gnuplot-nox
)
tier_deb=(dpkg-dev file fakeroot help2man)
tier_test=(
  nodejs
  libgtest-dev libgmock-dev
  python3-pytest python3-pytest-xdist python3-cryptography
  dbus-daemon python3-dbus python3-gi
  prometheus libarchive-tools zip
  chromium
  lintian desktop-file-utils man-db
  clang-14 libc++-14-dev libc++abi-14-dev
)
tier_fuzz=(libgtest-dev libgmock-dev afl++ python3)
tier_bench=(libbenchmark-dev wrk curl)

# The tiers each tier builds on.
needs_build=()
needs_demo=(build)
needs_deb=(build)
needs_test=(build demo deb)
needs_fuzz=(build)
needs_bench=(build demo)

# npm packages installed from a lock file (npm ci) by a tier, one folder of
# the tree each; a tier with such folders lists nodejs among its packages.
npm_build=(web)  # the dashboard's charting library, embedded with the pages at build time
npm_demo=()
npm_deb=()
npm_test=(tests/browser)  # the browser tests' playwright-core, which downloads no browser
npm_fuzz=()
npm_bench=()

all_tiers=(build demo deb test fuzz bench)
wanted=("$@")
[ ${#wanted[@]} -gt 0 ] || wanted=("${all_tiers[@]}")

tiers=()
add_tier() {
  local t="$1" n
  [[ " ${all_tiers[*]} " == *" $t "* ]] || { echo "install-deps.sh: no tier '$t' (${all_tiers[*]})" >&2; exit 2; }
  [[ " ${tiers[*]-} " == *" $t "* ]] && return
  local -n below="needs_$t"
  for n in "${below[@]}"; do add_tier "$n"; done
  tiers+=("$t")
}
for t in "${wanted[@]}"; do add_tier "$t"; done

packages=()
npm_dirs=()
collect() {
  local -n pkgs="tier_$1" dirs="npm_$1"
  packages+=("${pkgs[@]}")
  npm_dirs+=("${dirs[@]}")
}
for t in "${tiers[@]}"; do collect "$t"; done
# Some nodejs builds bring their own npm; Debian's npm only where none is there.
if [[ " ${packages[*]} " == *" nodejs "* ]] && ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

# One query for all of them (every make target runs this script first).
installed=" $(dpkg-query -W -f='${Package}=${db:Status-Status} ' "${packages[@]}" 2>/dev/null || true) "
missing=()
for p in "${packages[@]}"; do
  if [[ "$installed" != *" $p=installed "* && " ${missing[*]-} " != *" $p "* ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
for d in "${npm_dirs[@]}"; do
  if [ -f "$root/$d/package-lock.json" ] && [ ! -d "$root/$d/node_modules" ]; then
    npm ci --prefix "$root/$d" --no-audit --no-fund
  fi
done
