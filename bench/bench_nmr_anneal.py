#!/usr/bin/python3
"""examples/nmr_anneal.inp as a user runs it: the whole run of zeb, timed over
repeated runs (the median, with the fastest and the slowest), and the lines
that say which structure it ends with, so that a faster run can be seen to
give the same one.  Pin it to one core:

  taskset -c 2 /usr/bin/python3 bench/bench_nmr_anneal.py [build/src/zeb] [runs]
"""
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
ENDING = ("final: E(NOE)", "NOE restraints:", "backbone r.m.s. deviation from the known structure:")


def main():
    zeb = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "src", "zeb"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    examples = os.path.join(ROOT, "examples")
    times, ending = [], None
    for _ in range(runs + 1):  # the first run warms the caches and is not counted
        with open(os.path.join(examples, "nmr_anneal.inp"), "rb") as script:
            t = time.perf_counter()
            out = subprocess.run([zeb], stdin=script, cwd=examples, capture_output=True, text=True, check=True).stdout
            times.append(time.perf_counter() - t)
        ending = [line for line in out.splitlines() if line.startswith(ENDING)]
    times = times[1:]
    print("examples/nmr_anneal.inp, %d runs: median %.3f s (%.3f to %.3f s; goal: at most 1.0 s)"
          % (runs, statistics.median(times), min(times), max(times)))
    for line in ending:
        print("  " + line.strip())


if __name__ == "__main__":
    main()
