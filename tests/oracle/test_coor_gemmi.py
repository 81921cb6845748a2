#!/usr/bin/python3
"""Coordinate files written by WRITe COORdinate, read back by gemmi.

A real protein (1hpv) and a synthetic model of more than 100,000 atoms
(hybrid-36 serials and residue numbers, insertion codes, several segments)
are read by COORdinate, written in the ZEB, PDBO, PDBA and PDBH layouts and
read by gemmi.read_structure; every atom must keep its name, residue name,
number and insertion code, segment ID, position, occupancy, B factor and
element, and its serial must be its atom number.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys

try:
    import gemmi
except ImportError:  # the Debian interpreter carries gemmi
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)


def hy36(width, value):
    """Hybrid-36 text of a value beyond the decimal range of the width."""
    if value < 10 ** width:
        return str(value).rjust(width)
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    v = value - 10 ** width + 10 * 36 ** (width - 1)
    s = ""
    while v:
        s = digits[v % 36] + s
        v //= 36
    return s


def expected_atoms(pdb):
    """The atoms of a PDB file as the reader stores them (chains become segment IDs)."""
    out = []
    seen = set()
    for raw in open(pdb, encoding="latin-1"):
        line = raw.rstrip("\n").ljust(80)
        if not line.startswith(("ATOM", "HETATM")):
            continue
        chain = line[21]
        seg = chain if chain != " " else line[72:76].rstrip()
        field = line[22:27]
        resid = (field[0:4] if field[4] == " " else field[1:5]).strip()
        key = (seg, resid, line[17:21].strip(), line[12:16].strip())
        if key in seen:
            continue
        seen.add(key)
        e = line[76:78].strip()
        if not e.isalpha():
            n = line[12:16]
            e = n[1] if n[0] == " " or n[0].isdigit() else n[0:2]
        out.append(dict(seg=seg, resid=resid, resname=key[2], name=key[3], element=e.upper(),
                        x=float(line[30:38]), y=float(line[38:46]), z=float(line[46:54]),
                        q=float(line[54:60] or 0), b=float(line[60:66] or 0)))
    return out


def split_resid(resid):
    """Residue number and insertion code of a stored residue ID."""
    if resid[:1].isalpha() and len(resid) == 4:
        return hy36_decode(resid), " "
    if resid[-1:].isalpha():
        return int(resid[:-1]), resid[-1]
    return int(resid), " "


def hy36_decode(text):
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    v = 0
    for c in text:
        v = v * 36 + digits.index(c)
    return v - 10 * 36 ** 3 + 10 ** 4


def compare(path, atoms, label, with_chain):
    st = gemmi.read_structure(path)
    got = [(ch, r, a) for ch in st[0] for r in ch for a in r]
    check(len(got) == len(atoms), "%s: %d atoms read by gemmi, %d expected" % (label, len(got), len(atoms)))
    bad = 0
    for k, ((ch, r, a), e) in enumerate(zip(got, atoms), 1):
        num, icode = split_resid(e["resid"])
        ok = (a.name == e["name"] and r.name == e["resname"] and r.seqid.num == num and r.seqid.icode == icode
              and r.segment == e["seg"] and a.element.name.upper() == e["element"] and a.serial == k
              and abs(a.pos.x - e["x"]) < 5e-4 and abs(a.pos.y - e["y"]) < 5e-4 and abs(a.pos.z - e["z"]) < 5e-4
              and abs(a.occ - e["q"]) < 5e-3 and abs(a.b_iso - e["b"]) < 5e-3)
        if with_chain:
            ok = ok and ch.name == (e["seg"] if len(e["seg"]) == 1 else "")
        if not ok:
            bad += 1
            if bad <= 5:
                FAILURES.append("%s atom %d: gemmi %s %s %s %d%s seg=%r el=%s serial=%d pos=%s occ=%g b=%g; "
                                "expected %r" % (label, k, ch.name, a.name, r.name, r.seqid.num, r.seqid.icode,
                                                 r.segment, a.element.name, a.serial, a.pos, a.occ, a.b_iso, e))
    check(bad == 0, "%s: %d atoms differ" % (label, bad))


def run_zeb(zeb, work, script):
    with open(os.path.join(work, "run.inp"), "w") as fh:
        fh.write(script)
    with open(os.path.join(work, "run.inp"), "rb") as fin:
        p = subprocess.run([zeb], stdin=fin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=work,
                           timeout=900)
    log = p.stdout.decode("latin-1")
    with open(os.path.join(work, "run.log"), "w", encoding="latin-1") as fh:
        fh.write(log)
    check(p.returncode == 0, "zeb exit status %d (see %s/run.log)" % (p.returncode, work))
    check("-ERR" not in log and "error encountered" not in log, "errors in %s/run.log" % work)
    return log


def synthetic_pdb(path, natom_min=100050):
    """A model beyond 99,999 atoms: four-atom residues in three segments,
    residue numbers past 9999 in hybrid-36, and insertion codes."""
    rnd = random.Random(7)
    lines = []
    serial = 0
    names = (("N", "N"), ("CA", "C"), ("C", "C"), ("O", "O"))
    segments = (("A", "A", 12000), (" ", "SEG2", 8000), (" ", "W3", 10000))
    for chain, seg, nres in segments:
        for k in range(1, nres + 1):
            if seg == "SEG2" and k % 97 == 0:
                resfield = hy36(4, k // 97).rjust(4) + "B"  # an insertion code after a number
            elif seg == "SEG2":
                resfield = str(k).rjust(4) + " "
            else:
                resfield = hy36(4, k).rjust(4) + " "
            for name, el in names:
                serial += 1
                x, y, z = (rnd.uniform(-999, 9999) for _ in range(3))
                q, b = rnd.uniform(0, 1), rnd.uniform(0, 200)
                rec = "HETATM" if seg == "W3" else "ATOM  "
                lines.append("%s%5s %-4s %-4s%s%5s   %8.3f%8.3f%8.3f%6.2f%6.2f      %-4s%2s" % (
                    rec, hy36(5, serial)[-5:], " " + name if len(name) < 4 else name, "GLY" if seg != "W3" else "WAT",
                    chain, resfield, x, y, z, q, b, seg, el))
        if serial >= natom_min:
            break
    lines.append("END")
    with open(path, "w") as fh:
        fh.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    a.zeb = os.path.abspath(a.zeb)
    if os.path.exists(a.work):
        shutil.rmtree(a.work)
    os.makedirs(a.work)
    data = os.path.join(a.root, "tests", "data")

    # A real protein in every layout; PDBA and PDBH share one file.
    shutil.copy(os.path.join(data, "pdb", "1hpv.pdb"), a.work)
    shutil.copy(os.path.join(data, "coor", "1hpv.mtf"), a.work)
    run_zeb(a.zeb, a.work, """structure @1hpv.mtf end
