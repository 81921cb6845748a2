#!/usr/bin/env python3
"""Every HELP topic the program can ask for must exist in the help folder: a
missing file leaves the user with an error instead of the statement's help.

A topic is asked for by a literal zebhelp("name") call, or by a topic name
handed on in a variable (a statement's block reader given "zeb-..." by each
caller), so every string literal that has the form of a topic name counts.
A topic name put together at run time could not be checked, so it fails."""
import re
import sys
from pathlib import Path

root = Path(sys.argv[1])
CALL = re.compile(r'zebhelp\("([^"]+)"\)')
NAME = re.compile(r'"(zeb(?:-[a-z0-9]+)*)"')
BUILT = re.compile(r'"zeb-[a-z0-9-]*"\s*\+')
topics = {}
built = []
for src in sorted((root / "src").rglob("*.[ch]pp")):
    text = src.read_text(errors="replace")
    rel = str(src.relative_to(root))
    for rx in (CALL, NAME):
        for m in rx.finditer(text):
            topics.setdefault(m.group(1), rel)
    built += ["%s:%d" % (rel, text.count("\n", 0, m.start()) + 1) for m in BUILT.finditer(text)]
missing = sorted(t for t in topics if not (root / "help" / t).is_file())
for t in missing:
    print("help topic %s (named in %s) is missing" % (t, topics[t]))
for where in built:
    print("a help topic is put together at run time at %s: name it whole" % where)
if not topics:
    sys.exit("no help topics found under %s/src" % root)
sys.exit(1 if missing or built else 0)
