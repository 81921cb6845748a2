#!/usr/bin/python3
"""Energy terms of prepared proteins against AMBER's own force field.

zeb builds each structure from the converted AMBER99SB-ILDN files (TOPOlogy, PARAmeter,
SEGMent with the chain rules and COORdinates, DISU for disulphides), reads the coordinates,
writes a PSF and evaluates the energy with cut-offs beyond the molecule and no switching.
The references are independent of the converter:
- OpenMM's amber99sbildn.xml and tip3p.xml (AMBER's own values; flexible water, no cut-off,
  Reference platform) for bonds, angles, proper torsions, van der Waals and electrostatics.
  The OpenMM system is made from zeb's PSF (elements and bonds: OpenMM picks its templates by
  the bond graph, not by names) with the coordinates of the PDB file.  AMBER's 1-4
  electrostatic factor is 1/1.2; the xml rounds it to 0.833333, so its 1-4 pairs are scaled
  back.
- GROMACS' pdb2gmx topology of the same coordinates, evaluated by OpenMM, for the structure
  (the same atoms, charges, masses, bonds, angles, dihedrals and impropers) and for the
  improper energy (the xml orders improper atoms differently from AMBER).  pdb2gmx reads the
  port's names: the PDB file is renamed for it here, with the converter's name map.

Cases: the example proteins of data/proteins/; il2 (tests/data/pdb, not an example), cut into
two chains that end in LEU, ASN, ASP and ILE, one histidine named HIP in the input, the
disulphide across the chains, waters added on a grid around it, and prepared by
tools/prepare_examples.py as a user would; every residue of the force field that the xml
knows, each residue with terminal forms once at each end of a chain, the caps, waters and
ions, built by zeb from plain sequences with random coordinates; the residues only the
GROMACS port has (ORN, DAB, HYP), against pdb2gmx alone with AMBER's 1-4 factor.

The names zeb's topology gives every residue and terminal form are those Modeller writes:
the synthetic chains are given hydrogens by Modeller again and compared residue by residue.

Tolerances (relative): bonds, angles and impropers 1e-6; proper torsions 3e-5 (the port
rounds the amplitudes, the ILDN ones to three decimals of kcal/mol), and 1e-9 against AMBER's
torsions given the port's amplitudes where they differ by that rounding only (DIHE*);
electrostatics 2e-6 (the port rounds charges; the Coulomb constants differ by 3.4e-7); van der
Waals 1e-4 (the port's rounded sigma, eps).
"""
import argparse
import math
import os
import random
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

try:
    import openmm
    from openmm import app, unit
except ImportError:  # the Debian interpreter carries OpenMM
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import convert_amber  # noqa: E402  (its name map, to give pdb2gmx the port's names)

GMX_TOP = "/usr/share/gromacs/top"
KCAL = 4.184
# DIHE: the amplitudes the port rounds (0.0005 kcal/mol at most) make 1.2e-5 of il2's torsion
# energy, 1.8e-5 of the leucine-rich coiled coil 3al1's; with the port's amplitudes put into
# AMBER's torsions (DIHE*), the two agree to rounding of the sums.
TOL = {"BOND": 1e-6, "ANGL": 1e-6, "DIHE": 3e-5, "DIHE*": 1e-9, "IMPR": 1e-6, "VDW": 1e-4,
       "ELEC": 2e-6}
TOL_GMX = dict.fromkeys(TOL, 1e-6)
ROUNDED = 0.0006 * KCAL    # kJ/mol: the port rounds to 0.001 kcal/mol (0.1185 to 0.118)
SCEE = 1.2                 # AMBER's 1-4 electrostatic divisor
XML_14 = 0.833333          # what amber99sbildn.xml writes for it
GMX_14 = 0.8333            # what the GROMACS port writes
# Prepared protein, and the disulphides to patch (segment, residue pairs).
PROTEINS = [("1hpv", []), ("3al1", []), ("pept", [("A", "2", "A", "12")])]
# il2 cut into two chains (residue ranges of one chain in the input: prepare_examples splits it
# at the gap), with LEU, ASN, ASP and ILE at the ends; one histidine named HIP.
IL2_RANGES = [(12, 77), (84, 128)]
IL2_HIP = 16
IL2_DISULPHIDES = [("A", "58", "B", "105")]
IL2_WATERS = 60
# pdb2gmx names the C-terminal oxygens after the rtp file; the converted topology as in PDB.
GMX_NAME = {"OC1": "O", "OC2": "OXT"}
# The synthetic case: every residue the xml knows in one capped chain, every residue with
# terminal forms once at each end of a two-residue chain, the other caps, waters and ions.
SYNTHETIC_LONG = ("ACE ALA ARG ASH ASN ASP CYM CYS CYX GLH GLN GLU GLY HID HIE HIP ILE "
                  "LEU LYN LYS MET PHE PRO SER THR TRP TYR VAL CYX NME").split()
