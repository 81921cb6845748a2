#!/usr/bin/python3
"""The proton chemical-shift term against numpy (tests/oracle/shift_model.py),
in one run of the unit binary's dump on the protease with its hydrogens:

1. Per proton, the anisotropy, electric-field and ring-current terms (1e-12)
   with the lists of tests/data/nmr/1hpv_prot.tbl: backbone and side-chain
   C-O and C-N bonds, carboxyl bonds, one backbone bond repeated as a side
   chain bond, amide, carbonyl, nitrogen and oxygen charges, PHE, TYR, TRP and
   HIS rings, the alpha protons.
2. Single-set (harmonic and square well) and MULTiple energies of both
   kernels (1e-12 relative), the pairs placed on every piece of the spread
   term, and the worked value 0.00985 of the multiple-shift potential.
3. The listing of PRINt: its rows, "RMS error = ", "Number of violations: "
   and the deviations written to RMSD for the listed protons only.
4. The cut-offs: a proton exactly 12 A from a bond centre, 6 A from a charge
   and 15 A from a ring centre is counted, a little further it is not; the
   proton on the plane normal of a C-O bond at 3 A gets -22/81 ppm; a ring
   listed the other way round gives the same term.
"""
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, np  # noqa: E402
import shift_model as sm  # noqa: E402

o = Oracle()
ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "data" / "nmr"))
import make_restraints as mr  # noqa: E402

setup = mr.proton_setup("1hpv")
atoms, model = setup["atoms"], setup["model"]
sel, sel_group = setup["select"], setup["select_group"]
name_of = [(a["segid"], a["resid"], a["name"]) for a in atoms]
index = {n: k for k, n in enumerate(name_of)}


def label(k):
    return "%s %s %s" % name_of[k]


def find(segid, resid, name):
    return index[(segid, str(resid), name)]


# ---- Reference values on the PDB coordinates, to place the observed shifts ----

rcoil = {}
singles, squares, pairs = [], [], []
rng = np.random.default_rng(11)
for (segid, resid), members in mr.residues(atoms).items():
    names = {atoms[k]["name"]: k for k in members}
    if "HA" in names:
        (singles if segid == "A" else squares).append([names["HA"]])
    if "H" in names and segid == "A" and int(resid) % 2 == 0:
        singles.append([names["H"]])
    if all(n in names for n in ("HG21", "HG22", "HG23")):
        singles.append([names["HG21"], names["HG22"], names["HG23"]])
    if "HB2" in names and "HB3" in names:
        pairs.append((names["HB2"], names["HB3"]))
for group in singles + squares:
    for k in group:
        rcoil[k] = round(float(rng.uniform(1.0, 5.0)), 2)
for a, b in pairs:
    rcoil[a] = rcoil[b] = 2.0


terms_cache = {}


def terms(k):
    if k not in terms_cache:
        terms_cache[k] = model.terms(k)
    return terms_cache[k]


def calc(ks):
    return sum(rcoil.get(k, 0.0) + sum(terms(k)) for k in ks) / len(ks)


obs_single = [round(calc(g) + float(rng.uniform(-0.5, 0.5)), 3) for g in singles]
obs_square = [round(calc(g) + float(rng.uniform(-0.4, 0.4)), 3) for g in squares]
obs_pair = []
used_pairs = []
for a, b in pairs:
    ca, cb = calc([a]), calc([b])
    dc = abs(ca - cb)
    if dc < 0.05:
        continue
    piece = len(used_pairs) % 3
    do = (0.5, 1.5, 3.0)[piece] * dc
    mid = 0.5 * (ca + cb) + float(rng.uniform(-0.2, 0.2))
    oa, ob = mid + do / 2.0, mid - do / 2.0
    if len(used_pairs) % 2:
        oa, ob = ob, oa
    obs_pair.append((round(oa, 3), round(ob, 3)))
    used_pairs.append((a, b))

# ---- The scripts and the commands of the dump ----

work = Path(o.work)
ff, prot = ROOT / "data" / "forcefield", ROOT / "data" / "proteins"
build = ("set echo=off message=off end\ntopology @%s/amber99sb-ildn.top end\nparameter @%s/amber99sb-ildn.par end\n"
         "segment chain @%s/amber99sb-ildn-chain.inp coordinates @%s/1hpv.pdb end end\ncoordinates @%s/1hpv.pdb\n"
         % (ff, ff, ff, prot, prot))
