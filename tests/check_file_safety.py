#!/usr/bin/env python3
"""Files a run writes stay whole and every older version is kept, whatever
happens around the run: other runs writing the same names in the same folder
at the same moment, or a signal that ends the run in the middle of a write.

  --case versions  ten runs at once write out.pdb, out.psf (9 times each)
                   and a display file out.txt in one folder: every run ends
                   with status 0 and every file written is there, under the
                   name or one of its versions name_1 ... name_89
  --case shell_versions  24 runs at once, each showing its display file
                   out.txt to a shell command three times (SYSTem while it
                   is open), in a few rounds: status 0 and no warning in
                   every run, each file written there exactly once, under
                   the name or one of its versions without a gap, whole
  --case sigterm   SIGTERM (a batch system's time limit) while a large map
                   is written over an older one: status 143, the log up to
                   the write and a line naming the signal, the older map
                   untouched under its name, no version and no temporary
  --case sigint    the same with SIGINT (status 130)
  --case sighup    the same with SIGHUP, a closed terminal (status 129)
  --case sigkill   SIGKILL at the same moment: the older map is untouched
                   under its name and no version is made (a temporary may
                   stay: nothing can remove it)
  --case shell_sigterm  a display file was shown to a shell command
                   (SYSTem), then SIGTERM while many lines go to it: the
                   command saw the first line, and the older file is back
                   under its name, with no version and no temporary
  --case in_shell_sigterm  SIGTERM while the shell command runs, the file
                   shown under its name: the older file has its name again
  --case moved_sigterm  the shell command renames the display file it is
                   shown, then SIGTERM while many lines go to it: the
                   renamed file holds what the command saw and nothing
                   after (the log says the run writes on in a new file),
                   the older file has its name again, no temporary
  --case append_sigterm  SIGTERM while a map is written to a file opened
                   for appending: the older lines stay first and only whole
                   lines follow them
  --case link_sigterm  SIGTERM while a map is written through a link to
                   nowhere: the link points to nowhere again
  --case sigpipe   the reader of the log goes away while a file is open
                   for writing: status 141, the older file under its name,
                   no temporary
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


# A display file shown to a shell command, then written at length: the command
# copies it, or takes it away under another name.
LONG_SHELL_WRITER = """set echo=off message=off end
set display=big.txt end
display first line
system {command}
evaluate ($i = 0)
while ($i < 100000000) loop d
  evaluate ($i = $i + 1)
  display line $i
end loop d
display after the loop
stop
"""
SHELL_WRITER = LONG_SHELL_WRITER.format(command="cp big.txt seen.txt")
MOVED_WRITER = LONG_SHELL_WRITER.format(command="mv big.txt moved.txt")

# Each run shows its display file to a shell command while it writes it.
SHELL_VERSIONS_WRITER = """set message=off end
evaluate ($i = 0)
while ($i < {writes}) loop w
  evaluate ($i = $i + 1)
  set display=out.txt end
  display run {run} write $i first
  system true
  display run {run} write $i second
  close out.txt end
end loop w
stop
"""
SHELL_RUNS, SHELL_WRITES, SHELL_ROUNDS = 24, 3, 3

# The shell command runs until the test lets it go, after the run has ended.
IN_SHELL_WRITER = """set display=shown.txt end
display first line
system touch started; until [ -e release ]; do sleep 0.02; done
display after the command
stop
"""

APPEND_WRITER = """open app.map access=append end
""" + MAP_WRITER.format(name="app.map")

# The log runs on while a file is open for writing.
LOG_WRITER = """set echo=off message=off end
open out.txt access=write end
evaluate ($i = 0)
while ($i < 100000000) loop d
  evaluate ($i = $i + 1)
  display line $i
