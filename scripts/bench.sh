#!/usr/bin/env bash
# Builds the benchmarks in a Release build and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -DTRELLANE_BENCH=ON >/dev/null
cmake --build build-release -j2
for b in build-release/bench/*_bench; do
  [ -x "$b" ] && "$b" "$@"
done
