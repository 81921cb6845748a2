"""Reading minimisation logs for the .check scripts of the mini_* tests."""
import re

ETOTAL = re.compile(r"\| Etotal =\s*([-+0-9.E]+)")


def statements(log_path, prefix=" Zebworks>minimize"):
    """The log lines of every statement whose echo starts with prefix (up to the next prompt)."""
    lines = open(log_path, encoding="latin-1").read().split("\n")
    out = []
    for k, line in enumerate(lines):
        if not line.lower().startswith(prefix.lower()):
            continue
        body = []
        for t in lines[k + 1:]:
            if t.startswith(" Zebworks>"):
                break
            body.append(t)
        out.append((line, body))
    return out


def cycle_energies(body):
    """The Etotal of each energy table, in order."""
    return [float(m.group(1)) for t in body for m in [ETOTAL.search(t)] if m]


def never_rises(log_path, prefix=" Zebworks>minimize"):
    bad = []
    for echo, body in statements(log_path, prefix):
        e = cycle_energies(body)
        if len(e) < 3:
            bad.append("%s: only %d cycle lines" % (echo.strip(), len(e)))
        for k in range(1, len(e)):
            if e[k] > e[k - 1]:
                bad.append("%s: cycle %d rises from %.3f to %.3f" % (echo.strip(), k + 1, e[k - 1], e[k]))
    return bad
