#!/usr/bin/env python3
"""tools/extended_chain.py: extended chains of every residue of the force field.

Chains: one capped chain of every amino acid of data/forcefield (the forms of histidine,
cysteine, aspartate, glutamate and lysine, ORN, DAB and HYP included), a chain that starts
with a charged proline and ends in NHE, one of ACE, GLY and NH2, and a sequence in one-letter
codes with its own segment name and first number, and short chains whose residue numbers run
from 9999 into hybrid-36 (A000), from ZZZZ into its lower-case half (a000), and from -999.
For each: zeb builds it with SEGMent
COORdinates and reads every coordinate; no two atoms are closer than the pair list warns
about; bond, angle and improper energies per atom stay below 0.1, 0.5 and 0.02 kcal/mol (the
prepared 1hpv, a refined structure, has 0.04, 0.12 and 0.006); every phi, psi and omega is 180 degrees (to the rounding of the file)
(a proline's phi what its ring gives, about -60); every CA has the hand of the alanines of
the prepared proteins (L), the CB of ILE and THR that of theirs, and the CG of HYP the R
configuration.  The prochiral protons of every methylene and the methyls of VAL and LEU are
named as in a deposited structure (ubiquitin, Debian's freesasa test data), so that a
stereospecific restraint holds the atom it names.  Unknown letters and residues, a cap inside
a chain and residue numbers that do not fit four columns are refused.
"""
import math
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402

ALL = ("ACE ALA ARG ASH ASN ASP CYM CYS CYX GLH GLN GLU GLY HID HIE HIP HIS ILE LEU LYN LYS MET PHE "
       "PRO SER THR TRP TYR VAL ORN DAB HYP NME")
# sequence, options, segment, the first residue IDs
CHAINS = [
    ("all", ALL, [], "A", ["1", "2"]),
    ("prolines", "PRO GLY PRO HYP NHE", ["--segid", "B"], "B", ["1"]),
    ("caps", "ACE GLY NH2", ["--segid", "c"], "C", ["1"]),
    ("letters", "MKTAYIAKQRQISFVKSHFSRQ", ["--segid", "D", "--first", "10"], "D", ["10", "11"]),
    ("hybrid-36", "GAVGAVG", ["--first", "9997"], "A", ["9997", "9998", "9999", "A000", "A001", "A002", "A003"]),
    ("lower-case", "GAVG", ["--first", "1223054"], "A", ["ZZZY", "ZZZZ", "a000", "a001"]),
    ("negative", "GAVG", ["--first", "-999"], "A", ["-999", "-998", "-997", "-996"]),
]
PER_ATOM = {"BOND": 0.1, "ANGL": 0.5, "IMPR": 0.02}
REFUSED = [("ACDXE", [], "'X' is no one-letter code"), ("ALA FOO", [], "FOO is no residue of the force field"),
           ("ALA ACE GLY", [], "ACE stands only at the start"), ("ALA NME GLY", [], "NME stands only at the end"),
           ("GAVG", ["--first", "-1000"], "residue numbers -1000 to -997 do not fit columns 23-26"),
           ("GAVG", ["--first", "2436109"], "residue numbers 2436109 to 2436112 do not fit columns 23-26"),
           ("A" * 3300, [], "a chain of 3300 residues does not fit the PDB columns extended: atom CA of residue 3219 of "
            "the chain (ALA) lies at (10000.4, 6055.5, 0.0)")]
# Prochiral pairs: centre, the heavy atom before it along the chain, the one after it, the
# lower-numbered partner (a methylene's proton; the second methyl of VAL and LEU).
PROCHIRAL = [("CA", "N", "C", "HA2", None), ("CB", "CA", "CG", "HB2", None), ("CB", "CA", "SG", "HB2", None),
             ("CB", "CA", "OG", "HB2", None), ("CG", "CB", "CD", "HG2", None), ("CG", "CB", "SD", "HG2", None),
             ("CG", "CB", "ND", "HG2", None), ("CD", "CG", "CE", "HD2", None), ("CD", "CG", "NE", "HD2", None),
             ("CD", "CG", "N", "HD2", ("PRO", "HYP")), ("CE", "CD", "NZ", "HE2", None), ("CG1", "CB", "CD1", "HG12", None),
             ("CB", "CA", "CG1", "CG2", ("VAL",)), ("CG", "CB", "CD1", "CD2", ("LEU",))]
