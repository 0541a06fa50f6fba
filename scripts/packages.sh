#!/usr/bin/env bash
# Installs the Debian packages that building and testing complay need, when they are missing.
set -euo pipefail

packages=(cmake g++ make libgtest-dev man-db dpkg-dev g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64
  clang libclang-rt-14-dev clang-tidy cppcheck lintian qemu-system-x86 busybox-static cpio python3
  debootstrap e2fsprogs "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "complay needs these packages: ${missing[*]} (run as root, or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Another package manager run may hold dpkg's lock (and leave a package half-configured for a
# moment): wait for it rather than fail.
lock_wait=(-o DPkg::Lock::Timeout=600)
apt-get "${lock_wait[@]}" update -qq
apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
