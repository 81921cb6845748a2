"""What the oracle tests share: their command line (--zeb, --root, --work), the list of
the checks that failed, and the work folder of a road test."""
import argparse
import os
import shutil
from pathlib import Path


def oracle_args():
    """The zeb binary, the project root and a work folder (made), as absolute paths."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = Path(a.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    return str(Path(a.zeb).resolve()), Path(a.root).resolve(), work


def road_folder(root, work):
    """A fresh work folder holding a copy of examples/ beside data/ and tools/, as a user's
    checkout has them; returns its examples folder."""
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    shutil.copytree(root / "examples", work / "examples")
    for d in ("data", "tools"):
        os.symlink(root / d, work / d)
    return work / "examples"


class Checks:
    """Failed checks, kept in order and printed at the end."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok, msg):
        if not ok:
            self.failures.append(msg)

    def report(self, most=40):
        for f in self.failures[:most]:
            print(f)
        return 1 if self.failures else 0
