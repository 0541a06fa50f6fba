#!/bin/sh
# Builds the Debian package from a configured build folder, checks what it installs and has
# lintian check it against Debian's policy (no errors, no warnings).
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/complay_*_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/complay ./usr/bin/complay-device ./usr/share/man/man1/complay.1.gz \
  ./usr/share/man/man1/complay-device.1.gz ./usr/share/doc/complay/copyright \
  ./usr/share/doc/complay/changelog.gz ./usr/share/doc/complay/examples/demo.txt \
  ./usr/share/doc/complay/examples/demo-replies.txt; do
  echo "$contents" | grep -q " $path\$" || { echo "$deb lacks $path"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libstdc++ || { echo "$deb declares no dependencies"; exit 1; }
findings=$(lintian --fail-on error,warning "$deb" 2>&1) || {
  echo "$findings"
  echo "lintian: findings above"
  exit 1
}
echo "$(basename "$deb"): programs, manual pages and documents in place; lintian clean"
