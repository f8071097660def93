#!/usr/bin/env bash
# The main job: installs whatever is missing, builds the command line and routes a generated
# sweep at 44,100 Hz 16-bit stereo through cable 1 into a 48,000 Hz recording, in real time.
# Extra arguments go to the route (e.g. --fast, --json).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target trellane
# A registry of its own, so that the demonstration starts from the installer's settings
# whatever the cables in ~/.config/trellane/registry have been set to.
mkdir -p build/demo
rm -f build/demo/registry
build/trellane route --registry build/demo/registry \
  --play 1:sweep:20-20000 -r 44100 -b 16 -c 2 \
  --record 1:build/demo/sweep-48k.wav -r 48000 -b 16 -c 2 \
  --seconds 5 "$@"
