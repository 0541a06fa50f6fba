#!/usr/bin/env bash
# Builds complay from scratch and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/packages.sh
rm -rf build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
