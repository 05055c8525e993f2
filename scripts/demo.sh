#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the loader and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
cmake --build build -j "$(nproc)"
if [[ -x tools/demo.sh ]]; then
  exec bash tools/demo.sh build
fi
exec ./build/tolvarloader