end loop d
stop
"""

SIGNAL_LINE = " %%ZEB-ERR: run stopped by signal %s; the files it was writing are removed"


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


def run_at_once(zeb, work, script, runs, writes, flagged):
    """Starts RUNS runs of SCRIPT in WORK at once; what is wrong with their
    statuses and the log lines holding any of FLAGGED."""
    procs = []
    for run in range(1, runs + 1):
        inp = os.path.join(work, "run%d.inp" % run)
        with open(inp, "w") as fh:
            fh.write(script.format(run=run, writes=writes))
        with open(inp, "rb") as fin, open(os.path.join(work, "run%d.log" % run), "wb") as fout:
            procs.append((run, subprocess.Popen([zeb], stdin=fin, stdout=fout, stderr=subprocess.STDOUT, cwd=work)))
    bad = []
    for run, p in procs:
        if p.wait(timeout=300) != 0:
            bad.append("run %d exit status %d" % (run, p.returncode))
        with open(os.path.join(work, "run%d.log" % run), encoding="latin-1") as fh:
            bad += ["run %d: %s" % (run, l.rstrip()) for l in fh if any(f in l for f in flagged)]
    return bad


def case_versions(zeb, root, work):
    fixtures = os.path.join(root, "tests", "scripts", "model")
    for f in ("coor_small.mtf", "coor_small.pdb"):
        shutil.copy(os.path.join(fixtures, f), work)
    bad = run_at_once(zeb, work, WRITER, RUNS, WRITES, ("-ERR", "error encountered"))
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


def shell_versions_round(zeb, work):
    bad = run_at_once(zeb, work, SHELL_VERSIONS_WRITER, SHELL_RUNS, SHELL_WRITES, ("-ERR", "-WRN", "error encountered"))
    count = SHELL_RUNS * SHELL_WRITES
    got = versions(work, "out.txt")
    if got != list(range(count)):
        bad.append("out.txt: versions %s, expected 0 to %d" % (got, count - 1))
    seen = []
    for v in got:
        with open(os.path.join(work, "out.txt" if v == 0 else "out.txt_%d" % v), encoding="latin-1") as fh:
            text = fh.read()
        m = re.fullmatch(r"run (\d+) write (\d+) first\nrun \1 write \2 second\n", text)
        if not m:
            bad.append("out.txt_%d is not one whole write: %r" % (v, text[:200]))
        else:
            seen.append((int(m.group(1)), int(m.group(2))))
    want = [(r, w) for r in range(1, SHELL_RUNS + 1) for w in range(1, SHELL_WRITES + 1)]
    if sorted(seen) != want:
        lost = sorted(set(want) - set(seen))
        twice = sorted({x for x in seen if seen.count(x) > 1})
        bad.append("writes lost: %s; under two names: %s" % (lost[:8], twice[:8]))
    left = [f for f in os.listdir(work) if f.endswith(".tmp")]
    if left:
        bad.append("temporaries left: %s" % left)
    return bad


def case_shell_versions(zeb, work):
    """Runs taking the name back from their files after a shell command while
    other runs close the same name: no other run's version is touched."""
    for r in range(1, SHELL_ROUNDS + 1):
        folder = os.path.join(work, "round%d" % r)
        os.makedirs(folder)
        bad = shell_versions_round(zeb, folder)
        if bad:
            return fail("round %d: %s" % (r, "; ".join(bad[:10])))
    return 0


def caught_writing(work, name, proc, size=1000000):
    """Waits until a file of that name (under any temporary name) holds SIZE
    bytes of what the run writes; False if the run ends first."""
    deadline = time.time() + 120
    while time.time() < deadline and proc.poll() is None:
        for f in os.listdir(work):
            if f.startswith(name):
                try:
                    if os.path.getsize(os.path.join(work, f)) > size:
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
    bad = older_back(work, name, old)
    if "after the map" in log:
        bad.append("the run went on after the signal")
    if sig != signal.SIGKILL:
        if status != 128 + sig:
            bad.append("exit status %d, expected %d" % (status, 128 + sig))
        if " XRAY>  write map from=map output=big.map extend=unit end" not in [l.rstrip() for l in log.split("\n")]:
            bad.append("the log before the signal is missing")
        bad += signal_end(work, log, sig)
    elif status != -signal.SIGKILL:
        bad.append("status %d after SIGKILL" % status)
    if bad:
        sys.stdout.write(log[-3000:])
        return fail("; ".join(bad))
    return 0


