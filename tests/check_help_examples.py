#!/usr/bin/env python3
"""The example of every statement's HELP topic runs as printed.

Each help/zeb-* topic (all but the overview "zeb") ends with a line
"Example:" followed by the example, indented by two blanks.  Examples run
as a user runs them: from the examples folder, beside data/, after the
example of HELP SEGMent has built a peptide with its coordinates (the
topics say so).  A run must end with status 0 and without an error line.
"""
import argparse
import os
import shutil
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--zeb", required=True, type=os.path.abspath)
ap.add_argument("--root", required=True, type=os.path.abspath)
ap.add_argument("--work", required=True)
a = ap.parse_args()

helpdir = os.path.join(a.root, "help")


def example(topic):
    lines = open(os.path.join(helpdir, topic), encoding="latin-1").read().split("\n")
    for k, line in enumerate(lines):
        if line.startswith("Example"):
            body = [l[2:] if l.startswith("  ") else l for l in lines[k + 1:]]
            return "\n".join(body).strip("\n") + "\n"
    return None


# Statements whose work is not built yet: their example may report these
# lines (the first at least once), and must stop doing so once the work lands
# (then drop the entry).
PENDING = {}

prelude_topic = "zeb-segment"
prelude = example(prelude_topic)
failures = []
if prelude is None:
    sys.exit("help/%s has no example to build the peptide the other examples use" % prelude_topic)
shutil.rmtree(a.work, ignore_errors=True)
for topic in sorted(os.listdir(helpdir)):
    if not topic.startswith("zeb-"):
        continue
    text = example(topic)
    if text is None:
        failures.append("%s: no example" % topic)
        continue
    work = os.path.join(a.work, topic)
    shutil.copytree(os.path.join(a.root, "examples"), os.path.join(work, "examples"))
    os.symlink(os.path.join(a.root, "data"), os.path.join(work, "data"))
    script = (prelude if topic != prelude_topic else "") + text + "stop\n"
    with open(os.path.join(work, "examples", "help_example.inp"), "w") as f:
        f.write(script)
    env = dict(os.environ, ZEB_HELPLIB=helpdir)
    with open(os.path.join(work, "examples", "help_example.inp"), "rb") as fin:
        p = subprocess.run([a.zeb], stdin=fin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           cwd=os.path.join(work, "examples"), env=env, timeout=300)
    log = p.stdout.decode("latin-1")
    with open(os.path.join(work, "help_example.log"), "w", encoding="latin-1") as f:
        f.write(log)
    bad = [l for l in log.splitlines() if "-ERR:" in l or "error encountered" in l]
    pending = PENDING.get(topic, ())
    if pending:
        if not any(pending[0] in l for l in bad):
            failures.append("%s: the example no longer reports %r: drop it from PENDING" % (topic, pending[0]))
        bad = [l for l in bad if not any(p in l for p in pending)]
    if p.returncode != 0 or bad:
        failures.append("%s: status %d%s (log in %s)" % (topic, p.returncode, "".join("\n    " + l for l in bad[:5]),
                                                         os.path.join(work, "help_example.log")))
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
