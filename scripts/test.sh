#!/usr/bin/env bash
# Builds complay from scratch and runs the whole test suite:
#   - the Linux program and the virtual device, with the unit, end-to-end and fault tests;
#   - the 32- and 64-bit Windows programs, cross-built, the 64-bit one through the same
#     end-to-end and fault tests under Wine;
#   - everything again with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets
#     for COMPLAY_FUZZ_SECONDS (60) each;
#   - clang-tidy and cppcheck.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/packages.sh
rm -rf build build-win32 build-win64 build-sanitize

for arch in i686:win32 x86_64:win64; do
  cmake -S . -B "build-${arch#*:}" -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-${arch%:*}.cmake" -DCMAKE_BUILD_TYPE=Release
  cmake --build "build-${arch#*:}" -j"$jobs"
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCOMPLAY_WINE_EXE="$PWD/build-win64/complay.exe" -DCOMPLAY_WIN32_EXE="$PWD/build-win32/complay.exe"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure

CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCOMPLAY_SANITIZE=ON -DCOMPLAY_FUZZ=ON \
  -DCOMPLAY_FUZZ_SECONDS="${COMPLAY_FUZZ_SECONDS:-60}"
cmake --build build-sanitize -j"$jobs"
# A sanitizer's report must not pass for one of complay's own statuses.
ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=halt_on_error=1:exitcode=99:print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure

bash scripts/analyze.sh