lists = "\n".join(setup["body"])
# One backbone C-O bond also as a side-chain bond: the copy is felt in its own residue.
ca10, c10, o10 = find("A", 10, "CA"), find("A", 10, "C"), find("A", 10, "O")
lists += "\nanisotropy %s %s %s CO NONE SC" % (sel(ca10), sel(c10), sel(o10))
model.add_bond(ca10, c10, o10, "CO", backbone=False)
assign = ["rcoil %s %.2f" % (sel(k), v) for k, v in sorted(rcoil.items())]
assign.append("classification HARM")
for g, v in zip(singles, obs_single):
    assign.append("observed %s %.3f" % (sel(g[0]) if len(g) == 1 else sel_group(g), v))
assign += ["classification SQUA", "potential square", "error 0.1", "force 0.7"]
for g, v in zip(squares, obs_square):
    assign.append("observed %s %.3f" % (sel(g[0]), v))
assign += ["classification PAIR", "potential multiple", "force 0.3 0.6"]
for (a, b), (va, vb) in zip(used_pairs, obs_pair):
    assign.append("observed %s %s %.3f %.3f" % (sel(a), sel(b), va, vb))
(work / "setup.inp").write_text(build + "proton\n" + lists + "\n" + "\n".join(assign) + "\nend\n")
(work / "print.inp").write_text("do (rmsd = -7.0) (all)\nproton print threshold 0.3 all rmsd end\n")

F = sm.CENTRE["CO"]
NEAR_OFF = 1e-6
probe_bond, probe_charge, probe_ring = find("A", 50, "HA"), find("A", 60, "HA"), find("A", 70, "HA")
charge_atom = find("A", 20, "N")
ring_atoms = [find("A", 53, n) for n in ("CG", "CD1", "CE1", "CZ", "CE2", "CD2")]
tyr_atoms = [find("B", 59, n) for n in ("CG", "CD1", "CE1", "CZ", "CE2", "CD2")]
hexagon = [(301.0, 300.0, 300.0), (300.5, 300.875, 300.0), (299.5, 300.875, 300.0), (299.0, 300.0, 300.0),
           (299.5, 299.125, 300.0), (300.5, 299.125, 300.0)]
moves = [(ca10, (100.0, 101.0, 100.0)), (c10, (100.0, 100.0, 100.0)), (o10, (101.0, 100.0, 100.0)),
         (charge_atom, (200.0, 200.0, 200.0))] + list(zip(ring_atoms, hexagon))
probes = [  # proton, position, which term, counted
    (probe_bond, (100.0 + F + 12.0, 100.0, 100.0), 0, True),
    (probe_bond, (100.0 + F + 12.0 + NEAR_OFF, 100.0, 100.0), 0, False),
    (probe_bond, (100.0 + F, 100.0, 103.0), 0, True),
    (probe_charge, (206.0, 200.0, 200.0), 1, True),
    (probe_charge, (206.0 + NEAR_OFF, 200.0, 200.0), 1, False),
    (probe_ring, (300.0, 300.0, 315.0), 2, True),
    (probe_ring, (300.0, 300.0, 315.0 + NEAR_OFF), 2, False),
]
reverse = "proton reset\n ring PHE %s\n ring TYR %s\nend\n" % (
    " ".join(sel(k) for k in reversed(ring_atoms)), " ".join(sel(k) for k in reversed(tyr_atoms)))
(work / "reverse.inp").write_text(reverse)
w1, w2 = find("A", 5, "HA"), find("A", 6, "HA")
(work / "worked.inp").write_text(
    "proton reset rcoil %s 1.0 rcoil %s 1.2 classification M potential multiple force 0.1 0.1\n"
    " observed %s %s 1.5 1.0 end\n" % (sel(w1), sel(w2), sel(w1), sel(w2)))

protons = [k for k, a in enumerate(atoms) if a["element"] == "H" and a["resname"] not in mr.WATERS]
near_tyr = [k for k in protons if np.linalg.norm(model.x[k] - model.x[tyr_atoms[0]]) < 12.0
            and atoms[k]["resid"] != "59"]
cmds = ["SCRIPT %s" % (work / "setup.inp"), "ATOMS", "BONDS"]
cmds += ["TERMS %s" % label(k) for k in protons]
cmds += ["ENERGY", "SCRIPT %s" % (work / "print.inp")]
cmds += ["RMSD %s" % label(k) for g in singles + squares for k in g]
cmds += ["RMSD %s" % label(k) for p in used_pairs for k in p]
cmds += ["MOVE %s %.17g %.17g %.17g" % ((label(k),) + p) for k, p in moves]
for k, p, _, _ in probes:
    cmds += ["MOVE %s %.17g %.17g %.17g" % ((label(k),) + p), "TERMS %s" % label(k)]
cmds += ["SCRIPT %s" % (work / "reverse.inp"), "MOVE %s %.17g %.17g %.17g" % ((label(probe_ring),) + probes[5][1]),
         "TERMS %s" % label(probe_ring)]
