#!/usr/bin/env python3
"""Files a run writes stay whole and every older version is kept, whatever
happens around the run: other runs writing the same names in the same folder
at the same moment, or a signal that ends the run in the middle of a write.

  --case versions  ten runs at once write out.pdb, out.psf (9 times each)
                   and a display file out.txt in one folder: every run ends
                   with status 0 and every file written is there, under the
                   name or one of its versions name_1 ... name_89
  --case sigterm   SIGTERM (a batch system's time limit) while a large map
                   is written over an older one: status 143, the log up to
                   the write and a line naming the signal, the older map
                   untouched under its name, no version and no temporary
  --case sigint    the same with SIGINT (status 130)
  --case sigkill   SIGKILL at the same moment: the older map is untouched
                   under its name and no version is made (a temporary may
                   stay: nothing can remove it)
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

RUNS = 10
WRITES = 9  # 10 runs x 9 writes = 90 files of one name, within the 99 versions

WRITER = """set message=off end
structure @coor_small.mtf end
coor @coor_small.pdb
evaluate ($i = 0)
while ($i < {writes}) loop w
  evaluate ($i = $i + 1)
  remarks run {run} write $i
  write coor output=out.pdb end
  write psf output=out.psf end
  set display=out.txt end
  display run {run} write $i
end loop w
stop
"""

# A map of 1.7 million points written as text (21 MB): long enough to be
# caught in the middle of the write.
MAP_WRITER = """xray
  a=100 b=100 c=100
  symmetry=(x,y,z)
  mapresolution=2.6
  declare name=map domain=real end
  do (map = 1.2345) (all)
  write map from=map output={name} extend=unit end
end
display after the map
stop
"""


def fail(msg):
    print("FAILED: " + msg)
    return 1


def versions(folder, name):
    """The version numbers of NAME in FOLDER (0 for the name itself)."""
    got = []
    for f in os.listdir(folder):
        if f == name:
            got.append(0)
        else:
            m = re.fullmatch(re.escape(name) + r"_(\d+)", f)
            if m:
                got.append(int(m.group(1)))
    return sorted(got)


def case_versions(zeb, root, work):
    fixtures = os.path.join(root, "tests", "scripts", "model")
    for f in ("coor_small.mtf", "coor_small.pdb"):
        shutil.copy(os.path.join(fixtures, f), work)
    procs = []
    for run in range(1, RUNS + 1):
        inp = os.path.join(work, "run%d.inp" % run)
        with open(inp, "w") as fh:
            fh.write(WRITER.format(run=run, writes=WRITES))
        fin = open(inp, "rb")
        fout = open(os.path.join(work, "run%d.log" % run), "wb")
        procs.append((run, subprocess.Popen([zeb], stdin=fin, stdout=fout, stderr=subprocess.STDOUT, cwd=work)))
    bad = []
    for run, p in procs:
        if p.wait(timeout=300) != 0:
            bad.append("run %d exit status %d" % (run, p.returncode))
        with open(os.path.join(work, "run%d.log" % run), encoding="latin-1") as fh:
            for line in fh:
                if "-ERR" in line or "error encountered" in line:
                    bad.append("run %d: %s" % (run, line.rstrip()))
    # Every write is somewhere, exactly once: name, name_1, ... without a gap.
    expected = {"out.pdb": RUNS * WRITES, "out.psf": RUNS * WRITES, "out.txt": RUNS}
    for name, count in expected.items():
        got = versions(work, name)
        if got != list(range(count)):
            bad.append("%s: versions %s, expected 0 to %d" % (name, got, count - 1))
            continue
        marks = set()
        for v in got:
            path = os.path.join(work, name if v == 0 else "%s_%d" % (name, v))
            with open(path, encoding="latin-1") as fh:
                text = fh.read()
            found = re.findall(r"run (\d+) write (\d+)", text)
            if name == "out.txt":
                marks.update(found)
            elif len(found) != 1:
                bad.append("%s: %d marks in one file" % (path, len(found)))
            else:
                marks.add(found[0])
        want = {(str(r), str(w)) for r in range(1, RUNS + 1) for w in range(1, WRITES + 1)}
        if marks != want:
            bad.append("%s: the writes of %s are missing" % (name, sorted(want - marks)[:5]))
    left = [f for f in os.listdir(work) if f.endswith(".tmp")]
    if left:
        bad.append("temporaries left: %s" % left)
    if bad:
        return fail("; ".join(bad[:10]))
    return 0


def caught_writing(work, name, proc):
    """Waits until a file of the map's name (under any temporary name) holds
    part of the new map; False if the run ends first."""
    deadline = time.time() + 120
    while time.time() < deadline and proc.poll() is None:
        for f in os.listdir(work):
            if f.startswith(name):
                try:
                    if os.path.getsize(os.path.join(work, f)) > 1000000:
                        return True
                except OSError:
                    pass
        time.sleep(0.002)
    return False


def case_signal(zeb, root, work, sig):
    name = "big.map"
    old = "an older map that must stay whole\n"
    with open(os.path.join(work, name), "w") as fh:
        fh.write(old)
    inp = os.path.join(work, "map.inp")
    with open(inp, "w") as fh:
        fh.write(MAP_WRITER.format(name=name))
    with open(inp, "rb") as fin:
        proc = subprocess.Popen([zeb], stdin=fin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work)
        if not caught_writing(work, name, proc):
            proc.kill()
            return fail("the run was not caught writing the map: status %s\n%s" %
                        (proc.poll(), proc.stdout.read().decode("latin-1")[-3000:]))
        proc.send_signal(sig)
        log = proc.stdout.read().decode("latin-1")
        status = proc.wait(timeout=60)
    bad = []
    with open(os.path.join(work, name)) as fh:
        if fh.read() != old:
            bad.append("%s is not the older map" % name)
    if versions(work, name) != [0]:
        bad.append("versions of %s: %s" % (name, versions(work, name)))
    if "after the map" in log:
        bad.append("the run went on after the signal")
    if sig != signal.SIGKILL:
        if status != 128 + sig:
            bad.append("exit status %d, expected %d" % (status, 128 + sig))
        if " XRAY>  write map from=map output=big.map extend=unit end" not in [l.rstrip() for l in log.split("\n")]:
            bad.append("the log before the signal is missing")
        if log.rstrip("\n").split("\n")[-1] != \
                " %%ZEB-ERR: run stopped by signal %s; the files it was writing are removed" % sig.name:
            bad.append("the log does not end with the signal's line")
        left = [f for f in os.listdir(work) if f.endswith(".tmp")]
        if left:
            bad.append("temporaries left: %s" % left)
    elif status != -signal.SIGKILL:
        bad.append("status %d after SIGKILL" % status)
    if bad:
        sys.stdout.write(log[-3000:])
        return fail("; ".join(bad))
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--case", required=True, choices=["versions", "sigterm", "sigint", "sigkill"])
    a = ap.parse_args()
    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    os.makedirs(a.work)
    if a.case == "versions":
        return case_versions(a.zeb, a.root, a.work)
    sig = {"sigterm": signal.SIGTERM, "sigint": signal.SIGINT, "sigkill": signal.SIGKILL}[a.case]
    return case_signal(a.zeb, a.root, a.work, sig)


if __name__ == "__main__":
    sys.exit(main())