TERMINAL = ("ALA ARG ASN ASP CYS GLN GLU GLY HID HIE HIP ILE LEU LYS MET PHE PRO SER THR "
            "TRP TYR VAL").split()
# CYX at both ends of a chain of its own, bridged to itself (pdb2gmx makes a disulphide
# between chains only when it merges them, and then gives every chain the first one's ends).
SYNTHETIC_CAPS = [["CYX", "CYX"], ["ALA", "NHE"], ["GLY", "NH2"], ["ACE", "PRO", "GLY", "NME"]]
SYNTHETIC_SOLVENT = ["NA", "CL", "K", "HOH", "HOH"]   # pdb2gmx puts ions before waters
# Residues of the GROMACS port that AMBER's xml does not have.
GROMACS_ONLY = [["ACE", "ORN", "DAB", "HYP", "NME"]]
# Modeller's variants of the residues zeb names by their state.
MODELLER_VARIANT = {"HID": "HID", "HIE": "HIE", "HIP": "HIP", "CYX": "CYX", "CYM": "CYX",
                    "ASH": "ASH", "GLH": "GLH", "LYN": "LYN"}
MODELLER_NAME = {"HID": "HIS", "HIE": "HIS", "HIP": "HIS", "CYX": "CYS", "CYM": "CYS",
                 "ASH": "ASP", "GLH": "GLU", "LYN": "LYS"}
CHAIN_IDS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
ELEMENTS = {1: "H", 12: "C", 14: "N", 16: "O", 32: "S", 23: "Na", 35: "Cl", 39: "K"}

failures = []


class Defines(dict):
    """GromacsTopFile of OpenMM 7.7 walks its defines with the Python 2 iteritems."""

    def iteritems(self):
        return iter(self.items())


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


def run(cmd, work, log, **kw):
    r = subprocess.run(cmd, cwd=work, capture_output=True, text=True, **kw)
    with open(os.path.join(work, log), "w") as f:
        f.write(r.stdout + r.stderr)
    return r


def zeb_script(root, pdb, disulphides):
    ff = os.path.join(root, "data", "forcefield")
    s = ["set echo=off end",
         f"topology @{ff}/amber99sb-ildn.top end",
         f"parameter @{ff}/amber99sb-ildn.par end",
         "segment",
         "  chain",
         f"    @{ff}/amber99sb-ildn-chain.inp",
         f"    coordinates @{pdb}",
         "  end",
         "end",
         f"coordinates @{pdb}"]
    for s1, r1, s2, r2 in disulphides:
        s.append(f"patch DISU reference=1=( segid {s1} and resid {r1} ) "
                 f"reference=2=( segid {s2} and resid {r2} ) end")
    s += ["write psf output=zeb.psf end",
          "parameter nbonds cutnb=1000.0 ctonnb=998.0 ctofnb=999.0 truncation inhibit=0.0",
          "  tolerance=100.0 end end",
          "energy end",
          "display TERMS $bond[E24.16] $angl[E24.16] $dihe[E24.16] $impr[E24.16] "
          "$vdw[E24.16] $elec[E24.16]",
          "stop"]
    return "\n".join(s) + "\n"


def run_zeb(zeb, work, root, name, pdb, disulphides):
    inp = os.path.join(work, "zeb.inp")
    with open(inp, "w") as f:
        f.write(zeb_script(root, pdb, disulphides))
    with open(inp) as f:
        r = run([zeb], work, "zeb.log", stdin=f, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"{name}: zeb exited with {r.returncode}; see {work}/zeb.log")
    for bad in ("not found", "Unknown coordinates", "ERR"):
        if bad in r.stdout:
            fail(f"{name}: zeb reports \"{bad}\"; see {work}/zeb.log")
    for line in r.stdout.splitlines():
        w = line.split()
        if len(w) == 7 and w[0] == "TERMS":
            return dict(zip(("BOND", "ANGL", "DIHE", "IMPR", "VDW", "ELEC"), map(float, w[1:])))
    raise RuntimeError(f"{name}: no energy line in {work}/zeb.log")


def read_psf(path):
    with open(path) as f:
        lines = f.read().splitlines()
    sections = {}
    i = 0
    while i < len(lines):
        w = lines[i].split()
        if len(w) >= 2 and w[1].startswith("!N"):
            tag = w[1].rstrip(":")
            n = int(w[0])
            if tag == "!NATOM":
                sections[tag] = [lines[i + 1 + k].split() for k in range(n)]
                i += n
            elif tag in ("!NBOND", "!NTHETA", "!NPHI", "!NIMPHI"):
                per = {"!NBOND": 2, "!NTHETA": 3, "!NPHI": 4, "!NIMPHI": 4}[tag]
                nums = []
                j = i + 1
                while len(nums) < n * per:
                    nums += [int(x) for x in lines[j].split()]
                    j += 1
                sections[tag] = [tuple(nums[k:k + per]) for k in range(0, n * per, per)]
                i = j - 1
        i += 1
    atoms = [(a[1], a[2], a[3], a[4], a[5], float(a[6]), float(a[7])) for a in sections["!NATOM"]]
    return atoms, sections["!NBOND"], sections["!NTHETA"], sections["!NPHI"], sections["!NIMPHI"]


