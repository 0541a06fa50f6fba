#!/bin/sh
# Builds the Debian package from a configured build folder and checks what it installs.
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/complay_*_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/complay ./usr/bin/complay-device ./usr/share/man/man1/complay.1 \
  ./usr/share/man/man1/complay-device.1; do
  echo "$contents" | grep -q " $path\$" || { echo "$deb lacks $path"; exit 1; }
done
# complay is linked statically; the virtual device needs the C and C++ runtimes.
dpkg-deb -f "$deb" Depends | grep -q libstdc++ || { echo "$deb declares no dependencies"; exit 1; }
echo "$(basename "$deb"): programs and manual pages in place"
