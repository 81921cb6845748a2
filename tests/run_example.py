#!/usr/bin/env python3
"""Run an example script as a user would (from a copy of examples/ beside data/
and tools/, or from the folder holding both) and check that it finishes and
prints the lines it promises.  A shell script (NAME.sh) runs with sh, the
program named by ZEB; the zeb logs it leaves (*.log) are checked for errors
too."""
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
ap.add_argument("--arg", action="append", default=[], help="an argument of a shell script")
ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the run")
a = ap.parse_args()

shutil.rmtree(a.work, ignore_errors=True)
os.makedirs(a.work)
shutil.copytree(os.path.join(a.root, "examples"), os.path.join(a.work, "examples"))
os.symlink(os.path.join(a.root, "data"), os.path.join(a.work, "data"))
os.symlink(os.path.join(a.root, "tools"), os.path.join(a.work, "tools"))
env = dict(os.environ, ZEB_HELPLIB=os.path.join(a.root, "help"), ZEB=os.path.abspath(a.zeb))
env.update(kv.split("=", 1) for kv in a.env)
cwd = a.work if a.from_root else os.path.join(a.work, "examples")
if a.script.endswith(".sh"):
    p = subprocess.run(["sh", os.path.join(a.work, "examples", a.script)] + a.arg, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, cwd=cwd, env=env, timeout=600)
else:
    with open(os.path.join(a.work, "examples", a.script), "rb") as fin:
        p = subprocess.run([a.zeb], stdin=fin, stdout=subprocess.PIPE, cwd=cwd, env=env, timeout=600)
log = p.stdout.decode("latin-1")
logs = [log]
if a.script.endswith(".sh"):
    for name in sorted(os.listdir(cwd)):
        if name.endswith(".log"):
            logs.append(open(os.path.join(cwd, name), encoding="latin-1").read())
fails = []
if p.returncode != 0:
    fails.append("exit status %d" % p.returncode)
for rx in a.expect:
    if not re.search(rx, log, re.M):
        fails.append("no line matches %r" % rx)
for bad in ("-ERR:", "error encountered"):
    for text in logs:
        for line in text.splitlines():
            if bad in line:
                fails.append("error line: %s" % line)
                break
if fails:
    sys.stdout.write(log[-20000:])
    sys.stdout.write("\n".join(["---- FAILED"] + fails) + "\n")
    sys.exit(1)