def read_pdb(path):
    xyz = {}
    with open(path) as f:
        for line in f:
            if line.startswith(("ATOM", "HETATM")):
                key = (line[72:76].strip(), line[22:26].strip(), line[12:16].strip())
                xyz[key] = (float(line[30:38]), float(line[38:46]), float(line[46:54]))
    return xyz


def residues_of(atoms):
    """[(segment, resid, resname, {name: PSF index})] in PSF order."""
    out = []
    for i, a in enumerate(atoms):
        if not out or out[-1][:2] != (a[0], a[1]):
            out.append((a[0], a[1], a[2], {}))
        out[-1][3][a[3]] = i
    return out


# ----------------------------------------------------------------------------- names

def gmx_names(resname, names):
    """The port's name of each atom of one residue (the converter's map read backwards); the
    terminal forms are told by their atoms.  C-terminal O and OXT stay: pdb2gmx reads them."""
    base = "HIE" if resname == "HIS" else resname
    back = {v: k for k, v in convert_amber.ATOM_NAMES.get(base, {}).items()}
    if {"N", "CA", "H2", "H3"} <= set(names):
        ends = convert_amber.TERMINAL_NAMES["N"]
        back.update({v: k for k, v in ends.get(base, ends["*"]).items()})
    return {n: back.get(n, n) for n in names}


def gmx_pdb(src, dst, bridged):
    """The PDB file in the port's names; the cysteines of disulphides named CYS, so that
    pdb2gmx finds the bridges itself; a chain letter of its own for each chain (pdb2gmx,
    merging chains, joins those of one letter)."""
    with open(src) as f:
        lines = f.read().splitlines()
    groups, order = {}, []
    chain = 0
    for k, line in enumerate(lines):
        if line.startswith("TER"):
            chain += 1
        if line.startswith(("ATOM", "HETATM")):
            line = lines[k] = line[:21] + CHAIN_IDS[chain % len(CHAIN_IDS)] + line[22:]
            key = (line[72:76].strip(), line[22:26].strip())
            if key not in groups:
                groups[key] = []
                order.append(key)
            groups[key].append(k)
    for key in order:
        ks = groups[key]
        resname = lines[ks[0]][17:21].strip()
        names = gmx_names(resname, [lines[k][12:16].strip() for k in ks])
        for k in ks:
            line = lines[k]
            n = names[line[12:16].strip()]
            field = f" {n:<3}" if len(n) < 4 else n
            res = "CYS " if key in bridged else line[17:21]
            lines[k] = line[:12] + field + " " + res + line[21:]
    with open(dst, "w") as f:
        f.write("\n".join(lines) + "\n")