DEPOSITED = Path("/usr/share/freesasa/test-data/1d3z.pdb")
check = Checks()


def read_pdb(path):
    res = []
    key = None
    for l in open(path):
        if l.startswith("ATOM"):
            k = (l[72:76], l[22:27])
            if k != key:
                res.append((l[72:76].strip(), l[22:27].strip(), l[17:21].strip(), {}))
                key = k
            res[-1][3][l[12:16].strip()] = tuple(float(l[c:c + 8]) for c in (30, 38, 46))
    return res


def sub(a, b):
    return [x - y for x, y in zip(a, b)]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def hand(a, b, c, centre):
    return 1 if dot(sub(a, centre), cross(sub(b, centre), sub(c, centre))) > 0 else -1


def dihedral(a, b, c, d):
    b0, b1, b2 = sub(a, b), sub(c, b), sub(d, c)
    n = math.sqrt(dot(b1, b1))
    b1 = [x / n for x in b1]
    v = sub(b0, [x * dot(b0, b1) for x in b1])
    w = sub(b2, [x * dot(b2, b1) for x in b1])
    return math.degrees(math.atan2(dot(cross(b1, v), w), dot(v, w)))


def reference_hands(root):
    """The hand of CA (N, C, CB) in ALA and of CB in ILE (CA, CG1, CG2) and THR (CA, OG1, CG2)."""
    out = {}
    for name in ("1hpv", "pept"):
        for _, _, rn, a in read_pdb(root / "data" / "proteins" / (name + ".pdb")):
            if rn == "ALA":
                out.setdefault("CA", set()).add(hand(a["N"], a["C"], a["CB"], a["CA"]))
            if rn == "ILE":
                out.setdefault("ILE", set()).add(hand(a["CA"], a["CG1"], a["CG2"], a["CB"]))
            if rn == "THR":
                out.setdefault("THR", set()).add(hand(a["CA"], a["OG1"], a["CG2"], a["CB"]))
    assert all(len(v) == 1 for v in out.values()), out
    return {k: v.pop() for k, v in out.items()}


def prochiral_signs(residues):
    """(residue name, centre, partner) -> the hand of (before, after, partner) about the centre."""
    out = []
    for rn, at in residues:
        for centre, before, after, partner, only in PROCHIRAL:
            if (only is None or rn in only) and all(a in at for a in (centre, before, after, partner)):
                out.append(((rn, centre, partner), hand(at[before], at[after], at[partner], at[centre])))
    return out


def deposited_convention():
    """The one hand every prochiral pair of the first model of the deposited entry has."""
    res, key = [], None
    for l in open(DEPOSITED):
        if l.startswith("ENDMDL"):
            break
        if l.startswith("ATOM"):
            if l[22:27] != key:
                res.append((l[17:20].strip(), {}))
                key = l[22:27]
            res[-1][1][l[12:16].strip()] = tuple(float(l[c:c + 8]) for c in (30, 38, 46))
    signs = {s for _, s in prochiral_signs(res)}
    assert len(signs) == 1, signs
    return signs.pop()


def zeb_energies(zeb, root, work, pdb):
    ff = root / "data" / "forcefield"
    script = "\n".join([
        "set echo=off end", "topology @%s/amber99sb-ildn.top end" % ff, "parameter @%s/amber99sb-ildn.par end" % ff,
        "segment chain @%s/amber99sb-ildn-chain.inp coordinates @%s end end" % (ff, pdb),
        "coordinates @%s" % pdb, "set echo=on end", "show sum ( 1 ) ( not known )", "show sum ( 1 ) ( all )",
        "flags exclude * include bond angle impr vdw end",
        "parameter nbonds cutnb=12 ctonnb=10 ctofnb=11 wmin=1.6 end end", "energy end", "stop"]) + "\n"
    r = subprocess.run([zeb], input=script, cwd=work, capture_output=True, text=True, timeout=300)
    bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l or " apart" in l]
    check(r.returncode == 0 and not bad, "%s: zeb: %s" % (pdb.name, bad[:4]))
    check(" SHOW: zero atoms selected" in r.stdout, "%s: coordinates missing" % pdb.name)
    n = [float(l.split("=")[1]) for l in r.stdout.splitlines() if "sum over selected elements" in l]
    terms = dict(re.findall(r"E\((\w+) *\)=(-?[\d.]+)", r.stdout))
    return (n[-1] if n else 1.0), {k: float(v) for k, v in terms.items()}


