#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=$(nproc)
export LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)

# libFuzzer targets, each run once over its seed corpus under libFuzzer's
# memory limits (tests/fuzz/CMakeLists.txt).
if ls tests/fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVAR_FUZZ=ON -DBUILD_TESTING=ON
  targets=$(cd tests/fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
  cmake --build build-fuzz -j "$JOBS" --target $targets
  (cd build-fuzz && ctest --output-on-failure -R '^fuzz\.' -j "$JOBS")
fi

# Benchmarks, each once at a small size.
if ls bench/*.cpp >/dev/null 2>&1; then
  bash bench/smoke.sh build
fi
