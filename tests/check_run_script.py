#!/usr/bin/env python3
"""run_script.py fails a test on a sanitizer report whatever exit status the
test expects, and passes the same log without one.

Each case runs run_script.py on a one-line script whose .expect asks for
status 1 (a run that an error stops, as the sanitizers also exit) and one
log line; the program is a stand-in that prints that line, then the given
report, and exits with the given status.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

ASAN = """=================================================================
==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000018 at pc 0x55d1 bp 0x7ffd sp 0x7ffd
WRITE of size 8 at 0x602000000018 thread T0
SUMMARY: AddressSanitizer: heap-buffer-overflow (/work/zeb+0x1234) in main
==4242==ABORTING"""
LSAN = """=================================================================
==4242==ERROR: LeakSanitizer: detected memory leaks
Direct leak of 64 byte(s) in 1 object(s) allocated from:
SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s)."""
UBSAN = "src/services/fformat.cpp:200:7: runtime error: signed integer overflow: 2147483647 + 1 cannot be represented"

# (what the stand-in prints after the expected line, its exit status, whether the test must pass)
CASES = [
    ("", 1, True),
    (ASAN, 1, False),
    (LSAN, 1, False),
    (UBSAN, 1, False),
    (ASAN, 0, False),
]

failures = []
work = tempfile.mkdtemp(prefix="zeb_run_script_")
try:
    for k, (report, status, passes) in enumerate(CASES):
        case = os.path.join(work, "case%d" % k)
        os.makedirs(os.path.join(case, "scripts"))
        with open(os.path.join(case, "scripts", "t.inp"), "w") as f:
            f.write("stop\n")
        with open(os.path.join(case, "scripts", "t.expect"), "w") as f:
            f.write("#! status 1\n %ZEB-ERR: the expected line\n")
        log = os.path.join(case, "log.txt")
        with open(log, "w") as f:
            f.write(" %ZEB-ERR: the expected line\n" + (report + "\n" if report else ""))
        standin = os.path.join(case, "zeb")
        with open(standin, "w") as f:
            f.write("#!%s\nimport sys\nsys.stdout.write(open(%r).read())\nsys.exit(%d)\n" % (sys.executable, log, status))
        os.chmod(standin, os.stat(standin).st_mode | stat.S_IXUSR)
        r = subprocess.run([sys.executable, os.path.join(HERE, "run_script.py"), "--zeb", standin, "--input",
                            os.path.join(case, "scripts", "t.inp"), "--work", os.path.join(case, "work")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = r.stdout.decode("latin-1")
        if (r.returncode == 0) != passes:
            failures.append("case %d (exit %d, %s): run_script.py %s\n%s" %
                            (k, status, report.split("\n")[-1][:60] or "no report",
                             "passed" if r.returncode == 0 else "failed", out))
        elif not passes and "sanitizer report" not in out and status == 1:
            failures.append("case %d: failed without naming the report\n%s" % (k, out))
finally:
    shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
