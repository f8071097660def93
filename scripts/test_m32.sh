#!/usr/bin/env bash
# The suites in a 32-bit build (g++ -m32), the driver's own pointer size: installs the 32-bit
# compiler support and GoogleTest's sources when missing, builds into build-m32, runs every
# suite there and checks the 32-bit driver objects for vector and x87 instructions.
# Usage: scripts/test_m32.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-m32}
scripts/setup.sh g++-multilib googletest
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELLANE_M32=ON >/dev/null
cmake --build "$build" -j2
file "$build/platform_core_test" | grep -q "ELF 32-bit" || { echo "test_m32: $build is not a 32-bit build" >&2; exit 1; }
ctest --test-dir "$build" -j2 --output-on-failure
# Without SSE the 32-bit compiler falls back on the x87 for floating point, which the 64-bit
# build cannot show: the same register check, on these objects.
scripts/check_no_vector.sh "$build"
