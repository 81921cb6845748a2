#!/usr/bin/env python3
"""The accuracy table of HELP inside XRAY FFT (help/zeb-xray-fft) against a fresh measurement:
bench/fft_accuracy.py measures R of the FFT structure factors against direct summation for
each setting of the table at each resolution, on the structure the table names; every value
must be within a factor of 1.5 of the one the topic prints, so that a change of the FFT's
accuracy shows here until the topic is measured again.
"""
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import openmm  # noqa: F401  (the measurement prepares 1hpv with tools/prepare_examples.py)
except ImportError:  # the Debian interpreter carries OpenMM
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import oracle_args  # noqa: E402

FACTOR = 1.5
COLUMNS = 6  # the resolutions of the table


def help_table(path):
    """Rows of the topic's table: the values of each row, in the order of the rows."""
    rows = []
    for line in path.read_text().splitlines():
        values = re.findall(r"\d\.\de-\d", line)
        if len(values) == COLUMNS:
            rows.append([float(v) for v in values])
    return rows


def measured(text):
    rows = []
    for line in text.splitlines()[1:]:
        values = re.findall(r"\d\.\de[-+]\d\d", line)
        if len(values) == COLUMNS:
            rows.append([float(v) for v in values])
    return rows


def main():
    zeb, root, _ = oracle_args()
    r = subprocess.run(["/usr/bin/python3", str(root / "bench" / "fft_accuracy.py"), "--zeb", zeb],
                       capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        print(r.stdout, r.stderr)
        return 1
    want, got = help_table(root / "help" / "zeb-xray-fft"), measured(r.stdout)
    print(r.stdout)
    if len(want) != len(got) or not want:
        print("the topic's table has %d rows, the measurement %d" % (len(want), len(got)))
        return 1
    bad = [(k, w, g) for k, (wr, gr) in enumerate(zip(want, got)) for w, g in zip(wr, gr)
           if not (w / FACTOR <= g <= w * FACTOR)]
    for k, w, g in bad:
        print("row %d: the topic says %.1e, measured %.1e" % (k + 1, w, g))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
