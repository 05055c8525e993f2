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

# The unit tests of the layers that parse outside input (config/, net/) once
# more under AddressSanitizer and UndefinedBehaviorSanitizer; the first
# finding ends its test. These take about 3 minutes on 8 cores (build and
# run); all tests would take about 8 and the whole run past 15 minutes.
SAN="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN"
san_targets=""
for d in tests/peers/*/; do
  if ls "$d"*.cpp >/dev/null 2>&1; then san_targets+=" $(basename "$d")"; fi
done
for f in tests/config/test_*.cpp tests/config/io/test_*.cpp tests/net/test_*.cpp \
  tests/net/http/test_*.cpp; do
  d=$(dirname "${f#tests/}")
  san_targets+=" ${d//\//_}_$(basename "$f" .cpp)"
done
# shellcheck disable=SC2086
cmake --build build-asan -j "$JOBS" --target $san_targets
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1
(cd build-asan && ctest --output-on-failure -j "$JOBS" --timeout 600 \
  -L '^(config|config_io|net|net_http)$')

# Benchmarks, each once at a small size.
if ls bench/*.cpp >/dev/null 2>&1; then
  bash bench/smoke.sh build
fi
