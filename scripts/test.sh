#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=$(nproc)
# What each step costs, for keeping the whole run short.
step_start=$SECONDS
step_done() {
  echo "test.sh: $1 took $((SECONDS - step_start)) s"
  step_start=$SECONDS
}
export LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)
step_done "build and tests"

# libFuzzer targets, each run once over its seed corpus under libFuzzer's
# memory limits (tests/fuzz/CMakeLists.txt).
if ls tests/fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVAR_FUZZ=ON -DBUILD_TESTING=ON
  targets=$(cd tests/fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
  cmake --build build-fuzz -j "$JOBS" --target $targets
  (cd build-fuzz && ctest --output-on-failure -R '^fuzz\.' -j "$JOBS")
  step_done "fuzz targets"
fi

# The unit tests of the layers that parse outside input (config/, net/) and
# the loader's own unit tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer; the first finding ends its test. The loader's
# tests that run the built loader as a whole process (the end-to-end ones,
# the power cut, the loader process) stay out: they test the process, not
# its code, and take most of the loader's time. On 8 cores the step takes
# about 5 minutes (316 s, build and run), of which config/ and net/ alone
# took about 3; all tests would take about 8 and the whole run past 15
# minutes. The whole run took 839 s there.
SAN="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$SAN" -DCMAKE_EXE_LINKER_FLAGS="$SAN" -DCMAKE_SHARED_LINKER_FLAGS="$SAN"
san_targets=""
for d in tests/peers/*/; do
  if ls "$d"*.cpp >/dev/null 2>&1; then san_targets+=" $(basename "$d")"; fi
done
for f in tests/config/test_*.cpp tests/config/io/test_*.cpp tests/net/test_*.cpp \
  tests/net/http/test_*.cpp tests/loader/test_*.cpp; do
  case "$(basename "$f" .cpp)" in
  *e2e* | test_update_power_cut | test_loader_process) continue ;; # whole process
  esac
  d=$(dirname "${f#tests/}")
  san_targets+=" ${d//\//_}_$(basename "$f" .cpp)"
done
# shellcheck disable=SC2086
cmake --build build-asan -j "$JOBS" --target $san_targets
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1
# Tests of executables not built here carry no label and stay out.
(cd build-asan && ctest --output-on-failure -j "$JOBS" --timeout 600 \
  -L '^(config|config_io|net|net_http|loader)$')
step_done "AddressSanitizer and UndefinedBehaviorSanitizer"

# The unpack's writeback thread (loader/tree_writeback.cpp) under
# ThreadSanitizer, through the tests that drive it (the staged unpack and
# the pipeline's own tests): about one minute on 8 cores (58 s), most of it
# the build of the layers below. The first race ends its test.
TSAN="-fsanitize=thread -fno-omit-frame-pointer"
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$TSAN" -DCMAKE_EXE_LINKER_FLAGS="$TSAN" -DCMAKE_SHARED_LINKER_FLAGS="$TSAN"
cmake --build build-tsan -j "$JOBS" --target loader_test_staged_unpack loader_test_unpack_pipeline
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
  ctest --output-on-failure -j "$JOBS" --timeout 600 -L '^loader$')
step_done "ThreadSanitizer"

# Benchmarks, each once at a small size.
if ls bench/*.cpp >/dev/null 2>&1; then
  bash bench/smoke.sh build
  step_done "benchmark smoke"
fi
