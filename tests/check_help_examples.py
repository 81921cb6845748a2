#!/usr/bin/env python3
"""The example of every statement's HELP topic runs as printed.

Each help/zeb-* topic (all but the overview "zeb") ends with a line
"Example:" followed by the example, indented by two blanks.  Examples run
as a user runs them: from the examples folder, beside data/, after the
example of HELP SEGMent has built a peptide with its coordinates (the
topics say so).  A run must end with status 0 and without an error line.

A topic also shows statements in its text: a line that is a DO or SHOW
statement in lower case, as a user types it (upper case is the syntax, with
words standing for what the user puts there).  Each runs after the topic's
example, in the world the example made (inside XRAY for the crystallographic
topics), and must compile and run without an error line as well.
"""
import argparse
import os
import re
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


SHOWN = re.compile(r"^\s+(do|show)\b.*\)\s*$")
MARK = "HELP-LINE %d"


def shown(topic):
    """The statements the topic's text shows, before its example."""
    lines = []
    for line in open(os.path.join(helpdir, topic), encoding="latin-1").read().split("\n"):
        if line.startswith("Example"):
            break
        if SHOWN.match(line):
            lines.append(line.strip())
    return lines


def after_example(topic, lines):
    """The shown statements as a script that runs on after the example, each
    behind a line of its own that marks where its output starts."""
    xray = topic.startswith(("zeb-xray", "xray-"))
    out = ["set abort=off end"] + (["xray"] if xray else [])
    for k, line in enumerate(lines, 1):
        out += ["display " + MARK % k, line]
    return "\n".join(out + (["end"] if xray else [])) + "\n"


def is_error(line):
    return "-ERR:" in line or "error encountered" in line


def split_log(log, lines):
    """The error lines of the example, and each shown statement with the
    error lines after its mark; None for the second when no mark came."""
    marks = {MARK % k: k for k in range(1, len(lines) + 1)}
    example_errors, faults, at = [], [], 0
    for l in log.splitlines():
        if l.strip() in marks:
            at = marks[l.strip()]
        elif is_error(l):
            if at:
                faults.append("%r: %s" % (lines[at - 1], l.strip()))
            else:
                example_errors.append(l)
    return example_errors, (faults if at or not lines else None)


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
    lines = shown(topic)
    if not topic.startswith("zeb-") and not lines:
        continue
    text = example(topic)
    if text is None:
        failures.append("%s: no example" % topic)
        continue
    if lines:
        text += after_example(topic, lines)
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
    bad, faults = split_log(log, lines)
    if faults is None:
        failures.append("%s: the statements its text shows did not run" % topic)
    failures += ["%s: %s" % (topic, f) for f in faults or ()]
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
