#!/usr/bin/env bash
# Runs every benchmark once at a small size (CI smoke step).
set -euo pipefail
BUILD=${1:-build}
for b in bench/*.cpp; do
  n=$(basename "$b" .cpp)
  [[ -x "$BUILD/bench/$n" ]] || continue
  echo "== $n (smoke)"
  "$BUILD/bench/$n" --smoke
done
