#!/usr/bin/env python3
"""check_layout.py fails a tree with an upward include between areas or
between the sub-areas of one area, a file outside its area's sub-areas, an
include that names no sub-area and a .cpp that does not open with its
purpose, and passes the includes that go down.

Each case is a small src/ tree of a few files (path, the one include it
holds, and False where the file lacks its purpose line) and whether the
check must pass it.
"""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

BASE = [("services/output.hpp", None), ("energy/energy.hpp", "services/output.hpp")]
CASES = [
    ("sub-area includes a lower one", [("xray/fft/xfft.cpp", "xray/database/xray.hpp"),
                                       ("xray/database/xray.hpp", "energy/energy.hpp")], True),
    ("sub-area includes its own", [("xray/targets/xtarget.cpp", "xray/targets/xtarget.hpp"),
                                   ("xray/targets/xtarget.hpp", None)], True),
    ("sub-area includes a higher one", [("xray/database/xray.cpp", "xray/targets/xtarget.hpp"),
                                        ("xray/targets/xtarget.hpp", None)], False),
    ("higher NMR sub-area", [("nmr/common/nmr_restraints.cpp", "nmr/noe/noe.hpp"), ("nmr/noe/noe.hpp", None)],
     False),
    ("another area reaches any sub-area", [("maps/xmalgebra.cpp", "xray/expressions/xdo.hpp"),
                                           ("nmr/noe/noe.cpp", "xray/optimize/xropti.hpp"),
                                           ("xray/expressions/xdo.hpp", None), ("xray/optimize/xropti.hpp", None)],
     True),
    ("file directly in the area", [("xray/xdo.cpp", "services/output.hpp")], False),
    ("folder that is no sub-area", [("nmr/shifts/prot.cpp", "services/output.hpp")], False),
    ("include without a sub-area", [("maps/xmalgebra.cpp", "xray/xdo.hpp")], False),
    ("sub-area .cpp without its purpose", [("xray/fft/xfft.cpp", "xray/fft/xfft.hpp", False),
                                           ("xray/fft/xfft.hpp", None)], False),
    ("area .cpp without its purpose", [("energy/ebond.cpp", "services/output.hpp", False)], False),
    ("area includes a higher area", [("energy/ebond.cpp", "xray/database/xray.hpp"),
                                     ("xray/database/xray.hpp", None)], False),
]

failures = []
work = tempfile.mkdtemp(prefix="zeb_check_layout_")
try:
    for name, files, passes in CASES:
        src = os.path.join(work, "src")
        shutil.rmtree(src, ignore_errors=True)
        for rel, inc, *purpose in BASE + files:
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as fh:
                fh.write(("// a file of the case\n" if purpose != [False] else "") +
                         ('#include "%s"\n' % inc if inc else ""))
        r = subprocess.run([sys.executable, os.path.join(HERE, "check_layout.py"), src], capture_output=True,
                           text=True)
        if (r.returncode == 0) != passes:
            failures.append("%s: exit %d, expected %s\n%s" % (name, r.returncode, "pass" if passes else "a fault",
                                                               r.stdout))
finally:
    shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
