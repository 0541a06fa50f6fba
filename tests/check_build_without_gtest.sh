#!/bin/sh
# Configures and builds the programs from the source folder with GoogleTest hidden, as on a
# machine that has only a C++ compiler and CMake: configuring must say that the tests are off,
# and complay and complay-device must build and run.
set -eu
source=$1
build=$2
rm -rf "$build"
configured=$(cmake -S "$source" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) || {
  echo "$configured"
  echo "configuring without GoogleTest failed"
  exit 1
}
echo "$configured" | grep -q "GoogleTest not found: the tests are off" || {
  echo "$configured"
  echo "configuring did not say that the tests are off"
  exit 1
}
cmake --build "$build" -j2 --target complay complay-device >/dev/null
"$build/complay-device" --help >/dev/null
"$build/complay" --version
rm -rf "$build"
