#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: it checks what is there and installs only what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libssl-dev openssl libargon2-dev libarchive-dev libsdbus-c++-dev libseccomp-dev
  prometheus-cpp-dev prometheus
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 python3-pytest python3-pytest-xdist python3-websockets python3-aiohttp python3-nacl python3-cryptography
  dbus-daemon python3-dbus python3-gi
  libarchive-tools zip patchelf python3-numpy
  afl++ gnuplot-nox wrk
  chromium nodejs
  dpkg-dev file fakeroot lintian desktop-file-utils help2man man-db
)
# Some nodejs builds bring their own npm; Debian's npm only where none is there.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

# One query for all of them (every make target runs this script first).
installed=" $(dpkg-query -W -f='${Package}=${db:Status-Status} ' "${packages[@]}" 2>/dev/null || true) "
missing=()
for p in "${packages[@]}"; do
  if [[ "$installed" != *" $p=installed "* ]]; then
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

# The browser tests' npm package (playwright-core, which downloads no browser).
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if [ -f "$browser_tests/package-lock.json" ] && [ ! -d "$browser_tests/node_modules" ]; then
  npm ci --prefix "$browser_tests" --no-audit --no-fund
fi

# The dashboard's charting library (web/package-lock.json), embedded with the
# pages at build time; nothing of it is fetched at run time.
dashboard_web="$(cd "$(dirname "$0")/.." && pwd)/web"
if [ -f "$dashboard_web/package-lock.json" ] && [ ! -d "$dashboard_web/node_modules/uplot" ]; then
  npm ci --prefix "$dashboard_web" --no-audit --no-fund
fi
