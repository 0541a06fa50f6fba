#!/usr/bin/env bash
# Builds complay from scratch, for Linux and (cross-built) for 32- and 64-bit Windows, and runs the
# whole test suite: the Linux program natively, the 64-bit Windows one under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/packages.sh
rm -rf build build-win32 build-win64
for arch in i686:win32 x86_64:win64; do
  cmake -S . -B "build-${arch#*:}" -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-${arch%:*}.cmake" -DCMAKE_BUILD_TYPE=Release
  cmake --build "build-${arch#*:}" -j"$(nproc)"
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release \
  -DCOMPLAY_WINE_EXE="$PWD/build-win64/complay.exe" -DCOMPLAY_WIN32_EXE="$PWD/build-win32/complay.exe"
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
