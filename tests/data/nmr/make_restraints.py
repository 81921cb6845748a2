#!/usr/bin/env python3
"""NOE, scalar-coupling and orientation restraint sets from the prepared proteins.

  make_restraints.py            write the tables beside this script
  make_restraints.py --check    exit 1 when a committed file differs from what
                                data/proteins gives now (run after those change)

NOE restraints (pept.tbl, 1hpv.tbl, 3al1.tbl) come from the H-H distances; couplings
(pept_coup.tbl, 3al1_coup.tbl for COUPling, pept_oneb.tbl, 3al1_oneb.tbl for
ONEBond) from the backbone dihedrals with the default curves, so that a
script can read them into any class.  Orientation restraints of the
backbone N-H bonds (3al1_dani.tbl, 1hpv_dani.tbl: relaxation-rate ratios
R2/R1; 3al1_sani.tbl, 1hpv_sani.tbl: susceptibility anisotropies) refer to
four pseudo-atoms that 3al1_frame.inp and 1hpv_frame.inp add to the
structure (segment ANI: origin OO and atoms Z, X, Y on the axes of a frame
turned at random); each table sets its class's coefficients first.
Pseudo-contact shifts of the amide protons and residual dipolar couplings of
the amide N-H pairs of 3al1 and 1hpv (3al1_pcs.tbl, 3al1_rdc.tbl, 1hpv_...)
come from a metal placed near the protein with a known tensor in a turned
frame of pseudo-atoms (written to 3al1_tensor.pdb, 1hpv_tensor.pdb), with
seeded normal noise.
Cross-correlated rates of the same metal with the amide N (coupled) and H
(detected) of 3al1 and 1hpv (3al1_ccr.tbl, 1hpv_ccr.tbl), and the directions
of the amide N-H vectors as polar angles (3al1_xang.tbl, 1hpv_xang.tbl), with
seeded normal noise on the rates and on both angles.

Chemical shifts: carb_grid.tbl is a CARBon table of expected CA and CB
secondary shifts on a 36 x 36 phi/psi grid (smooth helix and sheet bumps);
NAME_carb.tbl (pept, 3al1, 1hpv) holds random-coil CA and CB shifts and the
restraints of every residue with both backbone neighbours, observed = random
coil + the grid's value at the residue's cell + normal noise (0.3 ppm).
NAME_prot.tbl is a PROTon body: random-coil shifts, the backbone C=O and C-N
anisotropy bonds and those of the side-chain carbonyls and amides (COOH for
ASP and GLU), the backbone charges, the aromatic rings and the alpha
protons, then HA, H and the methyl groups as single sets (class SING) and
the methylene pairs as MULTiple assignments (class PAIR, a third of them
with the two shifts given the other way round); observed = the shift model
of tests/oracle/shift_model.py on the PDB coordinates + normal noise
(0.1 ppm).

Protons are taken as units: a single hydrogen, or the group of hydrogens on
one heavy atom (methyl, methylene, NH2, NH3) or the symmetric ring protons of
PHE and TYR (HD1/HD2, HE1/HE2), which NOE data cannot tell apart.  A group is
selected by its name pattern (common prefix and "+" for the last digit) when
the pattern picks exactly the group in its residue, so that the selections do
not depend on which of the geminal protons carries which number.  A unit
pair's distance is the r^-6 mean over its atom pairs, as the default R-6
averaging takes it; an OR restraint's distance combines its pairs by
(sum R_p^-6)^(-1/6).  Pairs up to 5 A are drawn in the order of the
program's own random generator, the target distance gets 10 % normal noise
from its gauss (both seeded, so the files are reproducible) and falls into
the usual bins 1.8-2.7, 3.3, 5.0 and 6.0 A; a fifth of the restraints are
ambiguous, with one or two further pairs of the same first unit.

For examples/nmr_anneal.inp it also writes, into data/nmr/, a larger NOE set
of pept, restraints on its backbone dihedrals (phi and psi of the known
structure with 10 degrees of normal noise, a flat bottom of 20 degrees either
side) and the start of the annealing: pept with every phi and psi set to
180 degrees by turning the atoms beyond each bond about it.
"""
import math
import os
import sys

try:
    import numpy  # noqa: F401  (the shift model of the proton tables)
except ImportError:  # the Debian interpreter carries numpy
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
from zeb_random import ZebRandom  # noqa: E402

# protein, restraints, seed, output (beside this script unless a path from the root is given)
SETS = (("pept", 80, 4711.0, "pept.tbl"), ("1hpv", 3000, 2718.0, "1hpv.tbl"),
        ("pept", 200, 1123.0, "data/nmr/pept_noe.tbl"), ("3al1", 120, 3141.0, "3al1.tbl"))
CUTOFF = 5.0      # largest unit distance restrained
OR_CUTOFF = 6.0   # largest distance of an alternative pair
BINS = (2.7, 3.3, 5.0, 6.0)
RING_PAIRS = {"PHE": (("HD1", "HD2"), ("HE1", "HE2")), "TYR": (("HD1", "HD2"), ("HE1", "HE2"))}
WATERS = ("HOH", "WAT", "TIP3")


def read_pdb(path):
    atoms = []
    for raw in open(path, encoding="latin-1"):
        if not raw.startswith(("ATOM", "HETATM")):
            continue
        line = raw.rstrip("\n").ljust(80)
        atoms.append({
            "name": line[12:16].strip(), "resname": line[17:21].strip(), "resid": line[22:27].strip(),
            "segid": line[72:76].strip(), "element": line[76:78].strip(),
            "xyz": (float(line[30:38]), float(line[38:46]), float(line[46:54])),
        })
    return atoms


def dist(a, b):
    return math.sqrt(sum((p - q) ** 2 for p, q in zip(a["xyz"], b["xyz"])))


def residues(atoms):
    out = {}
    for k, a in enumerate(atoms):
        out.setdefault((a["segid"], a["resid"]), []).append(k)
    return out


def units_of(atoms):
    """The proton units: lists of atom indices, each with its selection text."""
    units = []
    for (segid, resid), members in residues(atoms).items():
        if atoms[members[0]]["resname"] in WATERS:
            continue
        hyd = [k for k in members if atoms[k]["element"] == "H"]
        heavy = [k for k in members if atoms[k]["element"] != "H"]
        parent = {}
        for h in hyd:
            parent.setdefault(min(heavy, key=lambda j: dist(atoms[h], atoms[j])), []).append(h)
        groups = [g for g in parent.values()]
        ring = RING_PAIRS.get(atoms[members[0]]["resname"], ())
        for pair in ring:
            ks = [k for k in hyd if atoms[k]["name"] in pair]
            if len(ks) == 2:
                groups = [g for g in groups if not set(g) & set(ks)] + [ks]
        for g in groups:
            g = sorted(g)
            units.append((g, selection(atoms, members, g)))
    return units