def signal_end(work, log, sig):
    """What every stop by a handled signal leaves: the log ends with the
    signal's line, and no temporary stays."""
    bad = []
    if log.rstrip("\n").split("\n")[-1] != SIGNAL_LINE % sig.name:
        bad.append("the log does not end with the signal's line")
    left = [f for f in os.listdir(work) if f.endswith(".tmp")]
    if left:
        bad.append("temporaries left: %s" % left)
    return bad


def older_back(work, name, old):
    """The older file under its name again, and no version of it."""
    bad = []
    with open(os.path.join(work, name)) as fh:
        if fh.read() != old:
            bad.append("%s is not the older file" % name)
    if versions(work, name) != [0]:
        bad.append("versions of %s: %s" % (name, versions(work, name)))
    return bad


def start(zeb, work, script, old_name=None, old="", **kw):
    """Puts the older file in place (if any) and starts the run on SCRIPT."""
    if old_name:
        with open(os.path.join(work, old_name), "w") as fh:
            fh.write(old)
    inp = os.path.join(work, "run.inp")
    with open(inp, "w") as fh:
        fh.write(script)
    log = open(os.path.join(work, "run.log"), "wb")
    return subprocess.Popen([zeb], stdin=open(inp, "rb"), stdout=kw.get("stdout", log), stderr=subprocess.STDOUT,
                            cwd=work)


def read_log(work):
    with open(os.path.join(work, "run.log"), encoding="latin-1") as fh:
        return fh.read()


def not_caught(proc, work, what):
    proc.kill()
    return fail("the run was not caught %s: status %s\n%s" % (what, proc.wait(), read_log(work)[-3000:]))


def stop(proc, work, sig):
    """Sends the signal; the log and what is wrong with the run's status."""
    proc.send_signal(sig)
    status = proc.wait(timeout=60)
    return read_log(work), [] if status == 128 + sig else ["exit status %d, expected %d" % (status, 128 + sig)]


def report(bad, log):
    if not bad:
        return 0
    sys.stdout.write(log[-3000:])
    return fail("; ".join(bad))


# The shell command's copy of the display file (cp), or the name it gave the
# file (mv), and the line the log then shows.
SHELL_COPIES = {
    "shell": (SHELL_WRITER, "seen.txt", None),
    "moved": (MOVED_WRITER, "moved.txt",
              " %SYSTEM-WRN: moved.txt keeps big.txt as the command left it; big.txt is written on in a new file"),
}


def case_shell(zeb, work, sig, kind="shell"):
    """A file shown to a shell command has its name back only for the
    command: a signal after it finds the file under its temporary name.  What
    the command made of it holds what it saw and nothing after: a file it
    renamed is not written on after it."""
    script, copy, note = SHELL_COPIES[kind]
    old = "an older display file\n"
    proc = start(zeb, work, script, "big.txt", old)
    if not caught_writing(work, "big.txt", proc, 200000):
        return not_caught(proc, work, "writing")
    log, bad = stop(proc, work, sig)
    bad += older_back(work, "big.txt", old)
    with open(os.path.join(work, copy)) as fh:
        if fh.read() != "first line\n":
            bad.append("%s does not hold the file as the shell command saw it" % copy)
    if note and note not in log.split("\n"):
        bad.append("the log does not say where the file went")
    if "after the loop" in log:
        bad.append("the run went on after the signal")
    return report(bad + signal_end(work, log, sig), log)


def case_in_shell(zeb, work, sig):
    """A signal while the shell command runs, the file shown under its name:
    the handler takes the name back from it."""
    old = "an older display file\n"
    proc = start(zeb, work, IN_SHELL_WRITER, "shown.txt", old)
    started = os.path.join(work, "started")
    try:
        deadline = time.time() + 60
        while not os.path.exists(started) and time.time() < deadline and proc.poll() is None:
            time.sleep(0.005)
        if not os.path.exists(started):
            return not_caught(proc, work, "in the shell command")
        with open(os.path.join(work, "shown.txt")) as fh:
            shown = fh.read()
        log, bad = stop(proc, work, sig)
    finally:
        open(os.path.join(work, "release"), "w").close()  # the command ends too
    if shown != "first line\n":
        bad.append("the command does not find the file under its name")
    bad += older_back(work, "shown.txt", old)
    return report(bad + signal_end(work, log, sig), log)


