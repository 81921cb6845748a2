#!/usr/bin/env python3
"""Run an example script as a user would (from a copy of examples/ beside data/,
or from the folder holding both) and check that it finishes and prints the
lines it promises."""
import argparse
import os
import re
import shutil
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--zeb", required=True)
ap.add_argument("--root", required=True)
ap.add_argument("--work", required=True)
ap.add_argument("--script", required=True)
ap.add_argument("--expect", action="append", default=[], help="regex a log line must match")
ap.add_argument("--from-root", action="store_true", help="run from the project root, not from examples/")
a = ap.parse_args()

shutil.rmtree(a.work, ignore_errors=True)
os.makedirs(a.work)
shutil.copytree(os.path.join(a.root, "examples"), os.path.join(a.work, "examples"))
os.symlink(os.path.join(a.root, "data"), os.path.join(a.work, "data"))
env = dict(os.environ, ZEB_HELPLIB=os.path.join(a.root, "help"))
with open(os.path.join(a.work, "examples", a.script), "rb") as fin:
    p = subprocess.run([a.zeb], stdin=fin, stdout=subprocess.PIPE,
                       cwd=a.work if a.from_root else os.path.join(a.work, "examples"), env=env, timeout=600)
log = p.stdout.decode("latin-1")
fails = []
if p.returncode != 0:
    fails.append("exit status %d" % p.returncode)
for rx in a.expect:
    if not re.search(rx, log, re.M):
        fails.append("no line matches %r" % rx)
for bad in ("-ERR:", "error encountered"):
    for line in log.splitlines():
        if bad in line:
            fails.append("error line: %s" % line)
            break
if fails:
    sys.stdout.write(log[-20000:])
    sys.stdout.write("\n".join(["---- FAILED"] + fails) + "\n")
    sys.exit(1)