def selection(atoms, members, group):
    a = atoms[group[0]]
    head = "segid %s and resid %s and " % (a["segid"], a["resid"])
    names = [atoms[k]["name"] for k in group]
    if len(group) == 1:
        return "( %sname %s )" % (head, names[0])
    prefix = os.path.commonprefix(names)
    picked = [k for k in members if atoms[k]["name"][:-1] == prefix and atoms[k]["name"][-1:].isdigit()]
    if all(len(n) == len(prefix) + 1 for n in names) and sorted(picked) == group:
        return "( %sname %s+ )" % (head, prefix)
    return "( %s( %s ) )" % (head, " or ".join("name " + n for n in names))


def unit_distance(atoms, u, v):
    s = sum(dist(atoms[i], atoms[j]) ** -6 for i in u for j in v)
    return (s / (len(u) * len(v))) ** (-1.0 / 6.0)


def grid_pairs(atoms, units, cutoff):
    """Unit pairs (a, b, distance) with a < b whose r^-6 distance is at most cutoff."""
    # The r^-6 mean is never below the shortest atom distance, so a unit pair
    # qualifies only when one of its atom pairs is within the cut-off.
    owner = {}
    cells = {}
    for u, (members, _) in enumerate(units):
        for k in members:
            owner[k] = u
            c = tuple(int(math.floor(x / cutoff)) for x in atoms[k]["xyz"])
            cells.setdefault(c, []).append(k)
    near = set()
    for c, ks in cells.items():
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                for dz in (-1, 0, 1):
                    for j in cells.get((c[0] + dx, c[1] + dy, c[2] + dz), ()):
                        for i in ks:
                            if owner[i] < owner[j] and dist(atoms[i], atoms[j]) <= cutoff:
                                near.add((owner[i], owner[j]))
    out = []
    for a, b in sorted(near):
        d = unit_distance(atoms, units[a][0], units[b][0])
        if d <= cutoff:
            out.append((a, b, d))
    return out


def upper_bin(d):
    for b in BINS:
        if d + 0.2 <= b:
            return b
    return max(BINS[-1], round(d + 0.5, 1))


def restraints(name, count, seed):
    atoms = read_pdb(os.path.join(ROOT, "data", "proteins", name + ".pdb"))
    units = units_of(atoms)
    pairs = grid_pairs(atoms, units, CUTOFF)
    alternatives = {}
    for a, b, d in grid_pairs(atoms, units, OR_CUTOFF):
        alternatives.setdefault(a, []).append((b, d))
        alternatives.setdefault(b, []).append((a, d))
    rng = ZebRandom(seed)
    order = sorted(range(len(pairs)), key=lambda k: rng.ggubfs())
    lines = ["! NOE restraints from the H-H distances of data/proteins/%s.pdb" % name,
             "! written by tests/data/nmr/make_restraints.py; do not edit"]
    for k in order[:count]:
        a, b, d = pairs[k]
        chosen = [(a, b, d)]
        if rng.ggubfs() < 0.2:
            others = [(w, dw) for w, dw in alternatives.get(a, ()) if w != b]
            for _ in range(1 if rng.ggubfs() < 0.5 else 2):
                if not others:
                    break
                w, dw = others.pop(int(rng.ggubfs() * len(others)))
                chosen.append((a, w, dw))
        r = sum(p[2] ** -6 for p in chosen) ** (-1.0 / 6.0)
        target = max(1.8, round(r * (1.0 + rng.gauss(0.0, 0.1)), 2))
        upper = upper_bin(target)
        first = chosen[0]
        lines.append("assign %s" % units[first[0]][1])
        lines.append("       %s  %.2f %.2f %.2f" % (units[first[1]][1], target, target - 1.8, upper - target))
        for p in chosen[1:]:
            lines.append("    or %s" % units[p[0]][1])
            lines.append("       %s" % units[p[1]][1])
    return "\n".join(lines) + "\n"


# Couplings: protein, seed.
COUPLING_SETS = (("pept", 1618.0), ("3al1", 5772.0))
# The default Karplus curve of COUPling (its single-precision coefficients)
# and the one-bond curve of ONEBond.
KARPLUS = (6.980000019073486, -1.3799999952316284, 1.7200000286102295, -60.0)
ONEBOND = (140.3, 1.4, -4.1, 2.0, 138.0, 138.0, 30.0)


def dihedral(a, b, c, d):
    """The dihedral a-b-c-d in degrees, IUPAC sign, from atan2."""
    def sub(u, v):
        return [p - q for p, q in zip(u, v)]

    def cross(u, v):
        return [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]

    def dot(u, v):
        return sum(p * q for p, q in zip(u, v))
    b1, b2, b3 = sub(b["xyz"], a["xyz"]), sub(c["xyz"], b["xyz"]), sub(d["xyz"], c["xyz"])
    n1, n2 = cross(b1, b2), cross(b2, b3)
    m = cross(n1, b2)
    x, y = dot(n1, n2) * math.sqrt(dot(b2, b2)), dot(m, n2)
    return math.degrees(math.atan2(-y, x))


def backbone(atoms):
    """Per chain, the residues in order with their N, CA and C; a residue
    whose C is not bonded to the next N ends a run."""
    runs, run, last = [], [], None
    for (segid, resid), members in residues(atoms).items():
        names = {atoms[k]["name"]: atoms[k] for k in members}
        if not all(n in names for n in ("N", "CA", "C")):
            continue
        res = {"segid": segid, "resid": resid, "N": names["N"], "CA": names["CA"], "C": names["C"]}
        if last is None or last["segid"] != segid or dist(last["C"], res["N"]) > 2.0:
            if run:
                runs.append(run)
            run = []
        run.append(res)
        last = res
    if run:
        runs.append(run)
    return runs


def atom_sel(res, name):
    return "(segid %s and resid %s and name %s)" % (res["segid"], res["resid"], name)


