#!/usr/bin/env bash
# Static analysis: clang-tidy (checks in .clang-tidy) and cppcheck over the POSIX code, the
# virtual device, the fuzz targets and the tests. Needs the compile commands of build/ and
# build-sanitize/ (scripts/test.sh makes both).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
status=0
# One clang-tidy a file, as many at once as there are cores.
tidy() {
  local build=$1
  shift
  printf '%s\0' "$@" | xargs -0 -n1 -P"$jobs" clang-tidy -p "$build" --quiet 2>/dev/null
}
tidy build player/*.cpp link/link.cpp link/link_posix.cpp link/port_loss.cpp link/port_path.cpp \
  platform/platform_posix.cpp device/*.cpp tests/*.cpp || status=1
tidy build-sanitize fuzz/*.cpp || status=1
cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet \
  --std=c++17 --library=googletest --library=posix -I . \
  player link/link.cpp link/link_posix.cpp link/port_loss.cpp link/port_path.cpp platform/platform_posix.cpp device fuzz tests || status=1
cppcheck --enable=warning,performance,portability --error-exitcode=1 --quiet --std=c++17 \
  --library=windows -I . link/link_win32.cpp platform/platform_win32.cpp || status=1
if [ $status -ne 0 ]; then
  echo "static analysis: findings above" >&2
else
  echo "static analysis: clang-tidy and cppcheck clean"
fi
exit $status
