"""What the trajectory and mode oracles share: the work folder with the
dynamics fixture protein, the zeb run, and the failure list."""
import argparse
import os
import shutil
import subprocess
import sys

FAILURES = []

# The fixture protein with the non-bonded terms off (the runs test files, not energies).
PROTEIN_HEAD = """set echo=off end
structure @protein.mtf end
parameter @protein.par end
coor @protein.pdb
flags exclude vdw elec end
"""


def check(tag, ok, detail=""):
    if not ok:
        FAILURES.append("%s %s" % (tag, detail))


def setup():
    """--zeb, --root, --work from the command line; a fresh work folder
    holding the fixture protein.  Returns (zeb, work)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    os.makedirs(a.work)
    fixture = os.path.join(a.root, "tests", "scripts", "dynamics")
    for ext in ("mtf", "par", "pdb"):
        shutil.copy(os.path.join(fixture, "protein." + ext), a.work)
    return os.path.abspath(a.zeb), a.work


def run(zeb, work, script, no_warnings=False):
    """Runs script in work (its log appended to run.log); a failed run or an
    error in the log is a failure."""
    with open(os.path.join(work, "run.inp"), "w") as fh:
        fh.write(script)
    with open(os.path.join(work, "run.inp"), "rb") as fin:
        p = subprocess.run([zeb], stdin=fin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work, timeout=600)
    log = p.stdout.decode("latin-1")
    open(os.path.join(work, "run.log"), "a").write(log)
    check("exit status", p.returncode == 0, p.returncode)
    bad = "-ERR" in log or "error encountered" in log or (no_warnings and "warning" in log)
    check("errors in the log", not bad, work)
    return log


def finish(success):
    if FAILURES:
        print("\n".join(FAILURES))
        sys.exit(1)
    print(success)
