#!/usr/bin/env python3
"""Run an example script as a user would and check that it finishes and prints
the lines it promises.  A zeb script runs from a copy of examples/ beside data/
and tools/ (or from the folder holding both).  A shell script (NAME.sh, a road)
runs with sh, the program named by ZEB (a path with a blank), from a folder of the
user's outside the checkout (a path with a blank too): the checkout's own script, or with --long-root a
copy of the project under a path too long for zeb's file names, which the road
reaches through a link in a temporary folder that it removes.  The zeb logs it
leaves (*.log) are checked for errors too, and the checkout must gain no file."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "oracle"))
from oracle_common import checkout_files, zeb_with_blank  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--zeb", required=True)
ap.add_argument("--root", required=True)
ap.add_argument("--work", required=True)
ap.add_argument("--script", required=True)
ap.add_argument("--expect", action="append", default=[], help="regex a log line must match")
ap.add_argument("--from-root", action="store_true", help="run from the project root, not from examples/")
ap.add_argument("--arg", action="append", default=[], help="an argument of a shell script")
ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the run")
ap.add_argument("--long-root", action="store_true", help="a road from a copy of the project under a long path")
a = ap.parse_args()


def project_copy(folder):
    """A copy of examples/ beside data/ and tools/ in folder."""
    os.makedirs(folder)
    shutil.copytree(os.path.join(a.root, "examples"), os.path.join(folder, "examples"))
    os.symlink(os.path.join(a.root, "data"), os.path.join(folder, "data"))
    os.symlink(os.path.join(a.root, "tools"), os.path.join(folder, "tools"))


shutil.rmtree(a.work, ignore_errors=True)
env = dict(os.environ, ZEB_HELPLIB=os.path.join(a.root, "help"), ZEB=os.path.abspath(a.zeb))
env.pop("ZEBWORKS", None)
env.update(kv.split("=", 1) for kv in a.env)
fails = []
if a.script.endswith(".sh"):
    cwd = os.path.join(a.work, "user folder")
    os.makedirs(cwd)
    if not any(kv.startswith("ZEB=") for kv in a.env):
        env["ZEB"] = zeb_with_blank(os.path.abspath(a.zeb), Path(a.work))
    project = a.root
    if a.long_root:
        project = os.path.join(a.work, "a project folder whose path is longer than the file names zeb takes " + "x" * 40)
        project_copy(project)
        env["TMPDIR"] = tempfile.mkdtemp(prefix="zeb-road-")
    before = checkout_files(a.root)
    p = subprocess.run(["sh", os.path.join(project, "examples", a.script)] + a.arg, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, cwd=cwd, env=env, timeout=600)
    gained = sorted(checkout_files(a.root) - before)
    if gained:
        fails.append("the road wrote into the checkout: %s" % ", ".join(gained[:5]))
    if a.long_root:
        if os.listdir(env["TMPDIR"]):
            fails.append("the road left %s in its temporary folder" % os.listdir(env["TMPDIR"]))
        shutil.rmtree(env["TMPDIR"])
else:
    project_copy(a.work)
    cwd = a.work if a.from_root else os.path.join(a.work, "examples")
    with open(os.path.join(a.work, "examples", a.script), "rb") as fin:
        p = subprocess.run([a.zeb], stdin=fin, stdout=subprocess.PIPE, cwd=cwd, env=env, timeout=600)
log = p.stdout.decode("latin-1")
logs = [log]
if a.script.endswith(".sh"):
    for name in sorted(os.listdir(cwd)):
        if name.endswith(".log"):
            logs.append(open(os.path.join(cwd, name), encoding="latin-1").read())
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