def couplings(name, seed):
    """COUPling on phi (C-N-CA-C) and ONEBond on phi and psi of every residue that has them."""
    atoms = read_pdb(os.path.join(ROOT, "data", "proteins", name + ".pdb"))
    rng = ZebRandom(seed)
    head = "! %s restraints from the backbone dihedrals of data/proteins/%s.pdb\n" \
           "! written by tests/data/nmr/make_restraints.py; do not edit\n"
    coup, oneb = [head % ("COUPling", name)], [head % ("ONEBond", name)]
    a, b, c, delta = KARPLUS
    A, B, C, D, p1, p2, p3 = ONEBOND
    for run in backbone(atoms):
        for k in range(1, len(run)):
            prev, res = run[k - 1], run[k]
            phi = dihedral(prev["C"], res["N"], res["CA"], res["C"])
            x = math.radians(phi + delta)
            j = a * math.cos(x) ** 2 + b * math.cos(x) + c + rng.gauss(0.0, 0.4)
            err = round(0.3 + 0.4 * rng.ggubfs(), 2)
            phi_sel = [atom_sel(prev, "C"), atom_sel(res, "N"), atom_sel(res, "CA"), atom_sel(res, "C")]
            coup.append("assign %s %s\n       %s %s  %.2f %.2f\n" % (tuple(phi_sel) + (j, err)))
            if k + 1 < len(run):
                nxt = run[k + 1]
                psi = dihedral(res["N"], res["CA"], res["C"], nxt["N"])
                t1, t2 = math.radians(phi), math.radians(psi)
                jo = (A + B * math.sin(t2 + math.radians(p1)) + C * math.cos(2 * (t2 + math.radians(p2))) +
                      D * math.cos(2 * (t1 + math.radians(p3))) + rng.gauss(0.0, 1.0))
                err = round(0.5 + rng.ggubfs(), 2)
                psi_sel = [atom_sel(res, "N"), atom_sel(res, "CA"), atom_sel(res, "C"), atom_sel(nxt, "N")]
                oneb.append("assign %s %s\n       %s %s\n       %s %s\n       %s %s  %.2f %.2f\n"
                            % (tuple(phi_sel + psi_sel) + (jo, err)))
    return {name + "_coup.tbl": "".join(coup), name + "_oneb.tbl": "".join(oneb)}


def dihedral_restraints(name, seed):
    """RESTraints DIHEdral assignments on phi and psi of every residue that has them."""
    atoms = read_pdb(os.path.join(ROOT, "data", "proteins", name + ".pdb"))
    rng = ZebRandom(seed)
    lines = ["! Dihedral restraints on phi and psi of data/proteins/%s.pdb (10 degrees of noise)" % name,
             "! written by tests/data/nmr/make_restraints.py; do not edit"]
    for run in backbone(atoms):
        for k, res in enumerate(run):
            quads = []
            if k > 0:
                quads.append([(run[k - 1], "C"), (res, "N"), (res, "CA"), (res, "C")])
            if k + 1 < len(run):
                quads.append([(res, "N"), (res, "CA"), (res, "C"), (run[k + 1], "N")])
            for q in quads:
                angle = dihedral(*[r[n] for r, n in q])
                target = angle + rng.gauss(0.0, 10.0)
                target -= 360.0 * round(target / 360.0)
                sel = [atom_sel(r, n) for r, n in q]
                lines.append("assign %s %s" % (sel[0], sel[1]))
                lines.append("       %s %s  1.0 %7.1f 20.0 2" % (sel[2], sel[3], target))
    return "\n".join(lines) + "\n"


def rotate_about(p, origin, axis, angle):
    """p turned by angle (radians) about the line through origin along the unit axis."""
    v = [a - b for a, b in zip(p, origin)]
    c, s = math.cos(angle), math.sin(angle)
    d = sum(a * b for a, b in zip(axis, v))
    cr = [axis[1] * v[2] - axis[2] * v[1], axis[2] * v[0] - axis[0] * v[2], axis[0] * v[1] - axis[1] * v[0]]
    return tuple(o + vi * c + ci * s + ai * d * (1 - c) for o, vi, ci, ai in zip(origin, v, cr, axis))