def case_append(zeb, work, sig):
    """A file opened for appending is written in place: what a signal leaves
    is the older text followed by whole lines."""
    old = "an older line\n"
    proc = start(zeb, work, APPEND_WRITER, "app.map", old)
    if not caught_writing(work, "app.map", proc):
        return not_caught(proc, work, "writing")
    log, bad = stop(proc, work, sig)
    with open(os.path.join(work, "app.map")) as fh:
        text = fh.read()
    if not text.startswith(old) or len(text) < 1000000:
        bad.append("app.map does not hold the older line and the map's first part")
    if not text.endswith("\n"):
        bad.append("app.map ends inside a line: %r" % text[-80:])
    if versions(work, "app.map") != [0]:
        bad.append("versions of app.map: %s" % versions(work, "app.map"))
    return report(bad + signal_end(work, log, sig), log)


def case_link(zeb, work, sig):
    """A link to nowhere is written through, making its target: a signal
    removes that again."""
    os.makedirs(os.path.join(work, "maps"))
    os.symlink("maps/new.map", os.path.join(work, "big.map"))
    proc = start(zeb, work, MAP_WRITER.format(name="big.map"))
    if not caught_writing(work, "big.map", proc):
        return not_caught(proc, work, "writing")
    log, bad = stop(proc, work, sig)
    if not os.path.islink(os.path.join(work, "big.map")) or os.listdir(os.path.join(work, "maps")):
        bad.append("the link's target stays: %s" % os.listdir(os.path.join(work, "maps")))
    return report(bad + signal_end(work, log, sig), log)


def case_sigpipe(zeb, work):
    """The log's reader goes away: the run ends as at SIGTERM, and no
    temporary of the file it had open stays."""
    old = "an older file\n"
    proc = start(zeb, work, LOG_WRITER, "out.txt", old, stdout=subprocess.PIPE)
    got = 0
    while got < 200000:
        chunk = proc.stdout.read1(65536)
        if not chunk:
            break
        got += len(chunk)
    proc.stdout.close()
    status = proc.wait(timeout=60)
    bad = older_back(work, "out.txt", old)
    if got < 200000:
        bad.append("the log ended after %d bytes" % got)
    if status != 128 + signal.SIGPIPE:
        bad.append("exit status %d, expected %d" % (status, 128 + signal.SIGPIPE))
    left = [f for f in os.listdir(work) if f.endswith(".tmp")]
    if left:
        bad.append("temporaries left: %s" % left)
    return report(bad, "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--case", required=True,
                    choices=["versions", "shell_versions", "sigterm", "sigint", "sighup", "sigkill", "shell_sigterm",
                             "in_shell_sigterm", "moved_sigterm", "append_sigterm", "link_sigterm", "sigpipe"])
    a = ap.parse_args()
    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    os.makedirs(a.work)
    if a.case == "versions":
        return case_versions(a.zeb, a.root, a.work)
    if a.case == "shell_versions":
        return case_shell_versions(a.zeb, a.work)
    if a.case == "sigpipe":
        return case_sigpipe(a.zeb, a.work)
    kind, _, name = a.case.rpartition("_")
    sig = {"sigterm": signal.SIGTERM, "sigint": signal.SIGINT, "sighup": signal.SIGHUP, "sigkill": signal.SIGKILL}[name]
    run = {"": case_signal, "shell": case_shell, "in_shell": case_in_shell, "append": case_append,
           "link": case_link, "moved": lambda zeb, work, sig: case_shell(zeb, work, sig, "moved")}[kind]
    return run(a.zeb, a.work, sig) if kind else run(a.zeb, a.root, a.work, sig)


if __name__ == "__main__":
    sys.exit(main())
