#!/usr/bin/env python3
"""tools/prepare_examples.py on structures as users bring them, and on the example proteins.

The example proteins of data/proteins/ are what the script writes now (--check).  Cases made
from the deposited files of tests/data/pdb:
- 1hpv with its chains renamed (A to D, B to A), two residues of chain D cut out, the waters
  given the chain identifiers D and A in turn: CRYST1, every occupancy and B factor are kept
  (an added hydrogen takes those of the atom it is bonded to, the OXT added at the gap its C's
  B and occupancy 0: the deposit has no such atom), D and A stay segments D and A,
  the part of D after the gap is the first free letter (B), the waters are segment W with
  their own numbers; each change is printed and written into a REMARK 2 line;
- pept with its chain named W and two waters of the same number: the chain becomes segment
  A, the waters W numbered 1 and 2, and the disulphide's PATCh line names segment A;
- il2 as a refinement starts from it: no hydrogens, every atom 0.3 A off at random, the peptide bond 39-40
  stretched to 2.3 A (the rest of the chain moved along it) and residues 100-102 numbered
  99A-99C: the chain is split only at its real gap (78 to 83), which the split line names
  with its distances, and the insertion codes stay in column 27.
A REMARK 5 line names the input's chain of each segment that had one (D's part after the gap:
chain D; pept's segment A: chain W).  zeb builds every result with SEGMent and reads its
coordinates with none missing and the B factors of the file.  A file without atoms (empty, or
REMARKs alone) is refused in one line.  The records the script writes number waters past 9,999
and atoms past 99,999 in hybrid-36 (A000, A0000), in their columns, and zeb builds and reads
back such a file (33,400 waters).
"""
import math
import os
import re
import subprocess
import sys
from pathlib import Path

try:
    import openmm  # noqa: F401  (the tool runs on it)
except ImportError:  # the Debian interpreter carries OpenMM
    if os.path.realpath(sys.executable) != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from prepare_examples import atom_line, water_resid  # noqa: E402

check = Checks()


def renamed_1hpv(lines):
    out = []
    for l in lines:
        if l.startswith(("ATOM", "HETATM")):
            if l[17:20] == "HOH":
                ch = "D" if int(l[22:26]) % 2 else "A"
            else:
                ch = {"A": "D", "B": "A"}.get(l[21], l[21])
                if ch == "D" and int(l[22:26]) in (50, 51):
                    continue
            l = l[:21] + ch + l[22:]
        out.append(l)
    return out


def renamed_pept(lines):
    out = [l[:21] + "W" + l[22:] if l.startswith("ATOM") else l for l in lines if not l.startswith("END")]
    out.append("HETATM 9001  O   HOH X   1      30.000  30.000  30.000  0.50 41.00           O\n")
    out.append("HETATM 9002  O   HOH Y   1     -30.000 -30.000 -30.000  1.00 42.00           O\n")
    return out + ["END\n"]


def shaken_il2(lines):
    """Without its hydrogens, coordinates off by 0.3 A r.m.s. (fixed seed), C 39 - N 40
    stretched to 2.3 A, and insertion codes 99A-99C in place of 100-102."""
    import numpy as np
    rng = np.random.default_rng(5)
    atoms = [l for l in lines if l.startswith("ATOM") and l[76:78] != " H"]
    xyz = {(int(l[22:26]), l[12:16].strip()): np.array([float(l[30:38]), float(l[38:46]), float(l[46:54])])
           + rng.normal(0, 0.3 / math.sqrt(3), 3) for l in atoms}
    bond = xyz[(40, "N")] - xyz[(39, "C")]
    shift = bond / np.linalg.norm(bond) * (2.3 - np.linalg.norm(bond))
    out = []
    for l in lines:
        if l.startswith("ATOM") and l[76:78] == " H":
            continue
        if l.startswith("ATOM"):
            num = int(l[22:26])
            p = xyz[(num, l[12:16].strip())] + (shift if num >= 40 else 0)
            field = {100: "  99A", 101: "  99B", 102: "  99C"}.get(num, l[22:27])
            l = l[:22] + field + l[27:30] + "%8.3f%8.3f%8.3f" % tuple(p) + l[54:]
        out.append(l)
    return out


# name, input file, transformation, the segments in order, lines the script prints
CASES = [
    ("renamed_1hpv", "1hpv.pdb", renamed_1hpv, ["D", "B", "A", "W"],
     ["! removed 1 residue 478: no parameters in the force field",
      "! chain D split between residues GLY 49 and GLY 52 (no peptide bond: C-N 4.15 A, CA-CA 5.46 A): "
      "from there on it is segment B",
      "! the 80 waters are segment W with their own numbers",
      "! added OXT to residue GLY D 49"]),
    ("renamed_pept", "pept.pdb", renamed_pept, ["A", "W"],
     ["! chain W is segment A", "! the 2 waters are segment W, numbered 1 to 2", "! the input has no CRYST1 record",
      "patch DISU reference=1=( segid A and resid 2 ) reference=2=( segid A and resid 12 ) end"]),
    ("shaken_il2", "il2.pdb", shaken_il2, ["A", "B"],
     ["! chain without identifier split between residues PHE 78 and ARG 83 (no peptide bond: C-N *"]),
]

