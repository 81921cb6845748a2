"""Shifts and couplings recomputed with numpy for the .check files of the
paramagnetic statements.

The angles are taken as written down for the terms: theta the arc cosine of
z.v / (|z| |v|), phi the one-argument arc tangent of |x| (y.v) / (|y| (x.v)),
so the program's own form (built from the cosines of 2 phi) is checked
against an independent one.  A1, A2 and k are single precision.
"""
import re

import numpy as np


def read_pdb(path):
    """Atom names in file order and their coordinates."""
    names, xyz = [], []
    for line in open(path):
        if line.startswith("ATOM"):
            names.append(line[12:16].strip())
            xyz.append([float(line[30:38]), float(line[38:46]), float(line[46:54])])
    return names, np.array(xyz)


def value(xyz, roles, a1, a2, shift):
    """The shift (shift=True) or coupling of one restraint; roles are atom
    indices of metal, Z, X, Y, and the start and end of v."""
    i, j, k, l, m, n = (xyz[r] for r in roles)
    z, x, y, v = j - i, k - i, l - i, n - m
    r = np.linalg.norm(v)
    theta = np.arccos(z @ v / (np.linalg.norm(z) * r))
    phi = np.arctan(np.linalg.norm(x) * (y @ v) / (np.linalg.norm(y) * (x @ v)))
    calc = a1 * (3 * np.cos(theta) ** 2 - 1) + 1.5 * a2 * np.sin(theta) ** 2 * np.cos(2 * phi)
    return calc / r ** 3 if shift else calc


def excess(calc, obs, err):
    d = calc - obs
    if d < 0 and -d > err:
        return d + err
    if d > 0 and d > err:
        return d - err
    return 0.0


class Table:
    """The class runs a script builds: CLASsification, FORCe, COEFficient, ASSIgn (name ...)."""

    def __init__(self, shift):
        self.shift = shift
        self.classes = []  # [name, k, a1, a2, [restraints]]
        self.current = None

    def klass(self, name):
        name = name[:4].upper()
        for c in self.classes:
            if c[0] == name:
                self.current = c
                return
        self.current = [name, np.float32(5.0), np.float32(1.0), np.float32(1.0), []]
        self.classes.append(self.current)

    def default(self):
        if self.current is None:
            self.current = ["DEFAULT", np.float32(5.0), np.float32(1.0), np.float32(1.0), []]
            self.classes.append(self.current)

    def restraints(self):
        for c in self.classes:
            for r in c[4]:
                yield c, r


def first_atom(names, pattern):
    pattern = pattern.upper()
    for k, n in enumerate(names):
        if n == pattern or (pattern.endswith("*") and n.startswith(pattern[:-1])):
            return k
    return None


def run(inp, pdb, shift, log):
    """Replays the statement of inp and checks every "result ... violations ..."
    line of the log against the PRINt before it; returns the failures."""
    names, xyz = read_pdb(pdb)
    t = Table(shift)
    text = open(inp).read().lower()
    words = re.findall(r"\([^)]*\)|\S+", text)
    got = [(float(a), float(b)) for a, b in
           re.findall(r"^result (\S+) violations (\S+)", open(log).read(), re.M)]
    want = []
    k = 0
    while k < len(words):
        w = words[k]
        if w.startswith("clas"):
            t.klass(words[k + 1])
            k += 2
        elif w.startswith("forc"):
            t.default()
            t.current[1] = np.float32(float(words[k + 1]))
            k += 2
        elif w.startswith("coef"):
            t.default()
            t.current[2], t.current[3] = np.float32(float(words[k + 1])), np.float32(float(words[k + 2]))
            k += 3
        elif w.startswith("assi"):
            t.default()
            nsel = 5 if shift else 6
            sels = [first_atom(names, s.strip("()").split()[1]) for s in words[k + 1:k + 1 + nsel]]
            obs, err = float(words[k + 1 + nsel]), float(words[k + 2 + nsel])
            k += 3 + nsel
            if None in sels:
                continue
            roles = [sels[0], sels[1], sels[2], sels[3], sels[0], sels[4]] if shift else sels
            t.current[4].append((roles, obs, err))
        elif w.startswith("prin") and words[k + 1].startswith("thre"):
            threshold = abs(float(words[k + 2]))
            choice = words[k + 3]
            k += 4
            chosen = None
            if choice.startswith("clas"):
                chosen = words[k][:4].upper()
                k += 1
            s, m, v = 0.0, 0, 0
            for c, (roles, obs, err) in t.restraints():
                if chosen is not None and c[0] != chosen:
                    continue
                d = excess(value(xyz, roles, float(c[2]), float(c[3]), shift), obs, err)
                s += d * d
                m += 1
                v += abs(d) >= threshold
            want.append((np.sqrt(s / m) if m else 0.0, v))
        else:
            k += 1
    failures = []
    if len(got) > len(want):
        failures.append("more result lines than listings")
    for (gr, gv), (wr, wv) in zip(got, want):
        if abs(gr - wr) > 1e-9 * max(1.0, abs(wr)) or gv != wv:
            failures.append("result %r violations %r, numpy gives %r and %r" % (gr, gv, wr, wv))
    return failures


def read_labelled_pdb(path):
    """(segid, resid, name) of each atom of a PDB file and its coordinates."""
    out = {}
    for line in open(path):
        if line.startswith("ATOM"):
            key = (line[72:76].strip(), line[22:27].strip(), line[12:16].strip())
            out[key] = np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])])
    return out


def listing(table, atoms, shift, a1, a2, threshold):
    """$RESULT and $VIOLATIONS of a table file of one class (constants as stored)."""
    sel = re.compile(r"\(segid (\S+) and (?:resid (\S+) and )?name (\S+)\)")
    text = open(table).read()
    s, m, v = 0.0, 0, 0
    for entry in text.split("assign")[1:]:
        keys = [(g, r or "1", n) for g, r, n in sel.findall(entry)]
        obs, err = (float(w) for w in entry.split(")")[-1].split())
        roles = keys[:4] + ([keys[0], keys[4]] if shift else keys[4:6])
        xyz = np.array([atoms[k] for k in roles])
        d = excess(value(xyz, range(6), float(np.float32(a1)), float(np.float32(a2)), shift), obs, err)
        s += d * d
        m += 1
        v += abs(d) >= threshold
    return np.sqrt(s / m), v