cmds += ["TERMS %s" % label(k) for k in near_tyr]
cmds += ["SCRIPT %s" % (work / "worked.inp"), "ENERGY"]
(work / "dump.in").write_text("\n".join(cmds) + "\n")

unit = Path(o.zeb).resolve().parent.parent / "tests" / "zeb_unit_nmr"
if not unit.exists():
    sys.exit("unit test binary not found: %s" % unit)
env = dict(os.environ, ZEB_SHIFT_IN=str(work / "dump.in"), ZEB_SHIFT_OUT=str(work / "dump.out"))
run = subprocess.run([str(unit), "--gtest_filter=ShiftsOracle.Dump"], env=env, capture_output=True, text=True)
if run.returncode != 0:
    print(run.stdout[-4000:], run.stderr[-2000:])
    sys.exit("the dump failed")
out = (work / "dump.out").read_text().split("\n")

# ---- The program's atoms in the PDB's order ----

zeb_atoms = [l.split() for l in out if l.startswith("A ")]
to_pdb = [index[(s if s != "-" else "", r, n)] for (_, s, r, n, *_rest) in zeb_atoms]
if len(zeb_atoms) != len(atoms):
    o.failures.append("%d atoms in the program, %d in the PDB" % (len(zeb_atoms), len(atoms)))
for row, k in zip(zeb_atoms, to_pdb):
    model.x[k] = [float(v) for v in row[4:7]]
model.invalidate()
terms_cache.clear()
partner = [-1] * len(atoms)
for l in out:
    if l.startswith("B "):
        i, j = (to_pdb[int(v) - 1] for v in l.split()[1:3])
        partner[i], partner[j] = j, i
model.partner = partner
if any(l.startswith("S aborted") for l in out):
    o.failures.append("a script of the dump stopped")

log = [l[2:] for l in out if l.startswith("L ")]
energies = [[float(v) for v in l.split()[1:4]] for l in out if l.startswith("E ")]
rmsd = {index[tuple(l.split()[1:4])]: float(l.split()[4]) for l in out if l.startswith("R ")}

# The T lines in the order of the commands.
terms_out = [l for l in out if l.startswith("T ")]
t = 0


def compare_terms(k, got, tag, cached=False):
    """The program's three terms of proton k against the model (cached: on the unmoved coordinates)."""
    want = terms(k) if cached else model.terms(k)
    for name, g, w in zip(("anisotropy", "electric field", "ring current"), got, want):
        if abs(g - w) > 1e-12 * max(1.0, abs(w)):
            o.failures.append("%s %s of %s: %.17g, want %.17g" % (tag, name, label(k), g, w))
    return want


def next_terms():
    global t
    f = terms_out[t].split()
    t += 1
    return index[(f[1], f[2], f[3])], [float(v) for v in f[4:7]]


# 1. The terms of every proton with the table's lists.
for k in protons:
    kk, got = next_terms()
    compare_terms(kk, got, "protease", cached=True)
counted = {"anis": 0, "elec": 0, "ring": 0}
for k in protons:
    a, e, r = terms(k)
    counted["anis"] += a != 0.0
    counted["elec"] += e != 0.0
    counted["ring"] += r != 0.0
if min(counted.values()) < 50:
    o.failures.append("too few protons feel each term: %s" % counted)

# 2. Energies of the three classes, both kernels.


def energy():
    e = 0.0
    for g, v in zip(singles, obs_single):
        e += sm.single_energy(sm.f32(0.1), sm.f32(0.3), False, calc(g), v)
    for g, v in zip(squares, obs_square):
        e += sm.single_energy(0.7, 0.1, True, calc(g), v)
    for (a, b), (va, vb) in zip(used_pairs, obs_pair):
        e += sm.multiple_energy(0.3, 0.6, calc([a]), calc([b]), va, vb)
    return e


want = energy()
plain, fast, left = energies[0]
o.close("energy of the plain kernel", [plain / want], [1.0], 1e-12)
o.close("energy of the fast kernel", [fast / want], [1.0], 1e-12)
if left:
    o.failures.append("%d assignments left out" % left)
pieces = set()
for (a, b), (va, vb) in zip(used_pairs, obs_pair):
    dc, do = abs(calc([a]) - calc([b])), abs(va - vb)
    pieces.add(1 if dc > do else 2 if dc >= do / 2 else 3)
if pieces != {1, 2, 3}:
    o.failures.append("the pairs cover the pieces %s of the spread term" % sorted(pieces))
inside = sum(abs(calc(g) - v) < 0.1 for g, v in zip(squares, obs_square))
if not 0 < inside < len(squares):
    o.failures.append("%d of %d square-well assignments inside the well" % (inside, len(squares)))

# 3. The listing, its summary and RMSD.
want_rows, sumsq, n, viol, want_rmsd = [], 0.0, 0, 0, {}