def extended(name):
    """The PDB file of name with every backbone phi and psi at 180 degrees."""
    path = os.path.join(ROOT, "data", "proteins", name + ".pdb")
    raw = open(path, encoding="latin-1").read().split("\n")
    atoms = read_pdb(path)
    # Covalent bonds from distances; the disulphide is left out, so that the chain can open.
    n = len(atoms)
    nbr = [[] for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            hydrogen = "H" in (atoms[i]["element"], atoms[j]["element"])
            if atoms[i]["element"] == atoms[j]["element"] == "S":
                continue
            if dist(atoms[i], atoms[j]) <= (1.3 if hydrogen else 1.95):
                nbr[i].append(j)
                nbr[j].append(i)
    index = {id(a): k for k, a in enumerate(atoms)}

    def beyond(b, c):
        """The atoms on c's side of the bond b-c (None when the bond is in a ring)."""
        seen, todo = {c}, [c]
        while todo:
            k = todo.pop()
            for m in nbr[k]:
                if (k, m) == (c, b) or m in seen:
                    continue
                if m == b:
                    return None
                seen.add(m)
                todo.append(m)
        return seen

    for run in backbone(atoms):
        for k, res in enumerate(run):
            quads = []
            if k > 0:
                quads.append([run[k - 1]["C"], res["N"], res["CA"], res["C"]])
            if k + 1 < len(run):
                quads.append([res["N"], res["CA"], res["C"], run[k + 1]["N"]])
            for q in quads:
                b, c = index[id(q[1])], index[id(q[2])]
                moving = beyond(b, c)
                if moving is None:
                    continue
                turn = math.radians(180.0 - dihedral(*q))
                axis = [p - o for p, o in zip(atoms[c]["xyz"], atoms[b]["xyz"])]
                length = math.sqrt(sum(x * x for x in axis))
                axis = [x / length for x in axis]
                origin = atoms[b]["xyz"]
                for m in moving:
                    atoms[m]["xyz"] = rotate_about(atoms[m]["xyz"], origin, axis, turn)
    out = ["REMARK   1 %s with every backbone phi and psi at 180 degrees, the start of" % name,
           "REMARK   1 examples/nmr_anneal.inp; written by tests/data/nmr/make_restraints.py"]
    k = 0
    for line in raw:
        if line.startswith("REMARK"):
            continue
        if line.startswith(("ATOM", "HETATM")):
            x, y, z = atoms[k]["xyz"]
            line = line[:30] + "%8.3f%8.3f%8.3f" % (x, y, z) + line[54:]
            k += 1
        out.append(line)
    return "\n".join(out).rstrip("\n") + "\n"


# Orientation restraints: protein, seed, DANI coefficients (tau ns,
# anisotropy, rhombicity, 1H and 15N MHz), SANI coefficients (c0, c1, c2).
FRAME_SETS = (("3al1", 1414.0, (4.2, 1.35, 0.25, 600.13, 60.82), (0.2, 2.5, 0.6)),
              ("1hpv", 1732.0, (10.5, 1.2, 0.4, 600.13, 60.82), (-0.3, 3.0, 0.35)))
FRAME_AXES = (2.0, 1.5, 1.0)   # lengths of the z, x and y pseudo-atom axes (A)
FRAME_OFFSET = 25.0            # the origin's distance from the protein's centre along x (A)


def single(v):
    """A value as the program stores a class constant: rounded to single precision, widened."""
    import struct
    return struct.unpack("f", struct.pack("f", v))[0]


def dani_ratio(coef, cx, cy, cz):
    """R2/R1 of a 15N-1H bond with squared direction cosines cx, cy, cz in the diffusion frame."""
    NS, W, CSA, TWO15, KD = 9.999999717180685e-10, 6283185.4820251465, -0.00015999999595806003, \
        0.13333334028720856, 259932067.19796523
    c0, c1, c2, c3, c4 = (single(v) for v in coef)
    tau = c0 * NS
    r = (c1 - 1.0) * c2
    q = (3.0 + r) / (3.0 - r)
    a = c1 * (1.0 + q) / 2.0 + q + 1.0
    dx, dy, dz = 1.0 / (2.0 * tau * a), q / (2.0 * tau * a), c1 * (1.0 + q) / (4.0 * tau * a)
    S, P = dx + dy + dz, dx * dy + dx * dz + dy * dz
    D = S / 3.0
    s = math.sqrt(S * S / 9.0 - P / 3.0)
    times = (1.0 / (4 * dx + dy + dz), 1.0 / (dx + 4 * dy + dz), 1.0 / (dx + dy + 4 * dz),
             1.0 / (6 * (D + s)), 1.0 / (6 * (D - s)))
    d = (3.0 * (cx * cx + cy * cy + cz * cz) - 1.0) / 2.0
    e = ((dx - D) / s * (3 * cx * cx + 6 * cy * cz - 1) + (dy - D) / s * (3 * cy * cy + 6 * cx * cz - 1) +
         (dz - D) / s * (3 * cz * cz + 6 * cx * cy - 1)) / 6.0
    weights = (6 * cy * cz, 6 * cx * cz, 6 * cx * cy, d - e, d + e)

    def J(w):
        return sum(A * t / (1.0 + w * w * t * t) for A, t in zip(weights, times))
    wh, wn = W * c3, -W * c4
    c2csa = TWO15 * (CSA * wn) ** 2
    r1 = KD * (J(wh - wn) + 3 * J(wn) + 6 * J(wh + wn)) + c2csa / 2 * J(wn)
    r2 = KD / 2 * (4 * J(0) + J(wh - wn) + 3 * J(wn) + 6 * J(wh) + 6 * J(wh + wn)) + c2csa / 12 * (4 * J(0) + 3 * J(wn))
    return r2 / r1


def sani_value(coef, u, p, q):
    """c1 (3 u^2 - 1) + c0 + 1.5 c1 c2 (1 - u^2) cos 2 phi, with cos 2 phi from the projections p and q."""
    c0, c1, c2 = (single(v) for v in coef)
    m = p * p + q * q
    az = 1.5 * c1 * c2 * (1.0 - u * u) * (p * p - q * q) / m if m > 0 else 0.0
    return c1 * (3.0 * u * u - 1.0) + c0 + az


def frame_of(atoms, rng):
    """The origin and the three axis points of a frame turned at random, beside the protein, to 3 decimals."""
    w = [rng.gauss(0.0, 1.0) for _ in range(4)]
    n = math.sqrt(sum(v * v for v in w))
    qw, qx, qy, qz = (v / n for v in w)
    rot = [[1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)],
           [2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)],
           [2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)]]
    centre = [sum(a["xyz"][k] for a in atoms) / len(atoms) for k in range(3)]
    origin = [round(centre[0] + FRAME_OFFSET, 3), round(centre[1], 3), round(centre[2], 3)]
    # The columns of rot are the z, x and y directions.
    points = [origin]
    for col, length in enumerate(FRAME_AXES):
        points.append([round(origin[k] + length * rot[k][col], 3) for k in range(3)])
    return points


FRAME_NAMES = ("OO", "Z", "X", "Y")


def frame_script(name, points):
    lines = ["! the four pseudo-atoms of the orientation restraints of data/proteins/%s.pdb" % name,
             "! written by tests/data/nmr/make_restraints.py; do not edit",
             "topology", "  mass ANIS 100.0", "  residue ANI", "    group"]
    lines += ["    atom %s type=ANIS charge=0 end" % n for n in FRAME_NAMES]
    lines += ["  end", "end", "segment name=ANI molecule name=ANI number=1 end end"]
    for n, p in zip(FRAME_NAMES, points):
        for axis, v in zip("xyz", p):
            lines.append("do (%s = %.3f) (segid ANI and name %s)" % (axis, v, n))
    return "\n".join(lines) + "\n"


def amide_bonds(atoms):
    """(N, H) of every residue that has both, in file order."""
    out = []
    for (segid, resid), members in residues(atoms).items():
        names = {atoms[k]["name"]: atoms[k] for k in members}
        if "N" in names and "H" in names:
            out.append((names["N"], names["H"]))
    return out


