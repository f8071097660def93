#!/usr/bin/env bash
# The main job for now: builds only the benchmarks (Release), runs every program and prints one
# table of figures, the peers measured beside them, the ratios and the goals.
# Arguments go to every program (e.g. --benchmark_filter=Convert, --benchmark_min_time=0.1).
# The raw JSON of the last run stays in build-release/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -DTRELLANE_BENCH=ON >/dev/null
log=build-release/bench-build.log
mkdir -p build-release
if ! cmake --build build-release -j2 --target benchmarks >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
results=build-release/bench-results
rm -rf "$results"
mkdir -p "$results"
for b in build-release/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "running $(basename "$b")" >&2
    # JSON carries no colour codes, whatever stdout is; three repetitions give a median.
    "$b" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
        "$@" >"$results/$(basename "$b").json"
done
python3 scripts/bench_table.py "$results"/*.json
