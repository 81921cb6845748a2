#!/usr/bin/env python3
"""The top-level HELP topic (help/zeb) names every statement the program accepts at top level,
and every one of them prints a topic of its own when HELP is typed inside it.

The statements accepted at top level are the keywords of the top-level table
(kTopLevel in src/interpreter/zeb.cpp) that a module registers (StatementRegistrar).  A
keyword is named in the topic when a word of its statement list matches it as the program
matches words (the first n characters, the word blank-padded).  Each statement is then run
with HELP as the topic says (STATEMENT HELP END; HELP as the next word for the statements
without a body; PATCh after a patch name): it must print help text and no error of the help
library.  HELP followed by the keyword of a statement read below the top level (the last word
of a topic's name, zeb-xray-reflection) must say what to type for that topic, and typed, that
must print the topic and end at the top level.

The topic also names every data folder (data/NAME/) and every tool of tools/ that runs as a
script; a tools/ file that a HELP topic names must exist."""
import argparse
import os
import re
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--zeb", required=True, type=os.path.abspath)
ap.add_argument("--root", required=True, type=os.path.abspath)
ap.add_argument("--work", required=True)
a = ap.parse_args()

src = os.path.join(a.root, "src")
table = re.findall(r'\{"([^"]+)", (\d)\}', open(os.path.join(src, "interpreter", "zeb.cpp")).read())
registered = set()
for d, _, files in os.walk(src):
    for f in files:
        if f.endswith(".cpp"):
            registered.update(re.findall(r'StatementRegistrar\s+\w+\("([^"]+)"', open(os.path.join(d, f)).read()))
accepted = [(k, int(n)) for k, n in table if k in registered]
if len(accepted) < 40:
    sys.exit("only %d top-level statements found: the table or the registrations moved" % len(accepted))

topic = open(os.path.join(a.root, "help", "zeb")).read()
listing = topic.split("Top-level statements", 1)[1].split("\n\n", 1)[0] if "Top-level statements" in topic else ""
words = set(re.findall(r"[A-Za-z?][A-Za-z0-9?]*", "\n".join(l for l in listing.splitlines()[1:])))
failures = []
for key, n in accepted:
    if not any(w.upper().ljust(n)[:n] == key.ljust(n)[:n] for w in words):
        failures.append("help/zeb does not name the top-level statement %s" % key)

# How HELP is typed inside each statement (the rule help/zeb gives).
NEXT_WORD = {"DO", "SHOW", "IDEN", "PICK", "PRIN", "READ", "WRIT", "REST", "MINI", "DYNA", "NCS", "TEST"}
os.makedirs(a.work, exist_ok=True)
env = dict(os.environ, ZEB_HELPLIB=os.path.join(a.root, "help"))
for key, n in accepted:
    if key in ("HELP", "?"):
        probe = key
    elif key in NEXT_WORD:
        probe = key + " help"
    elif key == "PATC":
        probe = "patch DISU help end"
    else:
        probe = key + " help end"
    r = subprocess.run([a.zeb], input="set abort=off end\n" + probe + "\nstop\n", capture_output=True, text=True,
                       cwd=a.work, env=env, timeout=60)
    after = r.stdout.split(probe, 1)[1] if probe in r.stdout else ""
    text = [l for l in after.splitlines() if l.strip() and ">" not in l[:16] and "ERR" not in l][:40]
    if "HELP-ERR" in after or len(text) < 3:
        failures.append("%s: typing %r prints no topic of its own" % (key, probe))
# HELP followed by the keyword of a statement read below the top level (the last word of its
# topic's name) says where it is read and what to type for its topic; typed, that prints the
# topic.  A keyword that is a top-level statement runs that statement instead.
# FMAP and HISTogram ask for a map (and EXPAnd) before they read their words.
XRAY_STATE = ("a=24 b=32 c=40 mapresolution=3 declare name=f domain=reciprocal type=complex end generate 20 4 "
              "expand declare name=rho domain=real end do ( rho = 1 ) ( all )")
HINT = re.compile(r"^ ZEB-HELP: (\S+) is a statement of ([^:]+): (.+ help( end)*) prints its topic$")
helpdir = os.path.join(a.root, "help")
below = {}
for t in sorted(os.listdir(helpdir)):
    word = t.split("-")[-1]
    statement = re.match(r"[A-Z][A-Z0-9]", open(os.path.join(helpdir, t)).readline())  # not a topic of expressions
    if t.startswith("zeb-") and t.count("-") >= 2 and statement and \
            not any(word.upper().ljust(n)[:n] == key.ljust(n)[:n] for key, n in accepted):
        below[t] = word
def run_zeb(text):
    return subprocess.run([a.zeb], input="set abort=off end\n" + text + "\nstop\n", capture_output=True, text=True,
                          cwd=a.work, env=env, timeout=60).stdout
out = run_zeb("\n".join("display =WORD %s\nhelp %s" % (w, w) for w in sorted(set(below.values()))))
hints = {}
for part in re.split(r"^ ?=WORD ", out, flags=re.M)[1:]:
    word, _, rest = part.partition("\n")
    hints[word.strip()] = [m.group(3) for m in map(HINT.match, rest.splitlines()) if m]
printed = {}
for typed in sorted({c for cs in hints.values() for c in cs}):
    given = typed.replace("xray ", "xray " + XRAY_STATE + " ", 1) if typed.startswith("xray ") else typed
    out = run_zeb(given)
    after = out.split(given, 1)[1] if given in out else ""
    printed[typed] = {t for t in below if " " + open(os.path.join(helpdir, t)).readline().rstrip() in after.splitlines()}
    if not printed[typed] or " Zebworks>stop" not in after:
        failures.append("%r, which HELP gives, prints no topic or leaves a statement open" % typed)
for t, word in below.items():
    if not any(t in printed.get(c, ()) for c in hints.get(word, [])):
        failures.append("help %s says nothing that prints the topic %s (it says %s)" % (word, t, hints.get(word)))
# The data folders and the tools, and the tools the topics point to.
tools = os.path.join(a.root, "tools")
for d in sorted(os.listdir(os.path.join(a.root, "data"))):
    if os.path.isdir(os.path.join(a.root, "data", d)) and "data/%s/" % d not in topic:
        failures.append("help/zeb does not name the folder data/%s/" % d)
for f in sorted(os.listdir(tools)):
    script = f.endswith(".py") and "__main__" in open(os.path.join(tools, f)).read()
    if script and not re.search(r"\b%s\b" % re.escape(f), topic):
        failures.append("help/zeb does not name the tool tools/%s" % f)
for t in sorted(os.listdir(helpdir)):
    for name in re.findall(r"tools/([\w.-]*\w)", open(os.path.join(helpdir, t), encoding="latin-1").read()):
        if not os.path.exists(os.path.join(tools, name)):
            failures.append("help/%s names tools/%s, which does not exist" % (t, name))
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