def gmx_topology(work, pdb, disulphides):
    bridged = {(s, r) for d in disulphides for s, r in (d[:2], d[2:])}
    gmx_pdb(pdb, os.path.join(work, "gmx_in.pdb"), bridged)
    cmd = ["gmx", "pdb2gmx", "-f", "gmx_in.pdb", "-o", "gmx.gro", "-p", "gmx.top",
           "-i", "gmx_posre.itp", "-ff", "amber99sb-ildn", "-water", "tip3p", "-nobackup"]
    if any(d[0] != d[2] for d in disulphides):   # a disulphide between chains: one molecule
        cmd += ["-merge", "all"]
    r = run(cmd, work, "pdb2gmx.log", stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(f"pdb2gmx failed; see {work}/pdb2gmx.log")
    return os.path.join(work, "gmx.top")


def canon(t):
    return min(tuple(t), tuple(t[::-1]))


def read_gmx_terms(top, natoms):
    """Terms of every molecule instance in pdb2gmx's topology (OpenMM atom indices), and the
    atoms of each residue by name."""
    base = os.path.dirname(top)
    text_files = [top] + [os.path.join(base, f) for f in sorted(os.listdir(base))
                          if f.startswith("gmx_") and f.endswith(".itp") and "posre" not in f]
    mols, order = {}, []
    for path in text_files:
        mol, sec = None, None
        with open(path) as f:
            for raw in f:
                line = raw.split(";", 1)[0].strip()
                if not line or line.startswith("#"):
                    continue
                if line.startswith("["):
                    sec = line.strip("[] ")
                    continue
                w = line.split()
                if sec == "moleculetype":
                    mol = w[0]
                    mols[mol] = {"natoms": 0, "bonds": [], "angles": [], "dih": [], "imp": [],
                                 "atoms": []}
                elif sec == "atoms" and mol in mols:
                    mols[mol]["natoms"] += 1
                    mols[mol]["atoms"].append((int(w[2]), w[4]))
                elif sec == "bonds" and mol in mols:
                    mols[mol]["bonds"].append((int(w[0]), int(w[1])))
                elif sec == "angles" and mol in mols:
                    mols[mol]["angles"].append(tuple(int(x) for x in w[:3]))
                elif sec == "dihedrals" and mol in mols:
                    mols[mol]["dih" if w[4] == "9" else "imp"].append(tuple(int(x) for x in w[:4]))
                elif sec == "molecules" and path == top:
                    order.append((w[0], int(w[1])))
    out = {"bonds": [], "angles": [], "dih": [], "imp": []}
    residues = []     # per residue of the system: {atom name: index}
    start = 0
    for mol, count in order:
        m = mols.get(mol)
        for _ in range(count):
            if mol == "SOL":   # flexible TIP3P: two bonds and the angle
                out["bonds"] += [(start, start + 1), (start, start + 2)]
                out["angles"].append((start + 1, start, start + 2))
                residues.append({"OW": start, "HW1": start + 1, "HW2": start + 2})
                start += 3
                continue
            for k in out:
                out[k] += [tuple(start + x - 1 for x in t) for t in m[k]]
            last = None
            for i, (resnr, name) in enumerate(m["atoms"]):
                if resnr != last:
                    residues.append({})
                    last = resnr
                residues[-1][GMX_NAME.get(name, name)] = start + i
            start += m["natoms"]
    seen = set()
    for k in ("dih", "imp"):   # multi-term lines repeat the atoms
        uniq = []
        for t in out[k]:
            if (k, t) not in seen:
                seen.add((k, t))
                uniq.append(t)
        out[k] = uniq
    if start != natoms:
        raise RuntimeError(f"pdb2gmx topology has {start} atoms, zeb {natoms}")
    return out, residues


def compare_structure(name, atoms, terms, gtop, system, index_of):
    """zeb's PSF against pdb2gmx's topology (terms) and system (charges, masses)."""
    bonds, angles, dihs, imps = terms
    nb = [f for f in system.getForces() if isinstance(f, openmm.NonbondedForce)][0]
    for i, a in enumerate(atoms):
        j = index_of[i]
        q, _, _ = nb.getParticleParameters(j)
        q = q.value_in_unit(unit.elementary_charge)
        m = system.getParticleMass(j).value_in_unit(unit.dalton)
        if abs(q - a[5]) > 1e-6 or abs(m - a[6]) > 1e-4:
            fail(f"{name}: atom {a[:4]}: charge {a[5]} mass {a[6]}, GROMACS {q} {m}")
            break
    mp = lambda t: tuple(index_of[x - 1] for x in t)
    for kind, zs, gs, norm in (("bonds", bonds, gtop["bonds"], canon),
                               ("angles", angles, gtop["angles"], canon),
                               ("dihedrals", dihs, gtop["dih"], canon),
                               ("impropers", imps, gtop["imp"], lambda t: tuple(sorted(t)))):
        z = {norm(mp(t)) for t in zs}
        g = {norm(t) for t in gs}
        if z != g:
            extra, missing = sorted(z - g)[:3], sorted(g - z)[:3]
            fail(f"{name}: {kind} differ: {len(z - g)} only in zeb (e.g. {extra}), "
                 f"{len(g - z)} only in GROMACS (e.g. {missing})")
        else:
            print(f"  {name}: {len(z)} {kind} agree")


# ----------------------------------------------------------------------------- energies

def energy(system, positions, group):
    ctx = openmm.Context(system, openmm.VerletIntegrator(0.001),
                         openmm.Platform.getPlatformByName("Reference"))
    ctx.setPositions(positions)
    return ctx.getState(getEnergy=True, groups={group}).getPotentialEnergy().value_in_unit(
        unit.kilojoule_per_mole) / KCAL


def grouped(system):
    """The system with one force group per kind of term."""
    groups = {openmm.HarmonicBondForce: 1, openmm.HarmonicAngleForce: 2,
              openmm.PeriodicTorsionForce: 3, openmm.NonbondedForce: 4}
    for f in system.getForces():
        if type(f) not in groups:
            raise RuntimeError("unexpected force " + type(f).__name__)
        f.setForceGroup(groups[type(f)])
    return system


def torsions_only(system, keep):
    """A copy whose torsion force keeps the terms keep(atoms) accepts."""
    copy = openmm.XmlSerializer.clone(system)
    tf = [f for f in copy.getForces() if isinstance(f, openmm.PeriodicTorsionForce)][0]
    for i in range(tf.getNumTorsions()):
        a, b, c, d, n, phase, k = tf.getTorsionParameters(i)
        if not keep((a, b, c, d)):
            tf.setTorsionParameters(i, a, b, c, d, n, phase, 0.0)
    return copy


def nonbonded(system, positions, scale14):
    """VDW and ELEC: copies without charges and without Lennard-Jones wells; the 1-4 charge
    products multiplied by scale14."""
    out = []
    for charges, lj in ((False, True), (True, False)):
        copy = openmm.XmlSerializer.clone(system)
        nb = [f for f in copy.getForces() if isinstance(f, openmm.NonbondedForce)][0]
        for i in range(nb.getNumParticles()):
            q, sg, eps = nb.getParticleParameters(i)
            nb.setParticleParameters(i, q if charges else 0.0, sg, eps if lj else 0.0)
        for i in range(nb.getNumExceptions()):
            a, b, qq, sg, eps = nb.getExceptionParameters(i)
            nb.setExceptionParameters(i, a, b, qq * scale14 if charges else 0.0, sg,
                                      eps if lj else 0.0)
        out.append(energy(copy, positions, 4))
    return out


def xml_system(atoms, bonds):
    """AMBER's force field on zeb's structure: an OpenMM topology from the PSF (chains by
    segment, residues, elements by mass, bonds), templates chosen by OpenMM from the graph."""
    top = app.Topology()
    chains, res, omm = {}, {}, []
    for a in atoms:
        seg, resid, resname = a[0], a[1], a[2]
        if seg not in chains:
            chains[seg] = top.addChain(seg)
        if (seg, resid) not in res:
            res[(seg, resid)] = top.addResidue(resname, chains[seg], resid)
        el = app.Element.getBySymbol(ELEMENTS[round(a[6])])
        omm.append(top.addAtom(a[3], el, res[(seg, resid)]))
    for i, j in bonds:
        top.addBond(omm[i - 1], omm[j - 1])
    ff = app.ForceField("amber99sbildn.xml", "tip3p.xml")
    return ff.createSystem(top, nonbondedMethod=app.NoCutoff, constraints=None,
                           rigidWater=False, removeCMMotion=False)


def amber_form(n, phase, k):
    """A torsion term as AMBER writes it: k >= 0, phase in whole degrees [0, 360)."""
    phase = phase.value_in_unit(unit.degree)
    k = k.value_in_unit(unit.kilojoule_per_mole)
    if k < 0.0:
        k, phase = -k, phase + 180.0
    return n, round(phase) % 360, k


def with_port_amplitudes(system, port, to_port):
    """A copy of AMBER's system whose torsion terms take the amplitude of the port's term of
    the same atoms, periodicity and phase where the two differ by the port's rounding only."""
    terms = {}
    tf = [f for f in port.getForces() if isinstance(f, openmm.PeriodicTorsionForce)][0]
    for i in range(tf.getNumTorsions()):
        a, b, c, d, n, phase, k = tf.getTorsionParameters(i)
        terms.setdefault(canon((a, b, c, d)), []).append(amber_form(n, phase, k))
    copy = openmm.XmlSerializer.clone(system)
    tf = [f for f in copy.getForces() if isinstance(f, openmm.PeriodicTorsionForce)][0]
    for i in range(tf.getNumTorsions()):
        a, b, c, d, n, phase, k = tf.getTorsionParameters(i)
        n, ph, kx = amber_form(n, phase, k)
        for n2, ph2, k2 in terms.get(canon(tuple(to_port[x] for x in (a, b, c, d))), []):
            if (n2, ph2) == (n, ph) and abs(k2 - kx) <= ROUNDED:
                tf.setTorsionParameters(i, a, b, c, d, n, ph * math.pi / 180.0, k2)
    return copy


def xml_energies(atoms, bonds, positions, port, to_port):
    system = grouped(xml_system(atoms, bonds))
    bonded = {canon((i - 1, j - 1)) for i, j in bonds}

    def proper(t):
        return all(canon(p) in bonded for p in ((t[0], t[1]), (t[1], t[2]), (t[2], t[3])))
    vdw, elec = nonbonded(system, positions, 1.0 / SCEE / XML_14)
    rounded = with_port_amplitudes(system, port, to_port)
    return {"BOND": energy(system, positions, 1), "ANGL": energy(system, positions, 2),
            "DIHE": energy(torsions_only(system, proper), positions, 3),
            "DIHE*": energy(torsions_only(rounded, proper), positions, 3),
            "IMPR (xml)": energy(torsions_only(system, lambda t: not proper(t)), positions, 3),
            "VDW": vdw, "ELEC": elec}


def gmx_energies(system, positions, impropers):
    system = grouped(system)
    imps = {tuple(sorted(t)) for t in impropers}
    is_imp = lambda t: tuple(sorted(t)) in imps
    vdw, elec = nonbonded(system, positions, 1.0 / SCEE / GMX_14)
    return {"BOND": energy(system, positions, 1), "ANGL": energy(system, positions, 2),
            "DIHE": energy(torsions_only(system, lambda t: not is_imp(t)), positions, 3),
            "IMPR": energy(torsions_only(system, is_imp), positions, 3),
            "VDW": vdw, "ELEC": elec}


def compare(name, terms, ref, tol, source):
    for term in ("BOND", "ANGL", "DIHE", "DIHE*", "IMPR", "VDW", "ELEC"):
        if term not in ref:
            continue
        z, o = terms[term.rstrip("*")], ref[term]
        rel = abs(z - o) / max(abs(o), 1e-12)
        ok = rel <= tol[term]
        print(f"  {name}: {term:<5} zeb {z:20.10f}  {source[term]:<7} {o:20.10f}  rel {rel:.2e}"
              f"  {'ok' if ok else 'FAIL'}")
        if not ok:
            fail(f"{name}: {term} differs from {source[term]} by {rel:.2e} relative "
                 f"(tolerance {tol[term]:.0e})")


# ----------------------------------------------------------------------------- cases

def check_protein(zeb, root, work, name, pdb, disulphides, gromacs_only=False):
    os.makedirs(work, exist_ok=True)
    terms = run_zeb(zeb, work, root, name, pdb, disulphides)
    atoms, bonds, angles, dihs, imps = read_psf(os.path.join(work, "zeb.psf"))

    top = gmx_topology(work, pdb, disulphides)
    gtf = app.GromacsTopFile(top, includeDir=GMX_TOP, defines=Defines(FLEXIBLE=True))
    gsys = gtf.createSystem(nonbondedMethod=app.NoCutoff, constraints=None, rigidWater=False,
                            removeCMMotion=False)
    zres = residues_of(atoms)
    gtop, gres = read_gmx_terms(top, len(atoms))
    if len(gres) != len(zres):
        fail(f"{name}: {len(zres)} residues in zeb, {len(gres)} in GROMACS")
        return
    index_of = {}
    for (seg, resid, resname, names), gnames in zip(zres, gres):
        to_gmx = gmx_names(resname, names)
        if resname == "HOH":
            to_gmx = {"O": "OW", "H1": "HW1", "H2": "HW2"}
        if sorted(to_gmx.get(n, n) for n in names) != sorted(gnames):
            fail(f"{name}: residue {seg} {resid} {resname}: atoms {sorted(names)} against the "
                 f"port's {sorted(gnames)}")
            return
        for n, i in names.items():
            index_of[i] = gnames[to_gmx.get(n, n)]
    xyz = read_pdb(pdb)
    positions = [openmm.Vec3(*xyz[(a[0], a[1], a[3])]) * 0.1 for a in atoms]
    gpos = [None] * len(atoms)
    for i, p in enumerate(positions):
        gpos[index_of[i]] = p
    compare_structure(name, atoms, (bonds, angles, dihs, imps), gtop, gsys, index_of)

    gref = gmx_energies(gsys, gpos, gtop["imp"])
    if gromacs_only:
        compare(name, terms, gref, TOL_GMX, dict.fromkeys(TOL, "pdb2gmx"))
        return
    ref = xml_energies(atoms, bonds, positions, gsys, index_of)
    ref["IMPR"] = gref["IMPR"]
    print(f"  {name}: impropers of the xml {ref['IMPR (xml)']:.10f}, of pdb2gmx "
          f"{gref['IMPR']:.10f}; torsions of pdb2gmx {gref['DIHE']:.10f}")
    compare(name, terms, ref, TOL, dict(dict.fromkeys(TOL, "AMBER"), IMPR="pdb2gmx"))


def il2_input(root, work):
    """il2 as a user might bring it: two pieces of its chain (one chain in the file), one
    histidine named HIP, waters (oxygens only) on a grid around the protein."""
    src = os.path.join(root, "tests", "data", "pdb", "il2.pdb")
    keep, heavy = [], []
    with open(src) as f:
        for line in f:
            if not line.startswith("ATOM"):
                continue
            resid = int(line[22:26])
            if any(lo <= resid <= hi for lo, hi in IL2_RANGES):
                if resid == IL2_HIP:
                    line = line[:17] + "HIP" + line[20:]
                keep.append(line.rstrip("\n"))
                if line[76:78].strip() != "H":
                    heavy.append(tuple(float(line[c:c + 8]) for c in (30, 38, 46)))
    lo = [min(p[k] for p in heavy) - 4.0 for k in range(3)]
    hi = [max(p[k] for p in heavy) + 4.0 for k in range(3)]
    waters = []
    rng = random.Random(11)
    grid = [(lo[0] + 3.1 * i, lo[1] + 3.1 * j, lo[2] + 3.1 * k)
            for i in range(int((hi[0] - lo[0]) / 3.1)) for j in range(int((hi[1] - lo[1]) / 3.1))
            for k in range(int((hi[2] - lo[2]) / 3.1))]
    rng.shuffle(grid)
    for p in grid:
        d = min(math.dist(p, q) for q in heavy)
        if 2.8 <= d <= 3.4 and all(math.dist(p, w) >= 2.8 for w in waters):
            waters.append(p)
            if len(waters) == IL2_WATERS:
                break
    lines = keep + ["TER"]
    for k, (x, y, z) in enumerate(waters, 1):
        lines.append(f"HETATM{9000 + k:5d}  O   HOH W{k:4d}    {x:8.3f}{y:8.3f}{z:8.3f}"
                     f"  1.00  0.00           O")
    lines += ["TER", "END"]
    raw = os.path.join(work, "il2_raw.pdb")
    with open(raw, "w") as f:
        f.write("\n".join(lines) + "\n")
    return raw


def prepare_il2(root, work):
    os.makedirs(work, exist_ok=True)
    raw = il2_input(root, work)
    out = os.path.join(work, "il2.pdb")
    tool = os.path.join(root, "tools", "prepare_examples.py")
    r = run(["/usr/bin/python3", tool, raw, out], work, "prepare.log", timeout=600)
    if r.returncode != 0:
        raise RuntimeError(f"prepare_examples failed; see {work}/prepare.log")
    with open(out) as f:
        text = f.read()
    ends = {}
    for line in text.splitlines():
        if line.startswith("ATOM") and line[72:76].strip() != "W":
            ends.setdefault(line[72:76].strip(), []).append(line[17:21].strip())
    forms = {line[17:21].strip() for line in text.splitlines() if line[17:20] in ("HID", "HIE", "HIP")}
    print(f"  il2: chain ends {[(v[0], v[-1]) for v in ends.values()]}, histidines "
          f"{sorted(forms)}, {text.count('HOH') // 3} waters")
    if len(forms) < 2:
        fail(f"il2: one histidine form only: {sorted(forms)}")
    return out


def synthetic_pdb(zeb, root, work, chains, solvent):
    """Chains of residues in a PDB file: zeb builds them from sequences, patches DISU between
    the CYX in the order they come, the PSF gives the atom names, and the atoms get random
    positions, each 1.3 A from the atom it hangs on in the bond tree (2.04 A for a
    disulphide, so that pdb2gmx makes it too) and at least 1 A from the others of its
    molecule.  pdb2gmx builds its own topology from that file.  Returns the file and the
    disulphides."""
    os.makedirs(work, exist_ok=True)
    ff = os.path.join(root, "data", "forcefield")
    cyx, k = [], 0
    for c in chains:
        for r in c:
            k += 1
            if r == "CYX":
                cyx.append(("S", str(k)))
    disulphides = [cyx[i] + cyx[i + 1] for i in range(0, len(cyx) - 1, 2)]
    s = ["set echo=off end", f"topology @{ff}/amber99sb-ildn.top end",
         "segment name=S", "  chain", f"    @{ff}/amber99sb-ildn-chain.inp"]
    s += ["    sequence " + " ".join(c) + " end" for c in chains]
    s += ["  end", "end"]
    if solvent:
        s.append("segment name=W chain @" + ff + "/amber99sb-ildn-chain.inp sequence "
                 + " ".join(solvent) + " end end end")
    for s1, r1, s2, r2 in disulphides:
        s.append(f"patch DISU reference=1=( segid {s1} and resid {r1} ) "
                 f"reference=2=( segid {s2} and resid {r2} ) end")
    s += ["write psf output=built.psf end", "stop"]
    with open(os.path.join(work, "build.inp"), "w") as f:
        f.write("\n".join(s) + "\n")
    with open(os.path.join(work, "build.inp")) as f:
        r = run([zeb], work, "build.log", stdin=f, timeout=600)
    if r.returncode != 0 or "ERR" in r.stdout:
        raise RuntimeError(f"building the synthetic chains failed; see {work}/build.log")
    atoms, bonds, _, _, _ = read_psf(os.path.join(work, "built.psf"))
    nbr = [[] for _ in atoms]
    for i, j in bonds:
        nbr[i - 1].append(j - 1)
        nbr[j - 1].append(i - 1)
    rng = random.Random(7)
    xyz = [None] * len(atoms)
    molecules = 0
    for i in range(len(atoms)):
        if xyz[i] is not None:
            continue
        # One molecule: breadth-first through its bonds; molecules 30 A apart on a grid, all
        # well inside the cut-offs.
        base = tuple(30.0 * (molecules // 4 ** k % 4) for k in range(3))
        molecules += 1
        xyz[i] = base
        placed, queue = [i], [i]
        while queue:
            a = queue.pop(0)
            for b in nbr[a]:
                if xyz[b] is not None:
                    continue
                length = 2.04 if atoms[a][3] == atoms[b][3] == "SG" else 1.3
                for _ in range(1000):
                    v = [rng.gauss(0, 1) for _ in range(3)]
                    n = math.sqrt(sum(x * x for x in v))
                    p = tuple(xyz[a][k] + length * v[k] / n for k in range(3))
                    if all(math.dist(p, xyz[c]) >= 1.0 for c in placed):
                        break
                xyz[b] = p
                placed.append(b)
                queue.append(b)
    pdb = os.path.join(work, "synthetic.pdb")
    lines = []
    starts = chain_starts(atoms, [len(c) for c in chains] + [1] * len(solvent))
    for i, a in enumerate(atoms):
        seg, resid, resname, name = a[0], a[1], a[2], a[3]
        if i in starts and lines:
            lines.append("TER")
        nm = f" {name:<3}" if len(name) < 4 else name
        x, y, z = xyz[i]
        lines.append(f"ATOM  {i + 1:5d} {nm} {resname:<4}{seg[0]}{int(resid):4d}    "
                     f"{x:8.3f}{y:8.3f}{z:8.3f}{1.0:6.2f}{0.0:6.2f}      {seg:<4}"
                     f"{ELEMENTS[round(a[6])]:>2}")
    lines += ["TER", "END"]
    with open(pdb, "w") as f:
        f.write("\n".join(lines) + "\n")
    return pdb, disulphides


def chain_starts(atoms, sizes):
    """Atom indices where a chain (or a solvent residue) begins, from the residue counts."""
    starts, res_seen = set(), []
    first_res = set()
    k = 0
    for n in sizes:
        first_res.add(k)
        k += n
    last = None
    for i, a in enumerate(atoms):
        key = (a[0], a[1])
        if key != last:
            res_seen.append(key)
            last = key
            if len(res_seen) - 1 in first_res:
                starts.add(i)
    return starts


def check_modeller_names(name, pdb):
    """Modeller's hydrogens for the heavy atoms of every residue it knows: the same names as
    zeb's topology gives, residue by residue (terminal forms by their place in the chain)."""
    known = {r.get("name") for r in ET.parse(os.path.join(
        os.path.dirname(app.__file__), "data", "hydrogens.xml")).getroot()}
    ours = {}
    with open(pdb) as f:
        for line in f:
            if line.startswith("ATOM"):
                ours.setdefault((line[21], line[22:26].strip()), (line[17:21].strip(), set()))[1].add(
                    line[12:16].strip())
    pf = app.PDBFile(pdb)
    m = app.Modeller(pf.topology, pf.positions)
    m.delete([a for a in m.topology.atoms() if a.element.symbol == "H"])
    variants = []
    for r in m.topology.residues():
        resname = ours[(r.chain.id, r.id)][0]
        r.name = MODELLER_NAME.get(resname, resname)   # Modeller knows the states as variants
        variants.append(MODELLER_VARIANT.get(resname))
    m.addHydrogens(variants=variants)
    checked, bad = 0, 0
    for r in m.topology.residues():
        resname, names = ours[(r.chain.id, r.id)]
        if MODELLER_NAME.get(resname, resname) not in known:
            continue
        checked += 1
        theirs = {a.name for a in r.atoms()}
        if theirs != names:
            bad += 1
            fail(f"{name}: {resname} {r.id}: zeb's names {sorted(names - theirs)} where Modeller "
                 f"writes {sorted(theirs - names)}")
    print(f"  {name}: atom names of {checked} residues as Modeller writes them"
          + ("" if not bad else f" except {bad}"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zeb", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    if shutil.which("gmx") is None or not os.path.isdir(GMX_TOP):
        print("FAIL: GROMACS (the gmx program and its data) is needed to build the reference")
        return 1
    zeb = os.path.abspath(args.zeb)
    root = os.path.abspath(args.root)
    cases = [(name, lambda w, n=name: os.path.join(root, "data", "proteins", n + ".pdb"), ss, False)
             for name, ss in PROTEINS]
    cases.append(("il2", lambda w: prepare_il2(root, w), IL2_DISULPHIDES, False))
    synthetic = [SYNTHETIC_LONG] + [[TERMINAL[i], TERMINAL[(i + 1) % len(TERMINAL)]]
                                    for i in range(len(TERMINAL))] + SYNTHETIC_CAPS
    for name, chains, solvent, only in (("synthetic", synthetic, SYNTHETIC_SOLVENT, False),
                                        ("gromacs-only", GROMACS_ONLY, [], True)):
        def make(w, c=chains, s=solvent, n=name):
            pdb, ss = synthetic_pdb(zeb, root, w, c, s)
            made[n] = ss
            if n == "synthetic":
                check_modeller_names(n, pdb)
            return pdb
        cases.append((name, make, None, only))
    made = {}
    for name, pdb_of, ss, only in cases:
        work = os.path.join(args.work, name)
        try:
            os.makedirs(work, exist_ok=True)
            pdb = pdb_of(work)
            check_protein(zeb, root, work, name, pdb, made.get(name, []) if ss is None else ss,
                          only)
        except Exception as e:   # one case failing does not stop the others
            fail(f"{name}: {type(e).__name__}: {e}")
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all terms agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
