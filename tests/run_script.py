#!/usr/bin/env python3
"""Run one script test through the real zeb and check its log.

NAME.inp is copied with the files of its folder into a fresh work folder and
fed to zeb on standard input.  NAME.expect lists lines that must appear in
the log in this order (other lines may come between them):

  plain line      the log line must equal it (trailing blanks ignored)
  re:REGEX        a log line must match REGEX (Python re.search)
  {{x|tol}}       inside a plain line: a number within tol of x
                  (tol may end in "r" for relative tolerance)
  ##...           a comment

Directives at the top of the .expect file:
  #! exact        the whole log (banner, the FFT self-test's line and the
                  final report masked) must be exactly the expected lines,
                  in order, nothing more
  #! status N     zeb must exit with status N (default 0)
  #! env NAME=VAL set an environment variable
  #! absent TEXT  no log line may contain TEXT
  #! stdin FILE   feed FILE instead of NAME.inp (for interactive tests)
  #! fsize N      no file zeb writes may grow beyond N bytes, as on a full
                  filesystem (writes past it fail instead of killing zeb)

Every log must show the FFT self-test's line right after the banner.
A sanitizer report in the log (AddressSanitizer, LeakSanitizer, UBSan)
fails the test whatever exit status it expects: the sanitizers exit with 1,
the status of every run that an error stops.

An optional NAME.check (Python) runs afterwards in the work folder with the
log file name as its argument, the environment of the run and the program's
path in $ZEB (for checks that run it again); a non-zero exit fails the test.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import subprocess
import sys

NUM = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[EeDd][-+]?\d+)?"

MASKS = [
    (re.compile(r"\d\d-[A-Z][a-z][a-z]-\d\d\d\d"), "<DATE>"),
    (re.compile(r"\d\d:\d\d:\d\d"), "<TIME>"),
    (re.compile(r"(CPU time used:)\s*[-\d.]+"), r"\1 <CPU>"),
    (re.compile(r"(CPU=)\s*[-\d.]+"), r"\1 <CPU>"),
    (re.compile(r"(Running on machine: ).*"), r"\1<HOST>"),
    (re.compile(r"(Program started by: ).*"), r"\1<USER>"),
    (re.compile(r"(created by user: ).*"), r"\1<USER>"),
    (re.compile(r"^( FFT3C: Using ).*"), r"\1<FFTW>"),
    (re.compile(r"^( using space of +\d+ at ).*"), r"\1<HEAP>"),  # a heap index
]
FFT_LINE = " FFT3C: Using <FFTW>"  # the FFT self-test's line, right after the banner
# The first line of a report of AddressSanitizer or LeakSanitizer, their
# summary line, and UBSan's report of undefined behaviour.
SANITIZER = re.compile(r"^==\d+==ERROR: \w+Sanitizer|^SUMMARY: \w+Sanitizer|: runtime error: ")


def mask(line):
    for rx, rep in MASKS:
        line = rx.sub(rep, line)
    return line


def banner_end(lines):
    """Index of the first line after the banner and its blank (0 without a banner)."""
    i = 0
    # banner: from the first rule to the "Program started at" rule and its blank
    if lines and lines[0].startswith(" " * 10 + "=" * 60):
        rules = 0
        while i < len(lines):
            if lines[i].startswith(" " * 10 + "=" * 60):
                rules += 1
            i += 1
            if rules == 5:
                break
        if i < len(lines) and lines[i].strip() == "":
            i += 1
    return i


def strip_banner(lines):
    """Drop the banner (up to the blank line after it), the FFT self-test's line and the final report."""
    out = []
    i = banner_end(lines)
    if i < len(lines) and lines[i] == FFT_LINE:
        i += 1
    body = lines[i:]
    # final report: the last 7 lines framed by rules
    if len(body) >= 7 and body[-1].startswith(" " * 10 + "=" * 60) and \
            "Maximum dynamic memory allocation" in body[-6]:
        body = body[:-7]
    out.extend(body)
    return out


def limit_file_size(nbytes):
    """A preexec function that caps the size of written files (None: no cap)."""
    if nbytes is None:
        return None

    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the cap fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
    return apply