coor @1hpv.pdb
write coor output=zeb.pdb end
write coor output=pdbo.pdb format=pdbo end
write coor output=mixed.pdb format=pdba sele=(not (resname HOH or resname 478)) end
write coor output=mixed.pdb format=pdbh sele=(resname HOH or resname 478) end
close mixed.pdb end
stop
""")
    atoms = expected_atoms(os.path.join(a.work, "1hpv.pdb"))
    compare(os.path.join(a.work, "zeb.pdb"), atoms, "1hpv ZEB", False)
    compare(os.path.join(a.work, "pdbo.pdb"), atoms, "1hpv PDBO", True)
    compare(os.path.join(a.work, "mixed.pdb"), atoms, "1hpv PDBA+PDBH", True)
    mixed = [l for l in open(os.path.join(a.work, "mixed.pdb")) if l.strip()]
    check(mixed[0].startswith("ATOM  ") and mixed[-1].startswith("HETATM") and "END" not in mixed[-1],
          "PDBA/PDBH file: ATOM lines, then HETATM lines, no title and no END")

    # More than 100,000 atoms.
    synthetic_pdb(os.path.join(a.work, "big.pdb"))
    subprocess.run([sys.executable, os.path.join(data, "coor", "make_mtf.py"), os.path.join(a.work, "big.pdb"),
                    os.path.join(a.work, "big.mtf")], check=True)
    run_zeb(a.zeb, a.work, """structure @big.mtf end
coor @big.pdb
write coor output=bigzeb.pdb end
write coor output=bigpdbo.pdb format=pdbo end
stop
""")
    big = expected_atoms(os.path.join(a.work, "big.pdb"))
    check(len(big) > 100000, "synthetic model has %d atoms" % len(big))
    compare(os.path.join(a.work, "bigzeb.pdb"), big, "100k ZEB", False)
    compare(os.path.join(a.work, "bigpdbo.pdb"), big, "100k PDBO", True)
    serials = [l[6:11] for l in open(os.path.join(a.work, "bigpdbo.pdb")) if l.startswith("ATOM")]
    check("A0000" in serials, "serial 100000 is written as A0000")

    for f in FAILURES:
        print("FAIL:", f)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