# The REMARK 5 lines: the input's chain of each segment (none for a chain without identifier),
# which tools/add_cryst1.py gives back to the refined model.
SEGMENT_CHAINS = {"renamed_1hpv": {"D": "D", "B": "D", "A": "A"}, "renamed_pept": {"A": "W"}, "shaken_il2": {}}


def atom_records(path):
    """(chain, residue number, name) -> (occupancy, B) of the first location of each atom."""
    out = {}
    for l in open(path):
        if l.startswith(("ATOM", "HETATM")):
            out.setdefault((l[21], l[22:26].strip(), l[12:16].strip()), (float(l[54:60]), float(l[60:66])))
    return out


def zeb_reads(zeb, root, work, pdb):
    ff = root / "data" / "forcefield"
    script = "\n".join([
        "set echo=off end", "topology @%s/amber99sb-ildn.top end" % ff, "parameter @%s/amber99sb-ildn.par end" % ff,
        "segment chain @%s/amber99sb-ildn-chain.inp coordinates @%s end end" % (ff, pdb),
        "coordinates @%s" % pdb, "show sum ( 1 ) ( not known )", "show sum ( b ) ( all )", "stop"]) + "\n"
    r = subprocess.run([zeb], input=script, cwd=work, capture_output=True, text=True, timeout=300)
    bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
    check(r.returncode == 0 and not bad, "%s: zeb: %s" % (pdb.name, bad[:3]))
    check(" SHOW: zero atoms selected" in r.stdout, "%s: zeb misses coordinates" % pdb.name)
    sums = [float(l.split("=")[1]) for l in r.stdout.splitlines() if "sum over selected elements" in l]
    bsum = sum(float(l[60:66]) for l in open(pdb) if l.startswith("ATOM"))
    check(sums and abs(sums[-1] - bsum) < 0.01, "%s: zeb's B factors sum to %s, the file's %g" % (pdb.name, sums, bsum))


def refusals(tool, work):
    """Files the script refuses in one line, writing nothing."""
    for name, text, message in (("empty", "", "no ATOM or HETATM records"),
                                ("remarks", "REMARK   1 nothing here\nEND\n", "no ATOM or HETATM records")):
        src, out = work / (name + ".pdb"), work / (name + "_out.pdb")
        src.write_text(text)
        r = subprocess.run(["/usr/bin/python3", str(tool), str(src), str(out)], capture_output=True, text=True)
        check(r.returncode == 1 and message in r.stderr and len(r.stderr.strip().splitlines()) == 1 and not out.exists(),
              "%s: status %d, %r" % (name, r.returncode, r.stderr))


