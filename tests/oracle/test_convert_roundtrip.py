#!/usr/bin/python3
"""The force-field converter reproduces its committed output exactly.

tools/convert_amber.py runs twice into fresh folders: the two outputs must be byte for byte
the same and equal to the files committed in data/forcefield/; --check must accept the
committed files and reject a copy with one character changed or one file missing.
Needs the GROMACS data (Debian's gromacs-data).
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys

FF = "/usr/share/gromacs/top/amber99sb-ildn.ff"
FILES = ["amber99sb-ildn.top", "amber99sb-ildn.par", "amber99sb-ildn-chain.inp"]


def convert(root, *args):
    tool = os.path.join(root, "tools", "convert_amber.py")
    return subprocess.run([sys.executable, tool, "--ff", FF] + list(args),
                          capture_output=True, text=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb")
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    if not os.path.isdir(FF):
        print(f"FAIL: the GROMACS data ({FF}, Debian's gromacs-data) are not installed")
        return 1
    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    committed = os.path.join(a.root, "data", "forcefield")
    bad = []
    runs = []
    for k in ("first", "second"):
        out = os.path.join(a.work, k)
        r = convert(a.root, "--out", out)
        if r.returncode != 0:
            bad.append(f"{k} run failed: {r.stderr.strip()}")
        runs.append(out)
    if not bad:
        for f in FILES:
            if not filecmp.cmp(os.path.join(runs[0], f), os.path.join(runs[1], f), shallow=False):
                bad.append(f"{f}: the two runs differ")
            if not filecmp.cmp(os.path.join(runs[0], f), os.path.join(committed, f), shallow=False):
                bad.append(f"{f}: differs from data/forcefield/{f}")
        if sorted(os.listdir(runs[0])) != sorted(FILES):
            bad.append(f"unexpected output files: {sorted(os.listdir(runs[0]))}")

    r = convert(a.root, "--check", "--out", committed)
    if r.returncode != 0:
        bad.append(f"--check rejects the committed files: {r.stderr.strip()}")

    # A damaged copy and an incomplete one must be rejected.
    damaged = os.path.join(a.work, "damaged")
    shutil.copytree(committed, damaged)
    path = os.path.join(damaged, FILES[1])
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("0.8333", "0.8334", 1))
    if convert(a.root, "--check", "--out", damaged).returncode != 1:
        bad.append("--check accepts a changed parameter file")
    os.remove(os.path.join(damaged, FILES[0]))
    if convert(a.root, "--check", "--out", damaged).returncode != 1:
        bad.append("--check accepts a missing topology file")

    for b in bad:
        print("FAIL: " + b)
    if not bad:
        print("converter output reproduced: " + ", ".join(FILES))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
