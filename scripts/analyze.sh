#!/usr/bin/env bash
# Static analysis: clang-tidy (checks in .clang-tidy) and cppcheck over the POSIX code, the
# virtual device, the fuzz targets and the tests. Needs the compile commands of build/ and
# build-sanitize/ (scripts/test.sh makes both).
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
for file in player/*.cpp link/link.cpp link/link_posix.cpp link/port_loss.cpp link/port_path.cpp platform/platform_posix.cpp device/*.cpp tests/*.cpp; do
  clang-tidy -p build --quiet "$file" 2>/dev/null || status=1
done
for file in fuzz/*.cpp; do
  clang-tidy -p build-sanitize --quiet "$file" 2>/dev/null || status=1
done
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