def compile_expect(line):
    """Return a matcher function for one expect line."""
    if line.startswith("re:"):
        rx = re.compile(line[3:])
        return lambda s: rx.search(s) is not None, line
    parts = re.split(r"\{\{([^}|]+)\|([^}]+)\}\}", line)
    if len(parts) == 1:
        want = line.rstrip()
        return lambda s: s.rstrip() == want, line
    pattern = ""
    checks = []
    for k, p in enumerate(parts):
        if k % 3 == 0:
            pattern += re.escape(p)
        elif k % 3 == 1:
            pattern += "(" + NUM + ")"
            checks.append([float(p)])
        else:
            checks[-1].append(p)
    rx = re.compile("^" + pattern.rstrip() + r"\s*$")

    def match(s):
        m = rx.match(s.rstrip())
        if not m:
            return False
        for g, (value, tol) in zip(m.groups(), checks):
            got = float(g.replace("D", "E").replace("d", "e"))
            if tol.endswith("r"):
                lim = float(tol[:-1]) * max(abs(value), 1e-300)
            else:
                lim = float(tol)
            if abs(got - value) > lim:
                return False
        return True

    return match, line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--input", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--help-lib", default="")
    a = ap.parse_args()

    src_dir = os.path.dirname(os.path.abspath(a.input))
    name = os.path.splitext(os.path.basename(a.input))[0]
    expect_path = os.path.join(src_dir, name + ".expect")
    check_path = os.path.join(src_dir, name + ".check")

    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    os.makedirs(a.work)
    for f in os.listdir(src_dir):
        p = os.path.join(src_dir, f)
        if os.path.isfile(p) and not f.endswith((".expect", ".check")):
            shutil.copy(p, a.work)
        elif os.path.isdir(p) and f == name + ".files":
            shutil.copytree(p, os.path.join(a.work, f))

    exact = False
    status = 0
    env = dict(os.environ)
    env.pop("HOST", None)
    env["USER"] = "zebtest"  # $NAME and title blocks must not depend on who runs the tests
    if a.help_lib:
        env["ZEB_HELPLIB"] = a.help_lib
    absent = []
    stdin_name = name + ".inp"
    fsize = None
    expects = []
    if os.path.exists(expect_path):
        with open(expect_path, encoding="latin-1") as fh:
            for raw in fh.read().split("\n"):
                if raw.startswith("#! "):
                    d = raw[3:].strip()
                    if d == "exact":
                        exact = True
                    elif d.startswith("status "):
                        status = int(d.split()[1])
                    elif d.startswith("env "):
                        k, v = d[4:].split("=", 1)
                        env[k] = v.replace("$ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
                    elif d.startswith("absent "):
                        absent.append(d[7:])
                    elif d.startswith("stdin "):
                        stdin_name = d[6:].strip()
                    elif d.startswith("fsize "):
                        fsize = int(d.split()[1])
                    continue
                if raw.startswith("##"):
                    continue
                expects.append(raw)
        if expects and expects[-1] == "":
            expects.pop()  # the newline that ends the file

    with open(os.path.join(a.work, stdin_name), "rb") as fin:
        proc = subprocess.run([a.zeb], stdin=fin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              cwd=a.work, env=env, timeout=600, preexec_fn=limit_file_size(fsize))
    log = proc.stdout.decode("latin-1")
    log_path = os.path.join(a.work, name + ".log")
    with open(log_path, "w", encoding="latin-1") as fh:
        fh.write(log)
    lines = [mask(l) for l in log.split("\n")]
    if lines and lines[-1] == "":
        lines.pop()

    failures = []
    start = banner_end(lines)
    if start > 0 and (start >= len(lines) or lines[start] != FFT_LINE):
        failures.append("the FFT self-test's line does not follow the banner")
    if proc.returncode != status:
        failures.append("exit status %d, expected %d" % (proc.returncode, status))
    reports = [l for l in lines if SANITIZER.search(l)]
    if reports:
        failures.append("sanitizer report: %r" % reports[0])
    for t in absent:
        for l in lines:
            if t in l:
                failures.append("unexpected line: %r" % l)
                break

    matchers = [compile_expect(e) for e in expects]
    if exact:
        body = strip_banner(lines)
        for k in range(max(len(body), len(matchers))):
            got = body[k] if k < len(body) else "<end of log>"
            if k >= len(matchers):
                failures.append("extra line %d: %r" % (k + 1, got))
                break
            fn, text = matchers[k]
            if k >= len(body) or not fn(got):
                failures.append("line %d: expected %r, got %r" % (k + 1, text, got))
                break
    else:
        pos = 0
        for fn, text in matchers:
            while pos < len(lines) and not fn(lines[pos]):
                pos += 1
            if pos >= len(lines):
                failures.append("expected line not found (in order): %r" % text)
                break
            pos += 1

    if not failures and os.path.exists(check_path):
        py = sys.executable
        r = subprocess.run([py, check_path, log_path], cwd=a.work, env=dict(env, ZEB=os.path.abspath(a.zeb)))
        if r.returncode != 0:
            failures.append("%s failed" % os.path.basename(check_path))

    if failures:
        sys.stdout.write(log)
        sys.stdout.write("\n---- FAILED: %s\n" % name)
        for f in failures:
            sys.stdout.write("  " + f + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
