"""What the peer timings of bench/ share: the best of repeated calls, zeb's
own figures from one run of the benchmark binary, the Eulerian rotation of
the search references and their closing table.

The scripts run as /usr/bin/python3 bench/NAME.py, so this folder is on the
import path:  from peer_common import best_ms, zeb_benchmarks
"""
import json
import math
import os
import subprocess
import time

import numpy as np

DEG = 0.017453292519943334


def best_run(fn, repeats=3, clock=time.perf_counter, setup=None):
    """The shortest of `repeats` calls of fn in ms by `clock`, and the last
    call's value; with setup, fn(setup()) with setup's own time left out."""
    t, out = float("inf"), None
    for _ in range(repeats):
        arg = (setup(),) if setup else ()
        t0 = clock()
        out = fn(*arg)
        t = min(t, clock() - t0)
    return 1e3 * t, out


def best_ms(fn, repeats=3, setup=None):
    """best_run's time by the wall clock."""
    return best_run(fn, repeats, time.perf_counter, setup)[0]


def best_cpu_ms(fn, repeats=3):
    """best_run's time by the process's CPU time (Google Benchmark's CPU column)."""
    return best_run(fn, repeats, time.process_time)[0]


def zeb_benchmarks(binary, pattern, *flags, env=None):
    """Google Benchmark's JSON rows of one run of binary on the cases matching pattern."""
    run = subprocess.run([binary, "--benchmark_filter=" + pattern, "--benchmark_format=json", *flags],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(run.stdout)["benchmarks"]


def zeb_file_rows(binary, kind, folder):
    """zeb's rows of BM_WriteKIND and BM_ReadKIND (kind "Map" or "Mask"), run with
    ZEB_BENCH_MAP_DIR=folder: ("zeb WRITe KIND label" or "zeb READ KIND label", ms)."""
    env = dict(os.environ, ZEB_BENCH_MAP_DIR=folder)
    return [("zeb " + ("WRITe " if "Write" in b["name"] else "READ ") + kind.upper() + " " + b["label"], b["real_time"])
            for b in zeb_benchmarks(binary, "BM_(Write|Read)" + kind, env=env)]


def euler(t1, t2, t3):
    """The rotation of the Eulerian angles t1, t2, t3 (degrees) as zeb builds it."""
    s1, c1, s2, c2, s3, c3 = (f(t * DEG) for t in (t1, t2, t3) for f in (math.sin, math.cos))
    return np.array([[c1 * c3 - s1 * c2 * s3, s1 * c3 + c1 * c2 * s3, s2 * s3],
                     [-c1 * s3 - s1 * c2 * c3, c1 * c2 * c3 - s1 * s3, s2 * c3],
                     [s1 * s2, -c1 * s2, c2]])


def print_against_reference(width, zeb_name, zeb_ms, ref_name, ref_ms):
    """The two times in a column of ms after names `width` wide, and their ratio."""
    print("%-*s %10s" % (width, "", "ms"))
    print("%-*s %10.1f" % (width, zeb_name, zeb_ms))
    print("%-*s %10.1f" % (width, ref_name, ref_ms))
    print("ratio zeb / reference: %.2f (goal: at most 1.0)" % (zeb_ms / ref_ms))


def iteration_rows(rows):
    """The rows of single runs (not the aggregates of repetitions), each with its time in ms."""
    for b in rows:
        if b.get("run_type", "iteration") != "iteration":
            continue
        yield b, (b["real_time"] if b["time_unit"] == "ms" else b["real_time"] / 1e6)
