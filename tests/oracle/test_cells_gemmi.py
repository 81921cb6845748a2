#!/usr/bin/python3
"""The fixture of random cells (tests/data/xray/cells_gemmi.txt), which the unit
test of the cell matrices compares with, is what python3-gemmi gives now:
its generator runs again and every number agrees.

Usage: test_cells_gemmi.py --zeb ZEB --root REPO --work DIR
"""
import argparse
import os
import subprocess
import sys


def numbers(path):
    with open(path) as fh:
        return [[float(x) for x in line.split()] for line in fh if line.strip() and not line.startswith("#")]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb")
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    data = os.path.join(a.root, "tests", "data", "xray")
    fresh = os.path.join(a.work, "cells_gemmi.txt")
    subprocess.run(["/usr/bin/python3", os.path.join(data, "make_cells.py"), fresh], check=True)
    old, new = numbers(os.path.join(data, "cells_gemmi.txt")), numbers(fresh)
    if len(old) != len(new):
        sys.exit("fixture has %d cells, the generator %d" % (len(old), len(new)))
    for k, (u, v) in enumerate(zip(old, new)):
        for x, y in zip(u, v):
            if abs(x - y) > 1e-13 * max(abs(y), 1e-300) and abs(x - y) > 1e-300:
                sys.exit("cell %d: fixture %r, gemmi now %r: run make_cells.py again" % (k + 1, x, y))
    print("%d cells agree with gemmi" % len(new))


if __name__ == "__main__":
    main()
