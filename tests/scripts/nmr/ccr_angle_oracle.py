"""Cross-correlated rates and vector angles recomputed with numpy for the
.check files of the XCCR and XANGle statements.

The angles are taken as written down for the terms: theta the arc cosine of
a.b / (|a| |b|) for a rate, the angle between the vector and the direction
the arc cosine of u.d / |d| for an angle restraint.  k and the coefficient
are single precision.
"""
import re

import numpy as np

from paramag_oracle import excess, first_atom, read_pdb

PI = 3.1415926535898


def rate(xyz, roles, coef):
    """coef (3 cos^2 theta - 1) / r^3 of metal I, coupled J, detected K."""
    i, j, k = (xyz[r] for r in roles)
    a, b = j - i, j - k
    r = np.linalg.norm(a)
    theta = np.arccos(np.clip(a @ b / (r * np.linalg.norm(b)), -1, 1))
    return coef * (3 * np.cos(theta) ** 2 - 1) / r ** 3


def cos2(xyz, roles, theta, phi):
    """Squared cosine of the angle between J - K and the direction (degrees)."""
    j, k = (xyz[r] for r in roles)
    d = j - k
    t, p = theta * PI / 180, phi * PI / 180
    u = np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])
    return np.cos(np.arccos(np.clip(u @ d / np.linalg.norm(d), -1, 1))) ** 2


def angle_excess(c, err):
    q = 1 - c
    return q - err if q > 0 and q > err else 0.0


def replay(inp, pdb, ccr, log):
    """Replays the statement of inp (XCCR when ccr, else XANGle) and checks
    every "result ... violations ..." line of the log against the PRINt
    before it, and an "energy E" line against the term's energy; returns the
    failures."""
    names, xyz = read_pdb(pdb)
    classes, current, weip = [], None, False
    text = "\n".join(line.split("!")[0] for line in open(inp)).lower()
    words = re.findall(r"\([^)]*\)|\S+", text)
    logtext = open(log).read()
    got = [(float(a), float(b)) for a, b in re.findall(r"^result (\S+) violations (\S+)", logtext, re.M)]
    want = []

    def default():
        nonlocal current
        if current is None:
            current = ["DEFAULT", np.float32(5.0), np.float32(1.0), []]
            classes.append(current)

    def deviation(c, r):
        roles, values = r
        if ccr:
            return excess(rate(xyz, roles, float(c[2])), values[0], values[1])
        return angle_excess(cos2(xyz, roles, values[0], values[1]), values[2])

    def energy(c, r):
        d = deviation(c, r)
        if not ccr:
            return float(c[1]) * d
        w = np.linalg.norm(xyz[r[0][1]] - xyz[r[0][0]]) ** 3 if weip else 1.0
        return float(c[1]) * w * d * d

    k = 0
    nsel, nval = (3, 2) if ccr else (2, 3)
    while k < len(words):
        w = words[k]
        if w.startswith("clas"):
            name = words[k + 1][:4].upper()
            current = next((c for c in classes if c[0] == name), None)
            if current is None:
                current = [name, np.float32(5.0), np.float32(1.0), []]
                classes.append(current)
            k += 2
        elif w.startswith("forc"):
            default()
            current[1] = np.float32(float(words[k + 1]))
            k += 2
        elif w.startswith("coef"):
            default()
            current[2] = np.float32(float(words[k + 1]))
            k += 2
        elif w.startswith("weip"):
            weip = words[k + 1] == "1"
            k += 2
        elif w.startswith("rese"):
            classes, current, weip = [], None, False
            k += 1
        elif w.startswith("assi"):
            default()
            sels = [first_atom(names, s.strip("()").split()[1]) for s in words[k + 1:k + 1 + nsel]]
            values = [float(v) for v in words[k + 1 + nsel:k + 1 + nsel + nval]]
            k += 1 + nsel + nval
            if None not in sels:
                current[3].append((sels, values))
        elif w.startswith("prin") and words[k + 1].startswith("thre"):
            threshold = abs(float(words[k + 2]))
            choice = words[k + 3]
            k += 4
            chosen = None
            if choice.startswith("clas"):
                chosen = words[k][:4].upper()
                k += 1
            s, m, v = 0.0, 0, 0
            for c in classes:
                if chosen is not None and c[0] != chosen:
                    continue
                for r in c[3]:
                    d = deviation(c, r)
                    s += d * d
                    m += 1
                    v += abs(d) >= threshold
            want.append((np.sqrt(s / m) if m else 0.0, v))
        else:
            k += 1
    failures = []
    if len(got) != len(want):
        failures.append("%d result lines for %d listings" % (len(got), len(want)))
    for (gr, gv), (wr, wv) in zip(got, want):
        if abs(gr - wr) > 1e-9 * max(1.0, abs(wr)) or gv != wv:
            failures.append("result %r violations %r, numpy gives %r and %r" % (gr, gv, wr, wv))
    e = re.search(r"^energy (\S+)", logtext, re.M)
    if e:
        total = sum(energy(c, r) for c in classes for r in c[3])
        if abs(float(e.group(1)) - total) > 1e-9 * max(1.0, total):
            failures.append("energy %s, numpy gives %r" % (e.group(1), total))
    return failures


def listing(table, atoms, ccr, coef, threshold):
    """$RESULT and $VIOLATIONS of a table file of one class; atoms maps
    (segid, resid, name) to coordinates (paramag_oracle.read_labelled_pdb)."""
    sel = re.compile(r"\(segid (\S+) and (?:resid (\S+) and )?name (\S+)\)")
    s, m, v = 0.0, 0, 0
    for entry in open(table).read().split("assign")[1:]:
        keys = [(g, r or "1", n) for g, r, n in sel.findall(entry)]
        values = [float(w) for w in entry.split(")")[-1].split()]
        xyz = np.array([atoms[k] for k in keys])
        if ccr:
            d = excess(rate(xyz, range(3), float(np.float32(coef))), values[0], values[1])
        else:
            d = angle_excess(cos2(xyz, range(2), values[0], values[1]), values[2])
        s += d * d
        m += 1
        v += abs(d) >= threshold
    return np.sqrt(s / m), v
