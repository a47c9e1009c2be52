#!/usr/bin/env bash
# The Debian package of a build tree, end to end on this machine: CPack makes
# it, apt-get installs it, the program, its man page and its desktop entry
# work, lintian finds no error, and removing it leaves no file behind.
#   tests/package/test_deb.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo -n"
fail() { echo "FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

if dpkg-query -W -f='${Status}' morvalin-client 2>/dev/null | grep -q "install ok installed"; then
  fail "morvalin-client is already installed on this machine; the test would remove it"
fi

# gzip instead of xz: the same package, made in a fraction of the time.
rm -f "$build"/packaging/morvalin-client_*.deb
(cd "$build" && cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >/dev/null)
deb="$(ls "$build"/packaging/morvalin-client_*.deb)"
echo "package: $deb"

work="$(mktemp -d)"
cleanup() {
  $SUDO apt-get purge -y -qq morvalin-client >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# No maintainer scripts: installing changes nothing in users' homes.
dpkg-deb -e "$deb" "$work/control"
scripts="$(ls "$work/control" | grep -v -x -e control -e md5sums || true)"
[ -z "$scripts" ] || fail "maintainer scripts in the package: $scripts"
# Dependencies come from the binary's libraries.
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libssl3 libcurl4 libarchive13; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

(cd "$(dirname "$deb")" && $SUDO apt-get install -y -qq "./$(basename "$deb")" >/dev/null)
files="$(dpkg -L morvalin-client | while read -r f; do [ -d "$f" ] || echo "$f"; done)"

mkdir "$work/home"
out="$(HOME="$work/home" morvalin-client version)"
[[ "$out" =~ ^morvalin-client\ v[0-9.]+\ \(commit:\ .+\)$ ]] || fail "version printed: $out"
[ -z "$(ls -A "$work/home")" ] || fail "the program wrote into HOME: $(ls -A "$work/home")"
[ "$(man -w morvalin-client)" = /usr/share/man/man1/morvalin-client.1.gz ] || fail "man -w: $(man -w morvalin-client)"
zcat /usr/share/man/man1/morvalin-client.1.gz | grep -q -- "manager\\\\-url" || fail "man page lacks the options"
desktop-file-validate /usr/share/applications/morvalin-client.desktop
grep -q '^Exec=morvalin-client$' /usr/share/applications/morvalin-client.desktop || fail "desktop entry Exec"
[ -f /usr/share/doc/morvalin-client/README.md ] || fail "README not installed"
lintian --fail-on error --allow-root "$deb"

$SUDO apt-get purge -y -qq morvalin-client >/dev/null
! dpkg-query -W -f='${Status}' morvalin-client 2>/dev/null | grep -q "installed" || fail "still installed"
left="$(for f in $files; do [ -e "$f" ] && echo "$f"; done || true)"
[ -z "$left" ] || fail "left behind after removal: $left"
echo "package installs, runs and removes cleanly ($(wc -w <<<"$files") files)"
