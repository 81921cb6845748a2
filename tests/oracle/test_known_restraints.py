#!/usr/bin/env python3
"""tools/make_known_restraints.py: the tables thinned as a measured data set is sparse, the
tables made as a user's from measured peaks, the names of prochiral atoms, and refusals.

On ten residues of ubiquitin (62-71 of Debian's freesasa 1d3z, His 68 as HID), against the
tool's full tables (every proton pair under 5 A) and the known structure it writes, read by
gemmi, whose distances (the r^-6 mean over a methyl's protons) are the oracle:
  - --cutoff 4.0 keeps exactly the full table's pairs closer than 4.0 A;
  - --protons gamma keeps exactly those whose every proton is the backbone's, on a beta or
    gamma carbon, or a methyl's (a carbon with three);
  - --keep-noe 0.6 and --keep-dihedrals 0.5 keep restraints of the full tables unchanged (the
    dihedral noise too), in their order, about those fractions of them;
  - the dihedral table is the full one's under --cutoff and --protons;
  - out-of-range values are refused with status 2, naming the option;
  - as a user's table (--pairs inter --averaging sum --methyl 0.5): no pair within a residue,
    and exactly the pairs of two residues whose r^-6 sum is under 5 A, each bound the first
    bin above that distance plus 0.5 A per methyl; the counts by range the tool prints are
    those of the table; --noise 0.05 moves some bounds by one bin and no pair, the same from
    run to run; --dihedral-width 25 --dihedral-noise 0 centres each phi and psi on the known
    value, 25 degrees either side;
  - a file without HELIX and SHEET records restrains the phi and psi of runs of helical or
    extended residues only;
  - a file whose prochiral protons and VAL and LEU methyls are named the other way (as a
    program that adds hydrogens may name them) gives the deposit's tables and known structure;
  - a missing file is refused in one line with status 1, writing nothing; a file whose
    protons bear an older convention's names (HN, HB1 HB2) or that has none is refused with
    the reason and the way to give it the force field's protons.
"""
import math
import re
import subprocess
import sys
from pathlib import Path

import gemmi

sys.path.insert(0, str(Path(__file__).resolve().parent))
from oracle_common import Checks, oracle_args  # noqa: E402

DEPOSITED = "/usr/share/freesasa/test-data/1d3z.pdb"
STRETCH = ["--chain", "A", "--first", "62", "--last", "71"]
HAIRPIN = ["--chain", "A", "--first", "1", "--last", "17"]   # long-range pairs across its strands
check = Checks()


def blocks(path):
    """The ASSIgn statements of a table, each as its text."""
    return ["assign" + b for b in Path(path).read_text().split("\nassign")[1:]]


def units(block):
    """The two proton units of a NOE restraint: (resid, (names...)) each."""
    sels = re.findall(r"\( segid A and resid (\d+) and (\(?[^()]*\)?) \)", block)
    return [(int(r), tuple(re.findall(r"name (\S+)", names))) for r, names in sels]