def means(ks):
    t3 = np.array([terms(k) for k in ks]).mean(axis=0)
    rc = float(np.mean([rcoil.get(k, 0.0) for k in ks]))
    return rc, t3


def rows(ks, delta, obs):
    rc, (ma, me, mr_) = means(ks)
    out_ = [name_of[k] for k in ks[:-1]]
    out_.append(name_of[ks[-1]] + (delta, rc + ma + me + mr_, obs, rc, ma, me, mr_))
    return out_


for groups, obs in ((singles, obs_single), (squares, obs_square)):
    for g, v in zip(groups, obs):
        d = calc(g) - v
        sumsq += d * d
        n += 1
        if abs(d) > 0.3:
            viol += 1
            want_rows += rows(g, d, v)
            for k in g:
                want_rmsd[k] = abs(d)
for (a, b), (va, vb) in zip(used_pairs, obs_pair):
    ca, cb = calc([a]), calc([b])
    swap = abs(ca - vb) + abs(cb - va) < abs(ca - va) + abs(cb - vb)
    pa, pb = (vb, va) if swap else (va, vb)
    da, db = ca - pa, cb - pb
    sumsq += da * da + db * db
    n += 2
    if abs(da) + abs(db) > 0.3:
        viol += 1
        want_rows += rows([a], da, pa) + rows([b], db, pb)
        want_rmsd[a], want_rmsd[b] = da, db
atom_names = set(name_of)


def row_atom(line):
    return (line[:4].strip(), line[4:8].strip(), line[12:16].strip())


listed = [l for l in log if len(l) >= 16 and row_atom(l) in atom_names]
if len(listed) != len(want_rows):
    o.failures.append("%d listing rows, want %d" % (len(listed), len(want_rows)))
for line, w in zip(listed, want_rows):
    if row_atom(line) != tuple(w[:3]):
        o.failures.append("row %r, want atom %s" % (line, w[:3]))
    elif len(w) > 3:
        got = [float(line[16 + 7 * j:23 + 7 * j]) for j in range(7)]
        if max(abs(g - x) for g, x in zip(got, w[3:])) > 0.0005 + 1e-9:
            o.failures.append("row %r, want %s" % (line, ["%.4f" % x for x in w[3:]]))
summary = [l.rstrip() for l in log if l.startswith(("RMS error = ", "Number of violations: "))]
want_summary = ["RMS error = %15.3f" % np.sqrt(sumsq / n), "Number of violations: %9.3f" % viol]
if summary[-2:] != want_summary:
    o.failures.append("summary %s, want %s" % (summary[-2:], want_summary))
for k, v in rmsd.items():
    w = want_rmsd.get(k, -7.0)
    if abs(v - w) > 1e-9:
        o.failures.append("RMSD of %s: %.6f, want %.6f" % (label(k), v, w))
if len(want_rmsd) < 10 or len(want_rmsd) == len(rmsd):
    o.failures.append("the listing should hold some assignments and not all (%d of %d)" % (len(want_rmsd), len(rmsd)))

# 4. The cut-offs, the worked anisotropy value and the reversed rings.
for k, p in moves:
    model.move(k, p)
forward_ring = None
for k, p, which, inside_ in probes:
    model.move(k, p)
    kk, got = next_terms()
    compare_terms(kk, got, "probe")
    if (got[which] != 0.0) != inside_:
        o.failures.append("probe %s at %s: term %d is %r, counted should be %s" % (label(k), p, which, got[which], inside_))
    if p == (100.0 + F, 100.0, 103.0):  # the bond and its side-chain copy: -22/81 each
        o.close("proton on the plane normal at 3 A", [got[0]], [-44.0 / 81.0], 1e-12)
    if p == probes[5][1]:
        forward_ring = got
model.bonds, model.charges, model.amides, model.alphas = [], [], [], []
model.rings = []
model.add_ring(list(reversed(ring_atoms)), "PHE")
model.add_ring(list(reversed(tyr_atoms)), "TYR")
model.move(probe_ring, probes[5][1])
kk, got = next_terms()
compare_terms(kk, got, "reversed ring")
o.close("planar ring listed the other way round", [got[2]], [forward_ring[2]], 1e-12)
for k in near_tyr:
    kk, got = next_terms()
    compare_terms(kk, got, "reversed ring")
worked = sm.multiple_energy(0.1, 0.1, 1.0, 1.2, 1.5, 1.0)
o.close("worked value of the multiple-shift potential", [worked], [0.00985], 1e-15)
o.close("worked value, plain and fast kernels", energies[-1][:2], [worked, worked], 1e-12)
print("%d protons, %d assignments, %d listing rows, %d probes" % (len(protons), n, len(listed), len(probes)))
sys.exit(o.finish())