def orientations(name, seed, dani_coef, sani_coef):
    atoms = read_pdb(os.path.join(ROOT, "data", "proteins", name + ".pdb"))
    rng = ZebRandom(seed)
    points = frame_of(atoms, rng)
    o = points[0]
    axes = [[p[k] - o[k] for k in range(3)] for p in points[1:]]  # z, x, y

    def dot(u, v):
        return sum(a * b for a, b in zip(u, v))
    frame_sel = " ".join("(segid ANI and name %s)" % n for n in FRAME_NAMES)
    head = "! %s restraints of the N-H bonds of data/proteins/%s.pdb in the frame of %s_frame.inp\n" \
           "! written by tests/data/nmr/make_restraints.py; do not edit\n"
    dani = [head % ("DANIsotropy", name, name), "coefficient %s\n" % " ".join("%g" % v for v in dani_coef)]
    sani = [head % ("SANIsotropy", name, name), "coefficient %s\n" % " ".join("%g" % v for v in sani_coef)]
    for n_atom, h_atom in amide_bonds(atoms):
        b = [h - n for h, n in zip(h_atom["xyz"], n_atom["xyz"])]
        bb = dot(b, b)
        cz, cx, cy = (dot(a, b) ** 2 / (dot(a, a) * bb) for a in axes)
        ratio = dani_ratio(dani_coef, cx, cy, cz)
        obs = ratio * (1.0 + rng.gauss(0.0, 0.03))
        err = round(0.02 * ratio + 0.2 * rng.ggubfs(), 2)
        bond_sel = "(segid %s and resid %s and name N) (segid %s and resid %s and name H)" % (
            n_atom["segid"], n_atom["resid"], h_atom["segid"], h_atom["resid"])
        dani.append("assign %s\n       %s  %.3f %.2f\n" % (frame_sel, bond_sel, obs, err))
        u = dot(axes[0], b) / math.sqrt(dot(axes[0], axes[0]) * bb)
        p = dot(axes[1], b) / math.sqrt(dot(axes[1], axes[1]))
        q = dot(axes[2], b) / math.sqrt(dot(axes[2], axes[2]))
        value = sani_value(sani_coef, u, p, q) + rng.gauss(0.0, 0.3)
        err = round(0.1 + 0.3 * rng.ggubfs(), 2)
        sani.append("assign %s\n       %s  %.3f %.2f\n" % (frame_sel, bond_sel, value, err))
    return {name + "_frame.inp": frame_script(name, points), name + "_dani.tbl": "".join(dani),
            name + "_sani.tbl": "".join(sani)}


# ---- Chemical shifts ----

SHIFT_SETS = (("pept", 2236.0), ("3al1", 1414.0), ("1hpv", 1732.0))
GRID_STEPS = 36
RESNAMES = {"CYX": "CYS", "HID": "HIS", "HIE": "HIS", "HIP": "HIS"}
# Random-coil CA and CB shifts (ppm); glycine has no CB and carries no restraint.
RCOIL_C = {"ALA": (52.5, 19.1), "ARG": (56.0, 30.9), "ASN": (53.1, 38.9), "ASP": (54.2, 41.1),
           "CYS": (58.2, 28.0), "GLN": (55.7, 29.4), "GLU": (56.6, 29.9), "HIS": (55.0, 29.0),
           "ILE": (61.1, 38.8), "LEU": (55.1, 42.4), "LYS": (56.2, 33.1), "MET": (55.4, 32.9),
           "PHE": (57.7, 39.6), "PRO": (63.3, 32.1), "SER": (58.3, 63.8), "THR": (61.8, 69.8),
           "TRP": (57.5, 29.6), "TYR": (57.9, 38.8), "VAL": (62.2, 32.9)}


def bump(phi, psi, phi0, psi0, width):
    """A Gaussian on the torus of the two angles (degrees)."""
    dp = (phi - phi0 + 180.0) % 360.0 - 180.0
    dq = (psi - psi0 + 180.0) % 360.0 - 180.0
    return math.exp(-(dp * dp + dq * dq) / (2.0 * width * width))


def grid_value(p, q):
    """Expected CA and CB secondary shifts of cell (p, q), as written (3 decimals)."""
    phi, psi = 360.0 * p / GRID_STEPS - 180.0, 360.0 * q / GRID_STEPS - 180.0
    helix, sheet, left = bump(phi, psi, -63, -42, 35), bump(phi, psi, -120, 130, 45), bump(phi, psi, 60, 40, 30)
    ca = 3.1 * helix - 1.5 * sheet + 0.8 * left
    cb = -0.6 * helix + 2.0 * sheet - 0.4 * left
    return round(ca, 3), round(cb, 3)


def grid_position(angle):
    """The cell position of a usual backbone angle (degrees): the nearest, 0 taken as the last."""
    i = int(math.floor((180.0 + angle) * GRID_STEPS / 360.0 + 0.5))
    return GRID_STEPS if i == 0 else i


def carbon_grid():
    lines = ["! expected CA and CB secondary shifts on a %d x %d phi/psi grid" % (GRID_STEPS, GRID_STEPS),
             "! written by tests/data/nmr/make_restraints.py; do not edit",
             "phistep %d psistep %d" % (GRID_STEPS, GRID_STEPS)]
    for q in range(1, GRID_STEPS + 1):
        for p in range(1, GRID_STEPS + 1):
            ca, cb = grid_value(p, q)
            lines.append("expected %d %d %.3f 1.0 %.3f 1.2" % (p, q, ca, cb))
    return "\n".join(lines) + "\n"


def carbon_shifts(name, seed):
    atoms = read_pdb(os.path.join(ROOT, "data", "proteins", name + ".pdb"))
    rng = ZebRandom(seed)
    lines = ["! CA and CB shifts simulated from data/proteins/%s.pdb on carb_grid.tbl" % name,
             "! written by tests/data/nmr/make_restraints.py; do not edit"]
    types = sorted({a["resname"] for a in atoms if RESNAMES.get(a["resname"], a["resname"]) in RCOIL_C})
    for t in types:
        ca, cb = RCOIL_C[RESNAMES.get(t, t)]
        lines.append("rcoil (resname %s and name CA) %.1f %.1f" % (t, ca, cb))
    for run in backbone(atoms):
        for k in range(1, len(run) - 1):
            prev, res, nxt = run[k - 1], run[k], run[k + 1]
            rname = RESNAMES.get(res["CA"]["resname"], res["CA"]["resname"])
            if rname not in RCOIL_C:
                continue
            phi = dihedral(prev["C"], res["N"], res["CA"], res["C"])
            psi = dihedral(res["N"], res["CA"], res["C"], nxt["N"])
            ca, cb = grid_value(grid_position(phi), grid_position(psi))
            rca, rcb = RCOIL_C[rname]
            oca = rca + ca + rng.gauss(0.0, 0.3)
            ocb = rcb + cb + rng.gauss(0.0, 0.3)
            sel = [atom_sel(prev, "C"), atom_sel(res, "N"), atom_sel(res, "CA"), atom_sel(res, "C"), atom_sel(nxt, "N")]
            lines.append("assign %s %s %s\n       %s %s  %.2f %.2f" % (tuple(sel) + (oca, ocb)))
    return "\n".join(lines) + "\n"


