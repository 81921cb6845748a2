#!/usr/bin/python3
"""Energy terms of the example proteins against OpenMM on the same force field.

For each prepared protein of data/proteins/, zeb builds the structure from the converted
AMBER99SB-ILDN files (TOPOlogy, PARAmeter, SEGMent with the chain rules and COORdinates,
DISU for disulphides), reads the coordinates, writes a PSF and evaluates the energy with
cut-offs beyond the molecule and no switching.  The reference is independent of the
converter: GROMACS' pdb2gmx builds the topology of the same PDB file from the original
GROMACS files, and OpenMM (Reference platform, no cut-off, flexible TIP3P) evaluates it.

A synthetic case adds what the proteins lack: every residue of the force field, each residue
with terminal forms once at each end of a chain, the caps, waters and ions, built by zeb from
plain sequences and given random coordinates (pdb2gmx builds its own topology of that file).

Checked per case:
- the structure: the same atoms with the same charges and masses, the same bonds, angles,
  proper dihedrals and impropers (by atoms, whatever the order within a term);
- the energy terms, to 1e-6 relative: BOND, ANGL, DIHE + IMPR against the periodic torsions
  together, and VDW and ELEC (1-4 pairs included) once zeb evaluates non-bonded terms; until
  then they are skipped with a message.
"""
import argparse
import math
import os
import random
import shutil
import subprocess
import sys

try:
    import openmm
    from openmm import app, unit
except ImportError:  # the Debian interpreter carries OpenMM
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

GMX_TOP = "/usr/share/gromacs/top"
KCAL = 4.184
TOL = 1e-6
# Prepared protein, and the disulphides to patch (segment, residue pairs).
PROTEINS = [("1hpv", []), ("3al1", []), ("pept", [("A", "2", "A", "12")])]
# pdb2gmx names the C-terminal oxygens after the rtp file; the converted topology as in PDB.
GMX_NAME = {"OC1": "O", "OC2": "OXT"}
# The synthetic case: every residue in one capped chain, every residue with terminal forms once
# at each end of a two-residue chain, the other caps, waters and ions.
SYNTHETIC_LONG = ("ACE ALA ARG ASH ASN ASP CYM CYS CYX DAB GLH GLN GLU GLY HID HIE HIP HYP ILE "
                  "LEU LYN LYS MET ORN PHE PRO SER THR TRP TYR VAL NME").split()
TERMINAL = ("ALA ARG ASN ASP CYS CYX GLN GLU GLY HID HIE HIP ILE LEU LYS MET PHE PRO SER THR "
            "TRP TYR VAL").split()
SYNTHETIC_CAPS = [["ALA", "NHE"], ["GLY", "NH2"], ["ACE", "PRO", "GLY", "NME"]]
SYNTHETIC_SOLVENT = ["NA", "CL", "K", "HOH", "HOH"]   # pdb2gmx puts ions before waters

failures = []


class Defines(dict):
    """GromacsTopFile of OpenMM 7.7 walks its defines with the Python 2 iteritems."""

    def iteritems(self):
        return iter(self.items())


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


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
        r = subprocess.run([zeb], stdin=f, capture_output=True, text=True, cwd=work, timeout=600)
    with open(os.path.join(work, "zeb.log"), "w") as f:
        f.write(r.stdout + r.stderr)
    if r.returncode != 0:
        raise RuntimeError(f"{name}: zeb exited with {r.returncode}; see {work}/zeb.log")
    terms = None
    for line in r.stdout.splitlines():
        w = line.split()
        if len(w) == 7 and w[0] == "TERMS":
            terms = dict(zip(("BOND", "ANGL", "DIHE", "IMPR", "VDW", "ELEC"), map(float, w[1:])))
    if terms is None:
        raise RuntimeError(f"{name}: no energy line in {work}/zeb.log")
    nonbonded = " MAKINB: mode" in r.stdout
    return terms, nonbonded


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


