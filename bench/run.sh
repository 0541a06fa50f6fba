#!/usr/bin/env bash
# Builds complay (Release) and runs the side-by-side benchmark; pass --quick for a short run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/packages.sh python3 python3-serial
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target complay complay-device >/dev/null
/usr/bin/python3 bench/bench.py "$@"