# Random-coil proton shifts (ppm) of the protons that carry assignments.
RCOIL_HA = {"ALA": 4.35, "ARG": 4.38, "ASN": 4.75, "ASP": 4.76, "CYS": 4.65, "GLN": 4.37, "GLU": 4.29,
            "HIS": 4.63, "ILE": 4.18, "LEU": 4.38, "LYS": 4.36, "MET": 4.52, "PHE": 4.66, "PRO": 4.44,
            "SER": 4.50, "THR": 4.35, "TRP": 4.70, "TYR": 4.60, "VAL": 4.12}
RCOIL_H = 8.25
RCOIL_HA_GLY = 3.97
RCOIL_HB = 2.0
METHYLS = {"ALA": ("HB",), "VAL": ("HG1", "HG2"), "LEU": ("HD1", "HD2"), "ILE": ("HG2", "HD1"),
           "THR": ("HG2",), "MET": ("HE",)}
RCOIL_METHYL = {"ALA": 1.39, "VAL": 0.94, "LEU": 0.90, "ILE": 0.88, "THR": 1.23, "MET": 2.13}
SIDE_CARBONYLS = {"ASP": ("CB", "CG", ("OD1", "OD2"), True), "GLU": ("CG", "CD", ("OE1", "OE2"), True),
                  "ASN": ("CB", "CG", ("OD1",), False), "GLN": ("CG", "CD", ("OE1",), False)}
SIDE_AMIDES = {"ASN": ("CB", "CG", "ND2"), "GLN": ("CG", "CD", "NE2")}
RINGS = {"PHE": (("PHE", ("CG", "CD1", "CE1", "CZ", "CE2", "CD2")),),
         "TYR": (("TYR", ("CG", "CD1", "CE1", "CZ", "CE2", "CD2")),),
         "TRP": (("TRP6", ("CD2", "CE2", "CZ2", "CH2", "CZ3", "CE3")), ("TRP5", ("CG", "CD1", "NE1", "CE2", "CD2"))),
         "HIS": (("HIS", ("CG", "ND1", "CE1", "NE2", "CD2")),)}