def gmx_topology(work, pdb, disulphides):
    """pdb2gmx's topology of the PDB file (the cysteines of disulphides named CYS, so that it
    finds the bridges itself)."""
    bridged = {(s, r) for d in disulphides for s, r in (d[:2], d[2:])}
    src = os.path.join(work, "gmx_in.pdb")
    with open(pdb) as f, open(src, "w") as g:
        for line in f:
            if line.startswith("ATOM") and (line[72:76].strip(), line[22:26].strip()) in bridged:
                line = line[:17] + "CYS " + line[21:]
            g.write(line)
    cmd = ["gmx", "pdb2gmx", "-f", "gmx_in.pdb", "-o", "gmx.gro", "-p", "gmx.top",
           "-i", "gmx_posre.itp", "-ff", "amber99sb-ildn", "-water", "tip3p", "-nobackup"]
    r = subprocess.run(cmd, cwd=work, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    with open(os.path.join(work, "pdb2gmx.log"), "w") as f:
        f.write(r.stdout + r.stderr)
    if r.returncode != 0:
        raise RuntimeError(f"pdb2gmx failed; see {work}/pdb2gmx.log")
    return os.path.join(work, "gmx.top")


def canon(t):
    return min(tuple(t), tuple(t[::-1]))


def compare_structure(name, atoms, bonds, angles, dihs, imps, gtop, system, index_of):
    """zeb's PSF against pdb2gmx's topology (terms) and OpenMM's system (charges, masses)."""
    nb = [f for f in system.getForces() if isinstance(f, openmm.NonbondedForce)][0]
    for i, a in enumerate(atoms):
        j = index_of[i]
        q, _, _ = nb.getParticleParameters(j)
        q = q.value_in_unit(unit.elementary_charge)
        m = system.getParticleMass(j).value_in_unit(unit.dalton)
        if abs(q - a[5]) > 1e-6 or abs(m - a[6]) > 1e-4:
            fail(f"{name}: atom {a[:4]}: charge {a[5]} mass {a[6]}, OpenMM {q} {m}")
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


def read_gmx_terms(top, topology):
    """Terms of every molecule instance in pdb2gmx's topology, as OpenMM atom indices."""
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
    if start != topology.getNumAtoms():
        raise RuntimeError(f"pdb2gmx topology has {start} atoms, OpenMM {topology.getNumAtoms()}")
    return out, residues


def openmm_energies(system, positions):
    """BOND, ANGL, torsions, VDW and ELEC in kcal/mol (Reference platform).  VDW and ELEC come
    from copies of the system without charges and without Lennard-Jones wells."""
    for f in system.getForces():
        groups = {openmm.HarmonicBondForce: 1, openmm.HarmonicAngleForce: 2,
                  openmm.PeriodicTorsionForce: 3, openmm.NonbondedForce: 4}
        if type(f) not in groups:
            raise RuntimeError("unexpected force " + type(f).__name__)
        f.setForceGroup(groups[type(f)])

    def energy(sys_, group):
        ctx = openmm.Context(sys_, openmm.VerletIntegrator(0.001),
                             openmm.Platform.getPlatformByName("Reference"))
        ctx.setPositions(positions)
        return ctx.getState(getEnergy=True, groups={group}).getPotentialEnergy().value_in_unit(
            unit.kilojoule_per_mole) / KCAL

    def nonbonded(charges, lj):
        copy = openmm.XmlSerializer.clone(system)
        nb = [f for f in copy.getForces() if isinstance(f, openmm.NonbondedForce)][0]
        for i in range(nb.getNumParticles()):
            q, sg, eps = nb.getParticleParameters(i)
            nb.setParticleParameters(i, q if charges else 0.0, sg, eps if lj else 0.0)
        for i in range(nb.getNumExceptions()):
            a, b, qq, sg, eps = nb.getExceptionParameters(i)
            nb.setExceptionParameters(i, a, b, qq if charges else 0.0, sg, eps if lj else 0.0)
        return energy(copy, 4)
    return {"BOND": energy(system, 1), "ANGL": energy(system, 2), "TORS": energy(system, 3),
            "VDW": nonbonded(False, True), "ELEC": nonbonded(True, False)}


def synthetic_pdb(zeb, root, work):
    """Every residue and terminal form of the force field in a PDB file: zeb builds chains from
    sequences (one long chain with caps, then two-residue chains that make each residue once
    N- and once C-terminal, caps, waters and ions), the PSF gives the atom names, and the atoms
    get random positions, each 1.3 A from the atom it hangs on in the bond tree and at least
    1 A from the others of its chain.  pdb2gmx builds its own topology from that file."""
    os.makedirs(work, exist_ok=True)
    ff = os.path.join(root, "data", "forcefield")
    chains = [SYNTHETIC_LONG] + [[TERMINAL[i], TERMINAL[(i + 1) % len(TERMINAL)]]
                                 for i in range(len(TERMINAL))] + SYNTHETIC_CAPS
    s = ["set echo=off end", f"topology @{ff}/amber99sb-ildn.top end",
         "segment name=S", "  chain", f"    @{ff}/amber99sb-ildn-chain.inp"]
    s += ["    sequence " + " ".join(c) + " end" for c in chains]
    s += ["  end", "end",
          "segment name=W chain @" + ff + "/amber99sb-ildn-chain.inp sequence "
          + " ".join(SYNTHETIC_SOLVENT) + " end end end",
          "write psf output=built.psf end", "stop"]
    with open(os.path.join(work, "build.inp"), "w") as f:
        f.write("\n".join(s) + "\n")
    with open(os.path.join(work, "build.inp")) as f:
        r = subprocess.run([zeb], stdin=f, capture_output=True, text=True, cwd=work, timeout=600)
    with open(os.path.join(work, "build.log"), "w") as f:
        f.write(r.stdout + r.stderr)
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
                for _ in range(1000):
                    v = [rng.gauss(0, 1) for _ in range(3)]
                    n = math.sqrt(sum(x * x for x in v))
                    p = tuple(xyz[a][k] + 1.3 * v[k] / n for k in range(3))
                    if all(math.dist(p, xyz[c]) >= 1.0 for c in placed):
                        break
                xyz[b] = p
                placed.append(b)
                queue.append(b)
    pdb = os.path.join(work, "synthetic.pdb")
    lines = []
    starts = chain_starts(atoms, chains)
    for i, a in enumerate(atoms):
        seg, resid, resname, name = a[0], a[1], a[2], a[3]
        if i in starts and lines:
            lines.append("TER")
        nm = f" {name:<3}" if len(name) < 4 else name
        x, y, z = xyz[i]
        lines.append(f"ATOM  {i + 1:5d} {nm} {resname:<4}{seg[0]}{int(resid):4d}    "
                     f"{x:8.3f}{y:8.3f}{z:8.3f}{1.0:6.2f}{0.0:6.2f}      {seg:<4}")
    lines += ["TER", "END"]
    with open(pdb, "w") as f:
        f.write("\n".join(lines) + "\n")
    return pdb


def chain_starts(atoms, chains):
    """Atom indices where a chain (or a solvent residue) begins, from the residue counts of the
    sequences."""
    starts, res_seen = set(), []
    sizes = [len(c) for c in chains] + [1] * len(SYNTHETIC_SOLVENT)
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


def check_protein(zeb, root, work, name, pdb, disulphides):
    os.makedirs(work, exist_ok=True)
    terms, nonbonded = run_zeb(zeb, work, root, name, pdb, disulphides)
    atoms, bonds, angles, dihs, imps = read_psf(os.path.join(work, "zeb.psf"))

    top = gmx_topology(work, pdb, disulphides)
    gtf = app.GromacsTopFile(top, includeDir=GMX_TOP, defines=Defines(FLEXIBLE=True))
    system = gtf.createSystem(nonbondedMethod=app.NoCutoff, constraints=None, rigidWater=False,
                              removeCMMotion=False)
    # Residues in the same order on both sides; atoms matched by name.
    zres = []
    for i, a in enumerate(atoms):
        key = (a[0], a[1])
        if not zres or zres[-1][0] != key:
            zres.append((key, {}))
        zres[-1][1][a[3]] = i
    gtop, ores = read_gmx_terms(top, gtf.topology)
    if len(ores) != len(zres):
        fail(f"{name}: {len(zres)} residues in zeb, {len(ores)} in GROMACS")
        return
    index_of = {}
    for (key, names), onames in zip(zres, ores):
        if set(onames) != set(names):
            fail(f"{name}: residue {key}: atoms {sorted(names)} against {sorted(onames)}")
            return
        for n, i in names.items():
            index_of[i] = onames[n]
    xyz = read_pdb(pdb)
    positions = [None] * len(atoms)
    for i, a in enumerate(atoms):
        positions[index_of[i]] = openmm.Vec3(*xyz[(a[0], a[1], a[3])]) * 0.1
    compare_structure(name, atoms, bonds, angles, dihs, imps, gtop, system, index_of)

    ref = openmm_energies(system, positions)
    pairs = [("BOND", terms["BOND"], ref["BOND"]), ("ANGL", terms["ANGL"], ref["ANGL"]),
             ("DIHE+IMPR", terms["DIHE"] + terms["IMPR"], ref["TORS"])]
    if nonbonded:
        pairs += [("VDW", terms["VDW"], ref["VDW"]), ("ELEC", terms["ELEC"], ref["ELEC"])]
    else:
        print(f"  {name}: VDW and ELEC skipped: zeb does not evaluate non-bonded terms yet "
              f"(OpenMM: VDW {ref['VDW']:.6f}, ELEC {ref['ELEC']:.6f} kcal/mol)")
    for term, z, o in pairs:
        rel = abs(z - o) / max(abs(o), 1e-12)
        status = "ok" if rel <= TOL else "FAIL"
        print(f"  {name}: {term:<9} zeb {z:20.10f}  OpenMM {o:20.10f}  rel {rel:.2e}  {status}")
        if rel > TOL:
            fail(f"{name}: {term} differs by {rel:.2e} relative")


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
    cases = [(name, os.path.join(args.root, "data", "proteins", name + ".pdb"), ss)
             for name, ss in PROTEINS]
    cases.append(("synthetic", None, []))
    for name, pdb, ss in cases:
        work = os.path.join(args.work, name)
        try:
            if pdb is None:
                pdb = synthetic_pdb(zeb, args.root, work)
            check_protein(zeb, args.root, work, name, pdb, ss)
        except (RuntimeError, OSError, ValueError, KeyError) as e:
            fail(f"{name}: {e}")
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all terms agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
