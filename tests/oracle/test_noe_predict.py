#!/usr/bin/python3
"""PREDict TOPO against a k-d tree search with scipy, on the peptide and on 3al1.

zeb builds each protein, writes its structure (for the atom groups) and
coordinates, and lists the group pairs with PREDict TOPO.  The reference finds
the candidate group pairs from the atom pairs closer than CUTOFf (an R-6 mean
is never below the smallest distance it averages), keeps each unordered pair
of groups holding both kinds of atoms once and no group with itself, and
takes R as the plain distance of one atom pair or (mean r^-6)^(-1/6) over the
TO atoms of the first group and the FROM atoms of the second.  The force field
gives every atom a group of its own; a second structure file groups each heavy
atom with the hydrogens after it, so that groups hold sets of both kinds."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from restraint_common import Oracle, np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CASES = [
    # protein, grouped by heavy atom, TO, FROM (script selection and the same rule on names), CUTON, CUTOFf
    ("pept", False, "(name H*)", lambda n: n.startswith("H"), "(name H*)", lambda n: n.startswith("H"), 2.0, 4.5),
    ("3al1", False, "(name H*)", lambda n: n.startswith("H"), "(name C* or name O*)",
     lambda n: n.startswith(("C", "O")), 0.0, 3.2),
    ("pept", True, "(name H*)", lambda n: n.startswith("H"), "(name C* or name N* or name H*)",
     lambda n: n.startswith(("C", "N", "H")), 0.0, 4.0),
    ("3al1", True, "(name H*)", lambda n: n.startswith("H"), "(name C*)", lambda n: n.startswith("C"), 1.5, 3.5),
]


def groups_of(mtf, natom):
    starts, on = [], False
    for line in open(mtf, encoding="latin-1"):
        if line.startswith("_zeb_mtf_group_linked_list.first_atom_id"):
            on = True
            continue
        if on:
            v = int(line.split()[0])
            if v < 0:
                break
            starts.append(v)
    group = np.zeros(natom, dtype=int)
    for g, s in enumerate(starts):
        group[s:] = g
    return group, len(starts)


def regroup(mtf, out, atoms):
    """The structure file with a group starting at every heavy atom."""
    starts = [k for k, a in enumerate(atoms) if not a[3].startswith("H") or k == 0]
    lines, on = [], False
    for line in open(mtf, encoding="latin-1"):
        if line.startswith("_zeb_mtf_group_linked_list.first_atom_id"):
            lines.append(line)
            lines += ["%d\n" % s for s in starts] + ["-1\n"]
            on = True
            continue
        if on:
            on = int(line.split()[0]) >= 0
            continue
        lines.append(line)
    with open(out, "w", encoding="latin-1") as fh:
        fh.writelines(lines)


def listing(path, index):
    """(first group's TO atoms, second group's FROM atoms, R) of every listed pair, in order."""
    out, side = [], None
    for line in open(path, encoding="latin-1"):
        line = line.rstrip("\n")
        if line == " ========================================":
            out.append([[], [], None])
        elif line == " set-i-atoms":
            side = 0
        elif line == " set-j-atoms":
            side = 1
        elif line.startswith(" ( ( <R^-6> )^-1/6 )"):
            out[-1][2] = float(line.split("=")[1])
        elif line.startswith("          ") and out:
            f = line.split()
            out[-1][side].append(index[(f[0], f[1], f[3])])
    return out


def main():
    o = Oracle()
    compared = 0
    for protein, merged, to_sel, is_to, from_sel, is_from, cuton, cutoff in CASES:
        name = protein + ("_grouped" if merged else "")
        predict = """set print={n}.lis end
noe predict to={to} from={fr} cuton={cuton} cutoff={cutoff} end end
close {n}.lis end
stop
""".format(n=name, to=to_sel, fr=from_sel, cuton=cuton, cutoff=cutoff)
        if not merged:
            log = o.run("""set echo=off message=off end