def proton_setup(name):
    """The lists of a PROTon table for data/proteins/NAME.pdb: the statements
    (body) and the same lists in the shift model, with the atoms of the PDB."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "oracle"))
    from shift_model import ShiftModel  # noqa: E402  (numpy)

    atoms = read_pdb(os.path.join(ROOT, "data", "proteins", name + ".pdb"))
    keys = {}
    key = [keys.setdefault((a["segid"], a["resid"]), len(keys)) for a in atoms]
    res = residues(atoms)
    partner = [-1] * len(atoms)
    for members in res.values():
        heavy = [k for k in members if atoms[k]["element"] != "H"]
        for h in (k for k in members if atoms[k]["element"] == "H"):
            if heavy:
                partner[h] = min(heavy, key=lambda j: dist(atoms[h], atoms[j]))
    model = ShiftModel([a["xyz"] for a in atoms], key, partner)
    idx = {(a["segid"], a["resid"], a["name"]): k for k, a in enumerate(atoms)}

    def sel(k):
        a = atoms[k]
        return "(segid %s and resid %s and name %s)" % (a["segid"], a["resid"], a["name"])

    def sel_group(ks):
        a = atoms[ks[0]]
        return "(segid %s and resid %s and (%s))" % (a["segid"], a["resid"],
                                                     " or ".join("name " + atoms[k]["name"] for k in ks))

    def find(r, n):
        return idx.get((r["segid"], r["resid"], n))

    body = []
    # Anisotropy bonds: backbone C=O and C-N, side-chain carbonyls and amides.
    for run in backbone(atoms):
        for k, r in enumerate(run):
            ca, c, o = idx[(r["segid"], r["resid"], "CA")], idx[(r["segid"], r["resid"], "C")], find(r, "O")
            if o is None:
                continue
            body.append("anisotropy %s %s %s CO NONE BB" % (sel(ca), sel(c), sel(o)))
            model.add_bond(ca, c, o, "CO")
            if k + 1 < len(run):
                n = idx[(run[k + 1]["segid"], run[k + 1]["resid"], "N")]
                body.append("anisotropy %s %s %s CN NONE BB" % (sel(o), sel(c), sel(n)))
                model.add_bond(o, c, n, "CN")
    for (segid, resid), members in res.items():
        t = RESNAMES.get(atoms[members[0]]["resname"], atoms[members[0]]["resname"])
        r = {"segid": segid, "resid": resid}
        if t in SIDE_CARBONYLS:
            pa, ca, os_, cooh = SIDE_CARBONYLS[t]
            for o in os_:
                ks = [find(r, pa), find(r, ca), find(r, o)]
                if None not in ks:
                    body.append("anisotropy %s %s %s CO %s SC" % (sel(ks[0]), sel(ks[1]), sel(ks[2]),
                                                                "COOH" if cooh else "NONE"))
                    model.add_bond(ks[0], ks[1], ks[2], "CO", carboxyl=cooh, backbone=False)
        if t in SIDE_AMIDES:
            ks = [find(r, n) for n in SIDE_AMIDES[t]]
            if None not in ks:
                body.append("anisotropy %s %s %s CN NONE SC" % tuple(sel(k) for k in ks))
                model.add_bond(ks[0], ks[1], ks[2], "CN", backbone=False)
    # Charges of the backbone, in atom order as the selections take them.
    for word, n in (("amide", "H"), ("carbonyl", "C"), ("nitrogen", "N"), ("oxygen", "O")):
        ks = [k for k, a in enumerate(atoms) if a["name"] == n and a["resname"] not in WATERS]
        body.append("%s (name %s and not resname HOH)" % (word, n))
        model.add_charges(ks, {"amide": "AMID", "carbonyl": "CARB", "nitrogen": "NITR", "oxygen": "OXYG"}[word])
    for (segid, resid), members in res.items():
        t = RESNAMES.get(atoms[members[0]]["resname"], atoms[members[0]]["resname"])
        r = {"segid": segid, "resid": resid}
        for kind, names in RINGS.get(t, ()):
            ks = [find(r, n) for n in names]
            if None in ks:
                continue
            body.append("ring %s %s" % (kind, "\n     ".join(sel(k) for k in ks)))
            model.add_ring(ks, kind)
    alphas = [k for k, a in enumerate(atoms) if a["name"] in ("HA", "HA2", "HA3")]
    body.append("alpha (name HA or name HA2 or name HA3)")
    model.alphas = alphas
    return {"atoms": atoms, "model": model, "body": body, "residues": res, "index": idx, "partner": partner,
            "select": sel, "select_group": sel_group}


def proton_shifts(name, seed):
    setup = proton_setup(name)
    atoms, model, body, res, idx, partner = (setup[k] for k in ("atoms", "model", "body", "residues", "index",
                                                                 "partner"))
    sel, sel_group = setup["select"], setup["select_group"]
    rng = ZebRandom(seed)

    def find(r, n):
        return idx.get((r["segid"], r["resid"], n))

    def rtype(k):
        return RESNAMES.get(atoms[k]["resname"], atoms[k]["resname"])

    head = ["! proton shifts simulated from data/proteins/%s.pdb with the shift model" % name,
            "! written by tests/data/nmr/make_restraints.py; do not edit"]
    rcoil = {}
    # Assignments: single sets, then the pairs.
    singles, pairs = [], []
    for (segid, resid), members in res.items():
        t = rtype(members[0])
        if t not in RCOIL_HA and t != "GLY":
            continue
        r = {"segid": segid, "resid": resid}
        h, ha = find(r, "H"), find(r, "HA")
        if h is not None and partner[h] >= 0:
            singles.append(([h], RCOIL_H))
        if ha is not None:
            singles.append(([ha], RCOIL_HA[t]))
        for grp in METHYLS.get(t, ()):
            ks = [find(r, grp + d) for d in ("1", "2", "3")]
            if None not in ks:
                singles.append((ks, RCOIL_METHYL[t]))
        for a, b, rc in (("HA2", "HA3", RCOIL_HA_GLY), ("HB2", "HB3", RCOIL_HB)):
            ka, kb = find(r, a), find(r, b)
            if ka is not None and kb is not None:
                pairs.append((ka, kb, rc))
    for ks, rc in singles:
        for k in ks:
            rcoil[k] = rc
    for ka, kb, rc in pairs:
        rcoil[ka] = rcoil[kb] = rc
    by_value = {}
    for k, rc in sorted(rcoil.items()):
        by_value.setdefault((atoms[k]["resname"], atoms[k]["name"], rc), []).append(k)
    lines = list(head)
    for (rname, aname, rc) in sorted(by_value):
        lines.append("rcoil (resname %s and name %s) %.2f" % (rname, aname, rc))
    lines += body

    def calc(ks):
        return sum(rcoil[k] + sum(model.terms(k)) for k in ks) / len(ks)
    lines.append("classification SING")
    for ks, _ in singles:
        lines.append("observed %s %.3f" % (sel(ks[0]) if len(ks) == 1 else sel_group(ks),
                                           calc(ks) + rng.gauss(0.0, 0.1)))
    lines += ["classification PAIR", "potential multiple", "force 0.1 0.1"]
    for ka, kb, _ in pairs:
        oa, ob = calc([ka]) + rng.gauss(0.0, 0.1), calc([kb]) + rng.gauss(0.0, 0.1)
        if rng.ggubfs() < 1.0 / 3.0:
            oa, ob = ob, oa
        lines.append("observed %s %s\n         %.3f %.3f" % (sel(ka), sel(kb), oa, ob))
    return "\n".join(lines) + "\n"


# Paramagnetic data: protein, seed, the metal's offset from the centroid of
# the CA atoms, and the turn (axis, degrees) of the frame of pseudo-atoms.
PARAMAG_SETS = (("3al1", 2207.0, (6.0, 2.0, -3.0), ((1.0, 2.0, 2.0), 40.0)),
                ("1hpv", 6091.0, (4.0, -8.0, 5.0), ((2.0, -1.0, 2.0), 65.0)))
PCS_TENSOR = (1500.0, 600.0)   # A1, A2 of the shifts (ppm A^3)
RDC_TENSOR = (6.0, 2.5)        # A1, A2 of the couplings (Hz)
PCS_NOISE, PCS_ERROR = 0.02, 0.05
RDC_NOISE, RDC_ERROR = 0.5, 1.0
FRAME_LENGTH = 1.0             # metal to pseudo-atom


def tensor_value(metal, frame, v, a1, a2, distance):
    """A1 (3 cos^2 theta - 1) + 1.5 A2 sin^2 theta cos 2 phi of v in the frame
    (divided by |v|^3 for a shift), theta and phi as the terms define them."""
    def sub(a, b):
        return [p - q for p, q in zip(a, b)]

    def dot(a, b):
        return sum(p * q for p, q in zip(a, b))
    z, x, y = (sub(f, metal) for f in frame)
    r = math.sqrt(dot(v, v))
    theta = math.acos(dot(z, v) / (math.sqrt(dot(z, z)) * r))
    phi = math.atan(math.sqrt(dot(x, x)) * dot(y, v) / (math.sqrt(dot(y, y)) * dot(x, v)))
    calc = a1 * (3 * math.cos(theta) ** 2 - 1) + 1.5 * a2 * math.sin(theta) ** 2 * math.cos(2 * phi)
    return calc / r ** 3 if distance else calc


def paramagnetic(name, seed, offset, turn):
    """Shifts of the amide protons and couplings of the amide N-H pairs of a
    protein around a metal with a known tensor, with normal noise; the metal
    and its pseudo-atoms (segment TENS, residue TNS: OO, Z, X, Y) as a PDB file."""
    atoms = read_pdb(os.path.join(ROOT, "data", "proteins", name + ".pdb"))
    ca = [a["xyz"] for a in atoms if a["name"] == "CA"]
    metal = tuple(sum(c[k] for c in ca) / len(ca) + offset[k] for k in range(3))
    axis = [c / math.sqrt(sum(d * d for d in turn[0])) for c in turn[0]]
    frame = [rotate_about(tuple(m + FRAME_LENGTH * (k == j) for k, m in enumerate(metal)), metal, axis,
                          math.radians(turn[1])) for j in (2, 0, 1)]
    # the positions as the PDB file gives them
    metal = tuple(round(c, 3) for c in metal)
    frame = [tuple(round(c, 3) for c in f) for f in frame]
    rng = ZebRandom(seed)
    head = "! %s restraints around a metal near data/proteins/%s.pdb (frame in %s_tensor.pdb)\n" \
           "! written by tests/data/nmr/make_restraints.py; do not edit\n"
    tens = "(segid TENS and name OO) (segid TENS and name Z) (segid TENS and name X) (segid TENS and name Y)"
    pcs, rdc = [head % ("XPCS", name, name)], [head % ("XRDC", name, name)]
    for (segid, resid), members in residues(atoms).items():
        names = {atoms[k]["name"]: atoms[k] for k in members}
        if "H" not in names or "N" not in names:
            continue
        h, n = names["H"], names["N"]
        v = [p - q for p, q in zip(h["xyz"], metal)]
        shift = tensor_value(metal, frame, v, *PCS_TENSOR, True) + rng.gauss(0.0, PCS_NOISE)
        pcs.append("assign %s\n       (segid %s and resid %s and name H)  %.3f %.3f\n"
                   % (tens, segid, resid, shift, PCS_ERROR))
        nh = [p - q for p, q in zip(h["xyz"], n["xyz"])]
        coupling = tensor_value(metal, frame, nh, *RDC_TENSOR, False) + rng.gauss(0.0, RDC_NOISE)
        rdc.append("assign %s\n       (segid %s and resid %s and name N) (segid %s and resid %s and name H)"
                   "  %.3f %.3f\n" % (tens, segid, resid, segid, resid, coupling, RDC_ERROR))
    pdb = ["REMARK   1 the metal and its pseudo-atoms Z, X, Y of %s_pcs.tbl and %s_rdc.tbl" % (name, name),
           "REMARK   1 written by tests/data/nmr/make_restraints.py; do not edit"]
    for k, (atom, xyz) in enumerate(zip(("OO", "Z", "X", "Y"), [metal] + frame), 1):
        pdb.append("ATOM  %5d  %-3s TNS     1    %8.3f%8.3f%8.3f  1.00  0.00      TENS" % ((k, atom) + tuple(xyz)))
    pdb.append("END")
    return {name + "_pcs.tbl": "".join(pcs), name + "_rdc.tbl": "".join(rdc),
            name + "_tensor.pdb": "\n".join(pdb) + "\n"}


# Cross-correlated rates and N-H directions: seeds of the two proteins, the
# rate's coefficient, the noise and the errors.
RELAXATION_SEEDS = {"3al1": 4409.0, "1hpv": 7723.0}
CCR_COEF = 1000.0
CCR_NOISE, CCR_ERROR = 0.05, 0.1
ANGLE_NOISE, ANGLE_ERROR = 5.0, 0.002  # degrees on theta and phi; on the squared sine


def rates_and_angles(name, seed, offset):
    """Rates COEF (3 cos^2 theta - 1) / r^3 of the metal (placed as for the
    shifts) with the amide N and H, theta between N - metal and N - H, and the
    polar angles of each H - N in the coordinate frame, all with normal noise."""
    atoms = read_pdb(os.path.join(ROOT, "data", "proteins", name + ".pdb"))
    ca = [a["xyz"] for a in atoms if a["name"] == "CA"]
    metal = tuple(round(sum(c[k] for c in ca) / len(ca) + offset[k], 3) for k in range(3))
    rng = ZebRandom(seed)
    head = "! %s of data/proteins/%s.pdb%s\n! written by tests/data/nmr/make_restraints.py; do not edit\n"
    ccr = [head % ("XCCR restraints", name, " around the metal of %s_tensor.pdb" % name)]
    xang = [head % ("XANGle restraints", name, "")]
    for (segid, resid), members in residues(atoms).items():
        names = {atoms[k]["name"]: atoms[k] for k in members}
        if "H" not in names or "N" not in names:
            continue
        h, n = names["H"]["xyz"], names["N"]["xyz"]
        a = [p - q for p, q in zip(n, metal)]
        b = [p - q for p, q in zip(n, h)]
        r = math.sqrt(sum(c * c for c in a))
        cos = sum(p * q for p, q in zip(a, b)) / (r * math.sqrt(sum(c * c for c in b)))
        rate = CCR_COEF * (3 * cos * cos - 1) / r ** 3 + rng.gauss(0.0, CCR_NOISE)
        ccr.append("assign (segid TENS and name OO) (segid %s and resid %s and name N)\n"
                   "       (segid %s and resid %s and name H)  %.4f %.3f\n"
                   % (segid, resid, segid, resid, rate, CCR_ERROR))
        d = [-c for c in b]
        theta = math.degrees(math.acos(d[2] / math.sqrt(sum(c * c for c in d)))) + rng.gauss(0.0, ANGLE_NOISE)
        phi = math.degrees(math.atan2(d[1], d[0])) + rng.gauss(0.0, ANGLE_NOISE)
        xang.append("assign (segid %s and resid %s and name H) (segid %s and resid %s and name N)  %.2f %.2f %.3f\n"
                    % (segid, resid, segid, resid, theta, phi, ANGLE_ERROR))
    return {name + "_ccr.tbl": "".join(ccr), name + "_xang.tbl": "".join(xang)}


def tables():
    """Every table: file name and text."""
    out = {}
    for name, count, seed, fname in SETS:
        out[fname] = restraints(name, count, seed)
    for name, seed in COUPLING_SETS:
        out.update(couplings(name, seed))
    for name, seed, offset, turn in PARAMAG_SETS:
        out.update(paramagnetic(name, seed, offset, turn))
        out.update(rates_and_angles(name, RELAXATION_SEEDS[name], offset))
    out["data/nmr/pept_cdih.tbl"] = dihedral_restraints("pept", 3141.0)
    out["data/nmr/pept_extended.pdb"] = extended("pept")
    for name, seed, dani_coef, sani_coef in FRAME_SETS:
        out.update(orientations(name, seed, dani_coef, sani_coef))
    out["carb_grid.tbl"] = carbon_grid()
    for name, seed in SHIFT_SETS:
        out[name + "_carb.tbl"] = carbon_shifts(name, seed)
        out[name + "_prot.tbl"] = proton_shifts(name, seed)
    return out


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    for fname, text in tables().items():
        path = os.path.join(ROOT, fname) if "/" in fname else os.path.join(HERE, fname)
        if not check:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        if check:
            old = open(path).read() if os.path.exists(path) else ""
            if old != text:
                stale.append(path)
        else:
            with open(path, "w") as fh:
                fh.write(text)
    for p in stale:
        print("%s is out of date: run %s" % (p, os.path.relpath(__file__, ROOT)))
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
