#!/usr/bin/env bash
# Builds complay from scratch and runs the whole test suite:
#   - the Linux program and the virtual device, with the unit, end-to-end and fault tests, and
#     the programs on the kernel's own serial drivers in an emulated machine;
#   - the 32- and 64-bit Windows programs, cross-built: the 64-bit one through the same
#     end-to-end and fault tests under Wine, the 32-bit one under 32-bit Wine in an emulated
#     machine;
#   - everything again with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz targets
#     for COMPLAY_FUZZ_SECONDS (60) each;
#   - clang-tidy and cppcheck.
# The builds come first; then the native tests, the sanitized build with its tests and the static
# analysis run side by side, each stage's lines marked with its name. It ends with each stage's
# wall time and one line that counts the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

bash scripts/packages.sh
rm -rf build build-win32 build-win64 build-sanitize

stages=()
declare -A pids

# Runs a stage in the background: its lines go out as they come, each marked with the stage's
# name, and a copy is kept for the counts at the end.
start_stage() {
  local name=$1
  shift
  stages+=("$name")
  (
    started=$SECONDS
    set +e
    "$@" 2>&1 | tee "$logs/$name.log" | sed -u "s/^/$name| /"
    status=${PIPESTATUS[0]}
    echo "$status $((SECONDS - started))" >"$logs/$name.end"
    exit "$status"
  ) &
  pids[$name]=$!
}

# Waits for a stage; gives its status.
wait_stage() {
  wait "${pids[$1]}"
}

builds() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCOMPLAY_WINE_EXE="$PWD/build-win64/complay.exe" \
    -DCOMPLAY_WIN32_EXE="$PWD/build-win32/complay.exe"
  cmake --build build -j"$jobs"
  for arch in i686:win32 x86_64:win64; do
    cmake -S . -B "build-${arch#*:}" -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-${arch%:*}.cmake" \
      -DCMAKE_BUILD_TYPE=Release
    cmake --build "build-${arch#*:}" -j"$jobs"
  done
  # Configured here, built beside the tests: the static analysis reads its compile commands.
  CC=clang CXX=clang++ cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCOMPLAY_SANITIZE=ON -DCOMPLAY_FUZZ=ON \
    -DCOMPLAY_FUZZ_SECONDS="${COMPLAY_FUZZ_SECONDS:-60}"
}

# The emulated machines and the end-to-end suites mostly wait (on the line's speed, on pauses, on
# a guest that boots): they run beside one another.
native_tests() {
  ctest --test-dir build --output-on-failure -j4
}

sanitized() {
  cmake --build build-sanitize -j"$jobs"
  # A sanitizer's report must not pass for one of complay's own statuses.
  ASAN_OPTIONS=exitcode=99 UBSAN_OPTIONS=halt_on_error=1:exitcode=99:print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j3
}

# The emulated machines' kernel and Debian root are made beside the builds when the cache lacks
# them (minutes, mostly downloading); the guest suites wait for them.
start_stage guest python3 tests/guest/win32.py --prepare
# The Windows programs are built first: the native tests run them.
start_stage build builds
wait_stage build || {
  wait_stage guest || true
  echo "the build failed: no tests run" >&2
  exit 1
}
start_stage native native_tests
start_stage sanitized sanitized
start_stage analysis bash scripts/analyze.sh

failed=()
for name in guest native sanitized analysis; do
  wait_stage "$name" || failed+=("$name")
done

echo
echo "stage       status  wall time"
passed=0
failures=0
for name in "${stages[@]}"; do
  read -r status seconds <"$logs/$name.end"
  printf '%-10s  %6s  %d min %02d s\n' "$name" "$status" $((seconds / 60)) $((seconds % 60))
  if counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$logs/$name.log"); then
    read -r failed_here _ _ _ _ total <<<"$counts"
    passed=$((passed + total - failed_here))
    failures=$((failures + failed_here))
  fi
done
printf '%-10s          %d min %02d s\n' "in all" $((SECONDS / 60)) $((SECONDS % 60))
echo
echo "tests: $passed passed, $failures failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed stages: ${failed[*]}" >&2
  exit 1
fi