def run(tool, work, name, extra, stretch=STRETCH, pdb=DEPOSITED):
    r = subprocess.run(["/usr/bin/python3", str(tool), str(pdb)] + stretch + ["--out", str(work / name)] + extra,
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def edited(tool, work, name, edit, out=None):
    """The tool on a copy of the deposit whose every line went through edit (None drops it)."""
    path = work / (name + ".pdb")
    path.write_text("".join(x for x in map(edit, Path(DEPOSITED).read_text().splitlines(True)) if x is not None))
    return run(tool, work, out or name, [], pdb=path)


def unit_pairs(model):
    """The oracle's proton units of a known structure (the protons on one carbon that carries
    three as one unit, every other proton alone), and every pair of units of two residues with
    its r^-6 sum distance and its count of methyls: {(unit, unit): (distance, methyls)}, a unit
    being (resid, (names...))."""
    units = []
    for ch in model:
        for r in ch:
            heavy = [a for a in r if a.element.name != "H"]
            by_parent = {}
            for a in r:
                if a.element.name == "H":
                    by_parent.setdefault(min(heavy, key=lambda h: h.pos.dist(a.pos)).name, []).append(a)
            for hs in by_parent.values():
                groups = [hs] if len(hs) == 3 else [[h] for h in hs]
                units += [(r.seqid.num, tuple(sorted(h.name for h in g)), g) for g in groups]
    out = {}
    for i, (ra, na, ga) in enumerate(units):
        for rb, nb, gb in units[i + 1:]:
            if ra != rb:
                d = sum(x.pos.dist(y.pos) ** -6 for x in ga for y in gb) ** (-1.0 / 6.0)
                out[frozenset(((ra, na), (rb, nb)))] = (d, (len(na) == 3) + (len(nb) == 3))
    return out


def bound(block):
    return float(re.search(r"\)\s+([\d.]+) [\d.]+ [\d.]+\s*$", block).group(1))


def measured_tables(tool, work):
    """The tables of a user's measured peaks: inter-residue pairs, sum averaging, methyl
    corrections, noise, and the dihedral width (ubiquitin's hairpin)."""
    user = ["--pairs", "inter", "--averaging", "sum", "--methyl", "0.5"]
    code, out = run(tool, work, "user", user + ["--dihedral-width", "25", "--dihedral-noise", "0"], HAIRPIN)
    check(code == 0, "a user's tables: %s" % out)
    if code != 0:
        return
    model = gemmi.read_structure(str(work / "user_known.pdb"))[0]
    expected = {k: v for k, v in unit_pairs(model).items() if v[0] < 5.0}
    got = {frozenset(units(b)): bound(b) for b in blocks(work / "user_noe.tbl")}
    bins = lambda d: next((b for b in (2.7, 3.3, 5.0) if d < b), 5.0)
    wrong = [(sorted(k), got.get(k), bins(v[0] + 0.5 * v[1])) for k, v in expected.items() if got.get(k) != bins(v[0] + 0.5 * v[1])]
    check(set(got) == set(expected) and not wrong and any(v[1] for v in expected.values()),
          "a user's table: %d pairs, %d expected; %d bounds wrong, first %s" % (len(got), len(expected), len(wrong), wrong[:2]))
    apart = [abs(a[0] - b[0]) for a, b in (sorted(k) for k in got)]
    counts = [apart.count(0), apart.count(1), sum(2 <= x <= 4 for x in apart), sum(x >= 5 for x in apart)]
    check("(%d intra-residue, %d sequential, %d medium-range, %d long-range)" % tuple(counts) in out and counts[3] > 0,
          "the counts by range %s are not those printed: %s" % (counts, out))
    known = {(r.seqid.num, a.name): a.pos for ch in model for r in ch for a in r}
    off = []
    for b in blocks(work / "user_cdih.tbl"):
        atoms = [(int(r), n) for r, n in re.findall(r"resid (\d+) and name (\w+)\)", b)]
        target, width = map(float, re.search(r"1\.0 +(-?[\d.]+) ([\d.]+) 2", b).groups())
        a, b_, c, d = (known[x] for x in atoms)
        phi = math.degrees(gemmi.calculate_dihedral(a, b_, c, d))
        off.append((abs((target - phi + 180) % 360 - 180), width))
    check(off and all(o <= 0.06 and w == 25.0 for o, w in off), "--dihedral-width 25 --dihedral-noise 0: %s" % off[:3])

    noisy = {}
    for k in (1, 2):
        code, out = run(tool, work, "noisy%d" % k, user + ["--noise", "0.05"], HAIRPIN)
        noisy[k] = {frozenset(units(b)): bound(b) for b in blocks(work / ("noisy%d_noe.tbl" % k))}
    steps = [(2.7, 3.3, 5.0).index(noisy[1][k]) - (2.7, 3.3, 5.0).index(v) for k, v in got.items() if k in noisy[1]]
    check(noisy[1] == noisy[2] and set(noisy[1]) == set(got) and any(steps) and all(abs(x) <= 1 for x in steps),
          "--noise 0.05: the same pairs %s, the same twice %s, bins moved %s" % (
              set(noisy[1]) == set(got), noisy[1] == noisy[2], sorted(set(steps))))


def without_records(tool, work, model):
    """A file without HELIX and SHEET records: runs of regular residues only."""
    code, out = edited(tool, work, "bare", lambda l: None if l.startswith(("HELIX", "SHEET")) else l)
    check(code == 0, "without HELIX and SHEET records: %s" % out)
    if code != 0:
        return
    known = {(r_.seqid.num, a.name): a.pos for ch in model for r_ in ch for a in r_}
    kinds = {}
    for resid in range(63, 71):
        phi = math.degrees(gemmi.calculate_dihedral(*(known[x] for x in ((resid - 1, "C"), (resid, "N"), (resid, "CA"), (resid, "C")))))
        psi = math.degrees(gemmi.calculate_dihedral(*(known[x] for x in ((resid, "N"), (resid, "CA"), (resid, "C"), (resid + 1, "N")))))
        kinds[resid] = "helix" if -100 <= phi <= -30 and -80 <= psi <= -10 else \
            "strand" if phi <= -45 and (psi >= 90 or psi <= -150) else None
    restrained = {int(re.findall(r"resid (\d+)", b)[1]) for b in blocks(work / "bare_cdih.tbl")}
    check(restrained and all(kinds.get(k) for k in restrained) and any(kinds[k] is None for k in kinds),
          "without HELIX and SHEET records the dihedrals of %s are restrained; kinds %s" % (sorted(restrained), kinds))
    check("runs of helical or extended phi and psi" in (work / "bare_cdih.tbl").read_text(), "the dihedral table does not say its rule")


def prochiral_names(tool, work):
    """The deposit with the protons of some methylenes and the methyls of its VAL and LEU
    named the other way gives the deposit's own tables."""
    swaps = {("LYS", "HB2"): "HB3", ("LYS", "HB3"): "HB2", ("GLU", "HG2"): "HG3", ("GLU", "HG3"): "HG2",
             ("LEU", "CD1"): "CD2", ("LEU", "CD2"): "CD1", ("LEU", "HD11"): "HD21", ("LEU", "HD21"): "HD11",
             ("LEU", "HD12"): "HD22", ("LEU", "HD22"): "HD12", ("LEU", "HD13"): "HD23", ("LEU", "HD23"): "HD13",
             ("VAL", "CG1"): "CG2", ("VAL", "CG2"): "CG1", ("VAL", "HG11"): "HG21", ("VAL", "HG21"): "HG11",
             ("VAL", "HG12"): "HG22", ("VAL", "HG22"): "HG12", ("VAL", "HG13"): "HG23", ("VAL", "HG23"): "HG13"}

    def swap(l):
        new = swaps.get((l[17:20], l[12:16].strip())) if l.startswith("ATOM") else None
        return l if new is None else l[:12] + ("%-4s" % (" " + new) if len(new) < 4 else new) + l[16:]
    code, out = edited(tool, work, "other", swap)
    check(code == 0, "prochiral names the other way: %s" % out)
    if code != 0:
        return
    atoms = lambda p: sorted(l[12:] for l in Path(p).read_text().splitlines() if l.startswith("ATOM"))
    table = lambda p: sorted((sorted(units(b)), bound(b)) for b in blocks(p))
    check(table(work / "other_noe.tbl") == table(work / "full_noe.tbl") and
          atoms(work / "other_known.pdb") == atoms(work / "full_known.pdb"),
          "prochiral names the other way give other tables or another known structure")
    m = re.search(r"(\d+) prochiral pairs renamed", out)
    check(m is not None and int(m.group(1)) > 0, "the renamed pairs are not counted: %s" % out)


def refusals(tool, work):
    """Files the tool cannot take: one line each, status 1, nothing written."""
    new_names = {" H  ": " HN ", " HB2": " HB1", " HB3": " HB2"}
    cases = (
        ("a missing file", None, "make_known_restraints: cannot read %s: No such file or directory" % (work / "absent.pdb")),
        ("an older convention's proton names",
         lambda l: l[:12] + new_names.get(l[12:16], l[12:16]) + l[16:] if l.startswith("ATOM") else l,
         "the file's proton names are an older convention"),
        ("no protons", lambda l: None if l.startswith("ATOM") and l[77] == "H" else l, "the file has no hydrogens"),
    )
    for what, edit, said in cases:
        if edit is None:
            code, told = run(tool, work, "refused/x", [], pdb=work / "absent.pdb")
        else:
            code, told = edited(tool, work, "changed", edit, "refused/x")
        check(code == 1 and said in told and len(told.strip().splitlines()) == 1 and "Traceback" not in told and
              not (work / "refused").exists(), "%s: status %d, %s" % (what, code, told[-400:]))
        if edit is not None:
            check("prepare_examples.py" in told, "%s: the way to give the file the force field's protons is not said" % what)


def main():
    _, root, work = oracle_args()
    tool = root / "tools" / "make_known_restraints.py"
    code, out = run(tool, work, "full", [])
    check(code == 0, "the full tables: %s" % out)
    if code != 0:
        return check.report()
    full_noe, full_cdih = blocks(work / "full_noe.tbl"), blocks(work / "full_cdih.tbl")
    model = gemmi.read_structure(str(work / "full_known.pdb"))[0]
    atoms = {(r.seqid.num, a.name): (a, r) for ch in model for r in ch for a in r}

    def distance(block):
        (ra, na), (rb, nb) = units(block)
        s = [atoms[(ra, x)][0].pos.dist(atoms[(rb, y)][0].pos) ** -6 for x in na for y in nb]
        return (sum(s) / len(s)) ** (-1.0 / 6.0)

    def parent(resid, name):
        proton, residue = atoms[(resid, name)]
        return min((a for a in residue if a.element.name != "H"), key=lambda a: a.pos.dist(proton.pos))

    def assigned(unit):
        resid, names = unit
        heavy = parent(resid, names[0])
        if heavy.name in ("N", "CA"):
            return True
        return heavy.element.name == "C" and (len(names) == 3 or heavy.name[1:2] in ("B", "G"))

    check(all(distance(b) < 5.0 for b in full_noe) and len(full_noe) > 200, "the full table: %d pairs" % len(full_noe))
    gamma_dropped = [b for b in full_noe if not all(assigned(u) for u in units(b))]
    check(any("name HD2 " in b or "name HE " in b or "name HZ " in b for b in gamma_dropped),
          "the stretch has no proton beyond gamma to leave out")
    cases = (
        ("--cutoff 4.0", ["--cutoff", "4.0"], [b for b in full_noe if distance(b) < 4.0], full_cdih),
        ("--protons gamma", ["--protons", "gamma"], [b for b in full_noe if all(assigned(u) for u in units(b))], full_cdih),
        ("--keep-noe 0.6 --keep-dihedrals 0.5", ["--keep-noe", "0.6", "--keep-dihedrals", "0.5"], (0.6, 0.5), None),
    )
    for what, extra, noe_expected, cdih_expected in cases:
        code, out = run(tool, work, "thin", extra)
        check(code == 0, "%s: %s" % (what, out))
        if code != 0:
            continue
        noe, cdih = blocks(work / "thin_noe.tbl"), blocks(work / "thin_cdih.tbl")
        check(re.search(r" %d NOE restraints \(.*\), %d dihedral restraints" % (len(noe), len(cdih)), out), "%s: %s" % (what, out))
        if isinstance(noe_expected, tuple):
            for kind, got, every, fraction in (("NOE", noe, full_noe, noe_expected[0]), ("dihedral", cdih, full_cdih, noe_expected[1])):
                kept = iter(every)
                in_order = all(any(b == f for f in kept) for b in got)
                check(in_order and 0 < len(got) < len(every) and
                      abs(len(got) / len(every) - fraction) <= 3 * math.sqrt(fraction * (1 - fraction) / len(every)),
                      "%s: %d of the %d %s restraints kept, unchanged and in order: %s" % (what, len(got), len(every), kind, in_order))
        else:
            check(noe == noe_expected and 0 < len(noe) < len(full_noe),
                  "%s: %d NOE restraints, %d expected; first difference %s" % (
                      what, len(noe), len(noe_expected), next((b for b in noe + noe_expected if (b in noe) != (b in noe_expected)), None)))
            check(cdih == cdih_expected, "%s: the dihedral table differs from the full one" % what)

    for extra, said in ((["--cutoff", "1.8"], "--cutoff"), (["--cutoff", "5.5"], "--cutoff"),
                        (["--keep-noe", "0"], "--keep-noe"), (["--keep-dihedrals", "1.5"], "--keep-dihedrals")):
        code, out = run(tool, work, "refused", extra)
        check(code == 2 and said in out and not (work / "refused_noe.tbl").exists(), "%s: status %d, %s" % (extra, code, out[-300:]))
    measured_tables(tool, work)
    without_records(tool, work, model)
    prochiral_names(tool, work)
    refusals(tool, work)
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
