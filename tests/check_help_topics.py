#!/usr/bin/env python3
"""Every HELP topic the program names must exist in the help folder: a
missing file leaves the user with an error instead of the statement's help."""
import re
import sys
from pathlib import Path

root = Path(sys.argv[1])
topics = {}
for src in sorted((root / "src").rglob("*.cpp")):
    for m in re.finditer(r'zebhelp\("([^"]+)"\)', src.read_text(errors="replace")):
        topics.setdefault(m.group(1), str(src.relative_to(root)))
missing = sorted(t for t in topics if not (root / "help" / t).is_file())
for t in missing:
    print("help topic %s (named in %s) is missing" % (t, topics[t]))
if not topics:
    sys.exit("no help topics found under %s/src" % root)
sys.exit(1 if missing else 0)