topology @{ff}/amber99sb-ildn.top end
parameter @{ff}/amber99sb-ildn.par end
segment
  chain
    @{ff}/amber99sb-ildn-chain.inp
    coordinates @{prot}/{p}.pdb
  end
end
coordinates @{prot}/{p}.pdb
write structure output={p}.mtf end
write coordinates output={p}_now.pdb end
""".format(ff=os.path.join(ROOT, "data", "forcefield"), prot=os.path.join(ROOT, "data", "proteins"),
           p=protein) + predict, tag=name)
            mtf = os.path.join(o.work, protein + ".mtf")
        else:
            mtf = os.path.join(o.work, name + ".mtf")
            regroup(os.path.join(o.work, protein + ".mtf"), mtf, o._atoms(os.path.join(o.work, protein + ".mtf")))
            log = o.run("set echo=off message=off end\nstructure @%s.mtf end\ncoordinates @%s_now.pdb\n" % (
                name, protein) + predict, tag=name)
        atoms = o._atoms(mtf)
        xyz = o.read_pdb(protein + "_now.pdb")
        group, ngrp = groups_of(mtf, len(atoms))
        to = np.array([is_to(a[3]) for a in atoms])
        fr = np.array([is_from(a[3]) for a in atoms])
        to_of = {g: np.flatnonzero(to & (group == g)) for g in range(ngrp)}
        fr_of = {g: np.flatnonzero(fr & (group == g)) for g in range(ngrp)}

        # Candidates: some TO atom of g1 closer than CUTOFf to some FROM atom of g2.
        fr_idx = np.flatnonzero(fr)
        tree = cKDTree(xyz[fr_idx])
        candidates = set()
        for a in np.flatnonzero(to):
            for k in tree.query_ball_point(xyz[a], cutoff):
                candidates.add((group[a], group[fr_idx[k]]))
        want = []
        for g1, g2 in sorted(candidates):
            if len(fr_of[g1]) and len(to_of[g2]) and g1 >= g2:
                continue  # each unordered pair of mixed groups once, no group with itself
            i, j = to_of[g1], fr_of[g2]
            r2 = ((xyz[i][:, None, :] - xyz[j][None, :, :]) ** 2).sum(axis=2)
            R = np.sqrt(r2[0, 0]) if r2.size == 1 else np.mean(r2 ** -3.0) ** (-1.0 / 6)
            if abs(R - cuton) < 1e-9 or abs(R - cutoff) < 1e-9:
                o.failures.append("%s: groups %d, %d lie on a cut-off; move the cut-off" % (name, g1, g2))
            if cuton < R < cutoff:
                want.append((list(i), list(j), R))
        index = {(a[0], a[1], a[3]): k for k, a in enumerate(atoms)}
        got = listing(os.path.join(o.work, name + ".lis"), index)
        if [(g[0], g[1]) for g in got] != [(w[0], w[1]) for w in want]:
            o.failures.append("%s: %d pairs listed, scipy finds %d; first difference at %s" % (
                name, len(got), len(want),
                next((k for k, (g, w) in enumerate(zip(got, want)) if (g[0], g[1]) != (w[0], w[1])),
                     min(len(got), len(want)))))
        else:
            o.close(name + " R", [g[2] for g in got], [round(w[2], 3) for w in want], 5e-4 + 1e-9)
        mixed = sum(1 for g in got if len(fr_of[group[g[0][0]]]) and len(to_of[group[g[1][0]]]))
        sets = sum(1 for g in got if len(g[0]) > 1 or len(g[1]) > 1)
        if len(want) < 20 or (mixed == 0 and (merged or to_sel == from_sel)) or (merged and sets == 0):
            o.failures.append("%s: %d pairs (%d of mixed groups, %d of sets): the case tests little" % (
                name, len(want), mixed, sets))
        compared += len(want)
        if "NOEPRD" in log and "erased" in log:
            o.failures.append("%s: an empty store was reported erased" % name)
    print("%d group pairs compared" % compared)
    return o.finish()


if __name__ == "__main__":
    sys.exit(main())
