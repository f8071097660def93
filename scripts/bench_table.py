#!/usr/bin/env python3
"""Turns the benchmark programs' JSON output into one table: each figure, the peer it is
measured against in the same run, the ratio, and the goal with whether it is met.

Usage: scripts/bench_table.py RESULT.json [RESULT.json ...]

Every ratio is a throughput ratio: the figure's work per second as a percentage of the peer's
on the same bytes (so 50 % means half as fast as the peer). With --benchmark_repetitions the
median of the repetitions is used. The goals live here, in ROWS, and nowhere else.
"""
import json
import sys
from datetime import datetime

JOBS = [
    ("a_44k1_s16x2_to_48k_s16x2", "44.1k s16 st -> 48k s16 st"),
    ("b_48k_s16x2_to_48k_s24x2", "48k s16 st -> 48k s24 st"),
    ("c_96k_s32x2_to_48k_s16x2", "96k s32 st -> 48k s16 st"),
    ("d_48k_s16x2_to_44k1_s16x1", "48k s16 st -> 44.1k s16 mono"),
    ("e_48k_s16x2_identical_gains", "48k s16 st, same format, gains"),
]

# Converter goals against the memory ceiling (the SSE2 copy loop of the same output bytes),
# for the path the cable pass takes when the floating-point save succeeds.
CONVERTER_GOALS = {
    ("b_48k_s16x2_to_48k_s24x2", "vector"): 60.0,
    ("c_96k_s32x2_to_48k_s16x2", "vector"): 40.0,
}

# Cable passes: (label, pass benchmark, memcpy benchmark of the same stream bytes, goal %).
CABLE_PASSES = [
    ("1 cable: 1 render, 8 capture", "BM_OneCablePass/1", "BM_MemcpyOfStreamBytes/1/8/1", None),
    ("1 cable: 8 render, 8 capture", "BM_OneCablePass/8", "BM_MemcpyOfStreamBytes/8/8/1", None),
    ("1 cable: 32 render, 8 capture", "BM_OneCablePass/32", "BM_MemcpyOfStreamBytes/32/8/1", None),
    ("256 cables: 2 render, 2 capture", "BM_256CablePasses", "BM_MemcpyOfStreamBytes/2/2/256", None),
]

TIME_UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    """name -> the run's record (the median aggregate when there is one)."""
    runs, medians, context = {}, set(), {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    runs[name] = b
                    medians.add(name)
            elif name not in medians and "error_occurred" not in b:
                runs[name] = b
    return runs, context


def frames_per_s(runs, name):
    b = runs.get(name)
    return b.get("out_frames_per_s") if b else None


def cpu_ns(runs, name):
    b = runs.get(name)
    return b["cpu_time"] * TIME_UNIT_NS[b.get("time_unit", "ns")] if b else None


def percent(a, b):
    return 100.0 * a / b if a and b else None


def goal_cells(ratio, goal):
    if goal is None:
        return "none set", ""
    if ratio is None:
        return ">= %.0f %%" % goal, "n/a"
    return ">= %.0f %%" % goal, "yes" if ratio >= goal else "NO"


def fmt_rate(v):
    return "%.1f Mframes/s" % (v / 1e6) if v else "n/a"


def fmt_time(ns):
    if ns is None:
        return "n/a"
    return "%.1f us" % (ns / 1e3) if ns < 1e6 else "%.2f ms" % (ns / 1e6)


def fmt_ratio(r):
    return "%.1f %%" % r if r is not None else "n/a"


def rows(runs):
    out = []
    out.append(("Converter, output frames/s in 20 ms passes",))
    for job, label in JOBS:
        ceiling = frames_per_s(runs, "Sse2Copy/" + job)
        for path in ("vector", "scalar"):
            value = frames_per_s(runs, "Convert/%s/%s" % (job, path))
            ratio = percent(value, ceiling)
            goal, met = goal_cells(ratio, CONVERTER_GOALS.get((job, path)))
            out.append(("%s, %s" % (label, path), fmt_rate(value), "SSE2 copy loop", fmt_rate(ceiling),
                        fmt_ratio(ratio), goal, met))
        memcpy = frames_per_s(runs, "Memcpy/" + job)
        out.append(("%s, glibc memcpy" % label, fmt_rate(memcpy), "SSE2 copy loop", fmt_rate(ceiling),
                    fmt_ratio(percent(memcpy, ceiling)), "reference", ""))
    library = frames_per_s(runs, "Libsamplerate/linear/" + JOBS[0][0])
    for path in ("vector", "scalar"):
        value = frames_per_s(runs, "Convert/%s/%s" % (JOBS[0][0], path))
        goal, met = goal_cells(None, None)
        out.append(("%s, %s" % (JOBS[0][1], path), fmt_rate(value), "resampler library, linear", fmt_rate(library),
                    fmt_ratio(percent(value, library)), goal, met))
    out.append(("Cable pass, one 7 ms tick (CPU time; share of one core per second of audio)",))
    for label, name, peer, goal in CABLE_PASSES:
        t, p = cpu_ns(runs, name), cpu_ns(runs, peer)
        core = runs.get(name, {}).get("core_per_audio_s")
        value = fmt_time(t) + (" (%.2f %% core)" % (100.0 * core) if core is not None else "")
        ratio = percent(p, t)  # same bytes: the time ratio inverted is the throughput ratio
        g, met = goal_cells(ratio, goal)
        out.append((label, value, "memcpy, same stream bytes", fmt_time(p), fmt_ratio(ratio), g, met))
    return out


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs, context = load(paths)
    header = ("Figure", "Value", "Peer (same run)", "Peer value", "Ratio", "Goal", "Met")
    table = rows(runs)
    widths = [len(h) for h in header]
    for r in table:
        if len(r) > 1:
            widths = [max(w, len(c)) for w, c in zip(widths, r)]
    line = lambda cells: "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()
    print("Trellane benchmarks: %s, %s CPUs, %s" % (cpu_model(), context.get("num_cpus", "?"),
                                                   context.get("date", datetime.now().isoformat(timespec="seconds"))))
    print("Ratio: the figure's throughput as a percentage of its peer's on the same bytes.")
    print()
    print(line(header))
    print(line(["-" * w for w in widths]))
    for r in table:
        if len(r) == 1:
            print(r[0])
        else:
            print(line(r))
    missed = [r[0] for r in table if len(r) > 1 and r[6] in ("NO", "n/a")]
    print()
    print("Goals not met: " + ", ".join(missed) if missed else "Every goal set is met.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
