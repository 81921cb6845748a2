#!/usr/bin/python3
"""Angles and dihedrals made by AUTOgenerate and by structure building, checked
against an enumeration from the bond graph done here, independently of zeb.

1. Every template of tests/data/topology/ala_gly_cys.top, as WRITe TOPOlogy
   writes it back, holds its explicit angles and dihedrals plus exactly those
   its bonds imply (bonds to be deleted take no part, OMIT entries suppress
   and vanish), each once.
2. A chain ALA-CYS-GLY-CYS with termini, links and a disulphide written as a
   structure file holds every angle and dihedral of its bond graph exactly
   once, and the status lines report those counts.

Usage: test_autogen.py --zeb ZEB --root REPO --work DIR
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys

SCRIPT = """\
topology @ala_gly_cys.top end
write topology output=written.top end
segment name=PEP
  chain
    link PEPT head - ALA tail + CYS end
    link PEXG head - CYS tail + GLY end
    link PEGX head - GLY tail + CYS end
    first NTER tail + ALA end
    last CTER head - CYS end
    sequence ALA CYS GLY CYS end
  end
end
patch DISU reference=1=( resid 2 ) reference=2=( resid 4 ) end
write structure output=chain.mtf end
stop
"""


def canon(t):
    """A term read in either direction."""
    t = tuple(t)
    return min(t, t[::-1])


# ---- Topology text: a small reader of its own ----

def tokens(text):
    out = []
    for line in text.splitlines():
        line = line.split("!", 1)[0]
        if line.strip().upper().startswith("REMARK"):
            continue
        line = line.replace("=", " = ").replace("(", " ( ").replace(")", " ) ")
        out.extend(line.split())
    return out


def read_templates(text):
    """{(kind, name): {'bonds': [(action, a, b)], 'angles': [...], 'dihedrals': [...]}}"""
    toks = tokens(text)
    templates = collections.OrderedDict()
    cur = None
    i = 0

    def key(w):
        return w.upper()[:4]

    def names(n):
        nonlocal i
        got = []
        while len(got) < n:
            w = toks[i]
            i += 1
            if w != "=":
                got.append(w.upper())
        return got

    while i < len(toks):
        w = key(toks[i])
        i += 1
        if cur is None:
            if w in ("RESI", "PRES"):
                nm = toks[i].upper()
                i += 1
                cur = {"kind": w, "bonds": [], "angles": [], "dihedrals": []}
                templates[(w, nm)] = cur
            continue
        action = "    " if cur["kind"] == "RESI" else "ADD "
        if w == "OMIT" or (cur["kind"] == "PRES" and w in ("ADD", "DELE", "MODI")):
            action = {"OMIT": "OMIT", "ADD": "ADD ", "DELE": "DELE", "MODI": "MODI"}[w]
            w = key(toks[i])
            i += 1
        if w == "ATOM":
            depth = 0
            while True:
                t = toks[i].upper()
                i += 1
                if t == "(":
                    depth += 1
                elif t == ")":
                    depth -= 1
                elif t == "END" and depth == 0:
                    break
        elif w == "BOND":
            cur["bonds"].append((action,) + tuple(names(2)))
        elif w == "ANGL":
            cur["angles"].append((action,) + tuple(names(3)))
        elif w == "DIHE":
            d = (action,) + tuple(names(4))
            mult = 1
            if i < len(toks) and key(toks[i]) == "MULT":
                i += 1
                mult = int(names(1)[0])
            cur["dihedrals"].extend([d] * mult)
        elif w == "IMPR":
            names(4)
            if i < len(toks) and key(toks[i]) == "MULT":
                i += 1
                names(1)
        elif w == "END":
            cur = None
    return templates


def enumerate_terms(bond_pairs):
    """All angles and dihedrals of a bond graph, each once, canonical."""
    nb = collections.defaultdict(set)
    for a, b in bond_pairs:
        nb[a].add(b)
        nb[b].add(a)
    angles, dihedrals = set(), set()
    for b in nb:
        for a in nb[b]:
            for c in nb[b]:
                if a != c:
                    angles.add(canon((a, b, c)))
    for b in nb:
        for c in nb[b]:
            for a in nb[b] - {c}:
                for d in nb[c] - {b}:
                    if a != d:
                        dihedrals.add(canon((a, b, c, d)))
    return angles, dihedrals


def expected(template, kind):
    bonds = [(a, b) for act, a, b in template["bonds"] if act != "DELE"]
    gen_angles, gen_dihedrals = enumerate_terms(bonds)
    listed = template[kind]
    generated = gen_angles if kind == "angles" else gen_dihedrals
    explicit = collections.Counter(canon(t[1:]) for t in listed if t[0] != "OMIT")
    suppressed = {canon(t[1:]) for t in listed}
    result = collections.Counter(explicit)
    for g in generated:
        if g not in suppressed:
            result[g] += 1
    return result


def check_templates(source, written, failures):
    src = read_templates(source)
    out = read_templates(written)
    if list(src) != list(out):
        failures.append("templates differ: %s vs %s" % (list(src), list(out)))
        return
    for key_, t in src.items():
        w = out[key_]
        if [b[1:] for b in t["bonds"]] != [b[1:] for b in w["bonds"]]:
            failures.append("%s %s: bonds written differ from the source" % key_)
        for kind in ("angles", "dihedrals"):
            want = expected(t, kind)
            got = collections.Counter(canon(x[1:]) for x in w[kind])
            if got != want:
                failures.append("%s %s %s: missing %s, unexpected %s" % (
                    key_[0], key_[1], kind, sorted((want - got).elements()), sorted((got - want).elements())))
            if any(x[0] == "OMIT" for x in w[kind]):
                failures.append("%s %s %s: OMIT entries left" % (key_[0], key_[1], kind))


# ---- The structure file ----

def read_loops(text):
    """{'_zeb_mtf_bond': [[...], ...], ...}: rows of each loop, sentinel dropped."""
    loops = {}
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "loop_":
            i += 1
            tags = []
            while i < len(lines) and lines[i].startswith("_"):
                tags.append(lines[i].strip())
                i += 1
            name = tags[0].split(".")[0]
            rows = []
            while i < len(lines):
                row = lines[i].split()
                i += 1
                if not row:
                    continue
                if row[0] == "-1":
                    break
                rows.append(row)
            loops.setdefault(name, rows)
        else:
            i += 1
    return loops


def check_structure(text, log, failures):
    loops = read_loops(text)
    natom = len(loops["_zeb_mtf_atom"])
    bonds = [tuple(map(int, r)) for r in loops["_zeb_mtf_bond"]]
    angles = [tuple(map(int, r)) for r in loops["_zeb_mtf_angle"]]
    dihedrals = [tuple(map(int, r)) for r in loops["_zeb_mtf_dihedral"]]
    for b in bonds:
        if not all(1 <= a <= natom for a in b):
            failures.append("bond %s outside the atoms" % (b,))
    if len(set(canon(b) for b in bonds)) != len(bonds):
        failures.append("duplicate bonds")
    gen_angles, gen_dihedrals = enumerate_terms(bonds)
    for kind, listed, generated in (("angles", angles, gen_angles), ("dihedrals", dihedrals, gen_dihedrals)):
        got = collections.Counter(canon(t) for t in listed)
        want = collections.Counter(generated)
        if got != want:
            failures.append("structure %s: missing %s, unexpected %s" % (
                kind, sorted((want - got).elements()), sorted((got - want).elements())))
    # The last status block of the log.
    status = {}
    for line in log.splitlines():
        for k, v in re.findall(r"(NATOM|NBOND|NTHETA|NPHI)=\s*(\d+)\(", line):
            status[k] = int(v)
    for k, v in (("NATOM", natom), ("NBOND", len(bonds)), ("NTHETA", len(gen_angles)),
                 ("NPHI", len(gen_dihedrals))):
        if status.get(k) != v:
            failures.append("status %s=%s, bond graph gives %d" % (k, status.get(k), v))
    return natom, len(bonds), len(gen_angles), len(gen_dihedrals)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    top = os.path.join(args.root, "tests", "data", "topology", "ala_gly_cys.top")
    shutil.copy(top, args.work)
    run = subprocess.run([args.zeb], input=SCRIPT, cwd=args.work, capture_output=True, text=True, timeout=120)
    log = run.stdout
    with open(os.path.join(args.work, "zeb.log"), "w") as f:
        f.write(log)
    failures = []
    if run.returncode != 0:
        failures.append("zeb exited with %d" % run.returncode)
    for bad in ("-ERR", "error encountered"):
        for line in log.splitlines():
            if bad in line:
                failures.append("log: " + line.strip())
    try:
        source = open(top).read()
        written = open(os.path.join(args.work, "written.top")).read()
        structure = open(os.path.join(args.work, "chain.mtf")).read()
    except OSError as e:
        failures.append(str(e))
    else:
        check_templates(source, written, failures)
        counts = check_structure(structure, log, failures)
        print("atoms %d, bonds %d, angles %d, dihedrals %d" % counts)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