def main():
    zeb, root, work = oracle_args()
    tool = root / "tools" / "extended_chain.py"
    ref = reference_hands(root)
    named = deposited_convention()

    for name, seq, opts, segid, ids in CHAINS:
        out = work / (name + ".pdb")
        r = subprocess.run(["/usr/bin/python3", str(tool), seq, str(out)] + opts, capture_output=True, text=True)
        check(r.returncode == 0, "%s: %s" % (name, r.stderr))
        if r.returncode != 0:
            continue
        natom, e = zeb_energies(zeb, root, work, out)
        for term, limit in PER_ATOM.items():
            check(term in e and e[term] / natom < limit, "%s: E(%s) = %s for %d atoms" % (name, term, e.get(term), natom))
        res = read_pdb(out)
        for what, sign in prochiral_signs([(r[2], r[3]) for r in res]):
            check(sign == named, "%s %s %s: %s named the other way round" % (name, what[0], what[1], what[2]))
        check([r[0] for r in res] == [segid] * len(res) and [r[1] for r in res[:len(ids)]] == ids,
              "%s: segment or numbers %s" % (name, [r[1] for r in res[:len(ids)]]))
        for k, (_, rid, rn, at) in enumerate(res):
            prev = res[k - 1][3] if k > 0 else None
            nxt = res[k + 1][3] if k + 1 < len(res) else None
            if "CA" in at and "N" in at and "C" in at:
                if prev is not None and "C" in prev:
                    phi = dihedral(prev["C"], at["N"], at["CA"], at["C"])
                    want = (-90, -40) if rn in ("PRO", "HYP") else None
                    ok = want[0] < phi < want[1] if want else abs(abs(phi) - 180) < 0.2
                    check(ok, "%s %s %s: phi %.2f" % (name, rn, rid, phi))
                if nxt is not None and "N" in nxt:
                    psi = dihedral(at["N"], at["CA"], at["C"], nxt["N"])
                    check(abs(abs(psi) - 180) < 0.2, "%s %s %s: psi %.2f" % (name, rn, rid, psi))
                if nxt is not None and "N" in nxt and ("CA" in nxt or "C" in nxt):
                    omega = dihedral(at["CA"], at["C"], nxt["N"], nxt.get("CA", nxt.get("C")))
                    check(abs(abs(omega) - 180) < 0.2, "%s %s %s: omega %.2f" % (name, rn, rid, omega))
                if "CB" in at:
                    check(hand(at["N"], at["C"], at["CB"], at["CA"]) == ref["CA"], "%s %s %s: CA is D" % (name, rn, rid))
            if rn == "ILE":
                check(hand(at["CA"], at["CG1"], at["CG2"], at["CB"]) == ref["ILE"], "%s ILE %s: CB inverted" % (name, rid))
            if rn == "THR":
                check(hand(at["CA"], at["OG1"], at["CG2"], at["CB"]) == ref["THR"], "%s THR %s: CB inverted" % (name, rid))
            if rn == "HYP":
                # CIP at CG: OD1 > CD > CB; R is the hand opposite to L-alanine's N > C > CB (S).
                check(hand(at["OD1"], at["CD"], at["CB"], at["CG"]) == -ref["CA"], "%s HYP %s: CG is not R" % (name, rid))

    for seq, opts, message in REFUSED:
        r = subprocess.run(["/usr/bin/python3", str(tool), seq, str(work / "refused.pdb")] + opts, capture_output=True,
                           text=True)
        check(r.returncode == 1 and message in r.stderr and not (work / "refused.pdb").exists(),
              "%r: status %d, %r" % (seq, r.returncode, r.stderr))
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
