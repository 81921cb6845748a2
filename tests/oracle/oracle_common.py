"""What the oracle tests share: their command line (--zeb, --root, --work), the list of
the checks that failed, and what a road test needs: the user's folder it runs from, the files
of the checkout (which a road must leave as they were) and the program under a path with a
blank."""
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


def road_folder(work, name="user folder"):
    """A fresh, empty folder of the user's inside the work folder (outside the checkout's
    examples/), from which a road runs; the road is the checkout's own script."""
    shutil.rmtree(work, ignore_errors=True)
    folder = work / name
    folder.mkdir(parents=True)
    return folder


def checkout_files(root):
    """The files of the checkout, its build folders (build* at the top), .git and the
    interpreter's caches left out: a road that writes into the checkout adds to them."""
    found = set()
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        if rel == ".":
            dirs[:] = [d for d in dirs if not d.startswith("build") and d != ".git"]
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        found.update(os.path.normpath(os.path.join(rel, f)) for f in files)
    return found


def checkout_unchanged(check, root, before):
    """A failed check for every file the checkout gained since before (checkout_files)."""
    gained = sorted(checkout_files(root) - before)
    check(not gained, "the road wrote into the checkout: %s" % ", ".join(gained[:5]))


def zeb_with_blank(zeb, work):
    """The program under a path with a blank in it (a link in the work folder)."""
    folder = work / "zeb program"
    folder.mkdir(parents=True, exist_ok=True)
    link = folder / "zeb"
    if not link.exists():
        os.symlink(zeb, link)
    return str(link)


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