def many_waters(zeb, root, work):
    """33,400 waters as the script writes them (atom_line, water_resid): water 10000 is A000 in
    columns 23-26 and atom 100000 A0000 in columns 7-11; zeb builds the segment from the file and
    reads every coordinate back."""
    n, lines = 33400, []
    for k in range(1, n + 1):
        x, y, z = 3.1 * (k % 32), 3.1 * (k // 32 % 32), 3.1 * (k // 1024)
        for j, (name, dx, dy, symbol) in enumerate((("O", 0, 0, "O"), ("H1", 0.96, 0, "H"), ("H2", -0.24, 0.93, "H"))):
            lines.append(atom_line(3 * (k - 1) + j + 1, name, "HOH", "W", water_resid(k), (x + dx, y + dy, z), 1.0, 20.0,
                                   symbol))
    water, atom = lines[3 * 9999], lines[99999]
    check(water[12:16] == " O  " and water[22:27] == "A000 " and atom[6:11] == "A0000" and
          all(len(l) == 78 for l in lines), "the hybrid-36 records: %r, %r" % (water, atom))
    pdb = work / "many_waters.pdb"
    pdb.write_text("\n".join(lines + ["END"]) + "\n")
    ff = root / "data" / "forcefield"
    script = "\n".join([
        "set echo=off end", "topology @%s/amber99sb-ildn.top end" % ff,
        "segment name=W chain @%s/amber99sb-ildn-chain.inp coordinates @%s end end" % (ff, pdb),
        "coordinates @%s" % pdb, "show sum ( 1 ) ( not known )", "show sum ( 1 ) ( all )",
        "show element ( x ) ( resid A000 and name O )", "stop"]) + "\n"
    r = subprocess.run([zeb], input=script, cwd=work, capture_output=True, text=True, timeout=300)
    bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
    check(r.returncode == 0 and not bad, "many waters: zeb: %s" % (bad[:3] or r.stdout[-1500:]))
    check(" SHOW: zero atoms selected" in r.stdout, "many waters: zeb misses coordinates")
    check(re.search(r"sum over selected elements = +%d\.0+$" % (3 * n), r.stdout, re.M) is not None,
          "many waters: zeb did not build %d atoms" % (3 * n))
    want = "%.3f" % (3.1 * (10000 % 32))
    check(re.search(r"^ \( W +HOH +A000 +O +\) +%s *$" % re.escape(want), r.stdout, re.M) is not None,
          "many waters: water 10000 is not A000 at x = %s:\n%s" % (want, r.stdout[-1500:]))


def main():
    zeb, root, work = oracle_args()
    tool = root / "tools" / "prepare_examples.py"
    refusals(tool, work)
    many_waters(zeb, root, work)

    r = subprocess.run(["/usr/bin/python3", str(tool), "--check"], capture_output=True, text=True)
    check(r.returncode == 0, "the example proteins: " + r.stdout + r.stderr)

    for name, raw, transform, segments, printed in CASES:
        src = work / (name + "_in.pdb")
        out = work / (name + ".pdb")
        src.write_text("".join(transform(open(root / "tests" / "data" / "pdb" / raw).readlines())))
        r = subprocess.run(["/usr/bin/python3", str(tool), str(src), str(out)], capture_output=True, text=True)
        check(r.returncode == 0, "%s: %s" % (name, r.stderr))
        if r.returncode != 0:
            continue
        got = r.stdout.splitlines()
        for line in printed:
            found = any(g.startswith(line[:-1]) for g in got) if line.endswith("*") else line in got
            check(found, "%s: no line %r in\n%s" % (name, line, r.stdout))
        splits = [g for g in got if " split " in g]
        check(len(splits) == sum(" split " in p for p in printed), "%s: splits %s" % (name, splits))
        text = out.read_text().splitlines()
        notes = [l[1:].strip() for l in r.stdout.splitlines() if l.startswith("!")]
        remarks = [l[10:].strip() for l in text if l.startswith(("REMARK   2", "REMARK   3"))]
        check(notes == remarks, "%s: the REMARK lines are not what was printed" % name)
        cryst = [l for l in open(src) if l.startswith("CRYST1")]
        check([l for l in text if l.startswith("CRYST1")] == [l.rstrip("\n") for l in cryst[:1]],
              "%s: CRYST1 not kept" % name)
        segs = []
        for l in text:
            if l.startswith("ATOM") and (not segs or segs[-1] != l[72:76].strip()):
                segs.append(l[72:76].strip())
            if l.startswith("ATOM"):
                check(l[21] == l[72], "%s: chain column %r and segment %r differ" % (name, l[21], l[72:76]))
        check(segs == segments, "%s: segments %s, expected %s" % (name, segs, segments))
        chains = dict(re.findall(r"^REMARK   5 segment (\S+) is chain (\S) of the input$", "\n".join(text), re.M))
        check(chains == SEGMENT_CHAINS[name], "%s: the segments' chains %s" % (name, chains))
        # Occupancies and B factors: heavy atoms keep theirs; every hydrogen has those of a heavy
        # atom of its residue.
        given = atom_records(src)
        by_residue = {}
        for l in text:
            if l.startswith("ATOM"):
                by_residue.setdefault((l[72:76], l[22:26]), []).append(l)
        for res in by_residue.values():
            heavy = {(float(l[54:60]), float(l[60:66])) for l in res if l[76:78].strip() != "H"}
            for l in res:
                if l[76:78].strip() == "H":
                    check((float(l[54:60]), float(l[60:66])) in heavy, "%s: %s has the B of no heavy atom" % (name, l[:27]))
        if name == "shaken_il2":
            fields = [l[22:27] for l in text if l.startswith("ATOM") and l[12:16] == " CA "]
            check(fields.count("  99A") == fields.count("  99B") == fields.count("  99C") == 1,
                  "%s: the insertion codes are not in column 27" % name)
        if name == "renamed_1hpv":
            oxt = [l for l in text if l.startswith("ATOM") and l[12:16] == " OXT" and l[22:26] == "  49"]
            c49 = [l for l in text if l.startswith("ATOM") and l[12:16] == " C  " and l[22:26] == "  49" and l[72] == "D"]
            check(len(oxt) == 1 and len(c49) == 1 and float(oxt[0][54:60]) == 0.0 and oxt[0][60:66] == c49[0][60:66],
                  "%s: the OXT added at the gap: %s (C: %s)" % (name, oxt, c49))
            for l in text:
                if l.startswith("ATOM") and l[76:78].strip() != "H" and l[12:16].strip() != "OXT":
                    old = {"B": "D", "W": l[21]}.get(l[72], l[72])
                    key = (old, l[22:26].strip(), l[12:16].strip())
                    if l[17:20] == "HOH":
                        key = ("D" if int(l[22:26]) % 2 else "A", l[22:26].strip(), "O")
                    check(given.get(key) == (float(l[54:60]), float(l[60:66])),
                          "%s: %s has %s %s, the input %s" % (name, l[:27], l[54:60], l[60:66], given.get(key)))
        zeb_reads(zeb, root, work, out)
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
