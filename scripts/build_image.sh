#!/usr/bin/env bash
# Builds the kernel image trellane.sys and the Windows command line trellane.exe with the
# mingw-w64 i686 cross compiler (installing it when missing) into build-image, beside the
# installer's file trellane.inf, and runs the image checks, which also set the image's checksum.
# Usage: scripts/build_image.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-image}
scripts/setup.sh --only cmake ninja-build python3 g++-mingw-w64-i686 mingw-w64-i686-dev binutils-mingw-w64-i686 \
  libcli11-dev
cmake -S image -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2
# The command line's own project in a folder of the image build, its program beside the image.
cmake -S tools/windows -B "$build/tool" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$(cd "$build" && pwd)" >/dev/null
cmake --build "$build/tool" -j2
scripts/check_image.sh "$build"
