#!/usr/bin/env python3
"""The NMR road of examples/nmr_ensemble.sh as a user takes it, on restraints made from
deposited NMR structures (Debian's freesasa test data) by tools/make_known_restraints.py (every
proton pair under 5 A, methyls as groups, bins 2.7 / 3.3 / 5.0 A; phi and psi of the helices
and strands): ten residues (3-12) of the helix of chain A of 2jo4, and ten of ubiquitin
(62-71 of 1d3z, whose His 68 carries HD1: HID).  The checkout's script runs from the user's
folder (a path with a blank and a quote), the tables and the program (ZEB, a path with a
blank) given relative to it, and leaves no file in the checkout.  Checked:
  - the set-up refuses, with status 1 and no count file, tables that do not fit the chain:
    numbered from 3 with --first left out, an atom name the chain lacks, a dihedral selection
    of more than one atom; it names the first restraints and counts them all;
  - the set-up alone (--setup) writes the extended start, the tables, the count file and no
    model;
  - a task of nmr_models.slurm, run with sh as Slurm would run it (from another folder, and
    as sbatch does, a copy of the file that finds the project through ZEBWORKS), writes its
    model, and refuses to start without the extended start or without ZEBWORKS;
  - three models in turn: the protocol follows the chain (1000 steps at 3000 K for ten
    residues), the models are listed by energy, at least two of three are accepted, the two
    of lowest energy are the ensemble, which has converged (so have the three models at the
    lowest energy), and lies within 1.0 A (backbone)
    of the known structure, the lowest-energy model too;
  - the set-up refuses tables with no restraint at all; with the numbering off and a known
    structure given it names the restraints that select nothing and the --first that fits
    first, then the known structure's numbering; it names the forms that have HD1 where the
    one-letter H built HIE (in either selection of a restraint); it refuses a known structure
    without a residue of the chain, or that numbers the chain otherwise, saying so, and takes a
    capped chain's, whose caps have no N or CA;
  - the convergence line on a table of ensembles (energies and precisions given): converged
    (also with the whole ensemble within the margin of the lowest energy, or a precision at
    the limit), the restraints leaving the structure open, a minimum found too seldom, and
    energies that do not repeat, where the annealing reaches no common minimum, whatever the
    precision;
  - a known structure that lacks a backbone atom stops the summary (status 1), naming it,
    rather than comparing with what the summary held before;
  - without the known structure the summary says that it has none to compare with;
  - one more restraint that no model meets, and nothing else violated: no model accepted;
  - with no model accepted (the extended start as the only model) it says so, prints no
    precision, no accuracy and no $symbol, and exits with status 1;
  - convergence is judged on every model at the lowest energy, not on the ensemble alone:
    models made from one of the road's by turning psi of residue 7 (and minimised where they
    are to meet the restraints) show the three ways it fails: models of one energy whose two
    halves point apart, under tables with no restraint across that bond (the restraints leave
    the structure open, whatever the two of the ensemble look like), a single model at the
    lowest energy (no convergence to see), and an ensemble of three of which only two reach
    the lowest energy;
  - ubiquitin's stretch from the one-letter sequence (His 68 built as HIE) against its known
    structure (HID): the set-up writes the known structure in the chain's names, so the
    summary reads every atom it compares and the ensemble lies within 1.5 A of it; a known
    structure with another amino acid, or without a residue's backbone, refuses the set-up;
    its models are written centred at the origin;
  - --averaging: the set-up's choice reaches the restraints every run reads (R-6 by default;
    with sum a methyl's distances are 3^(-1/6), two methyls' 9^(-1/6) of R-6's, a single
    proton pair's the same), and a value it does not know is refused (status 2) before
    anything is set up; examples/nmr_known.inp minimises the known structure under the
    models' final energy (no restraint violated, E(NOE) under 1, its backbone moved less than
    0.5 A), placing first exactly the atoms of the chain it lacks.
"""
import math
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "oracle"))
from oracle_common import Checks, checkout_files, checkout_unchanged, oracle_args, road_folder, zeb_with_blank  # noqa: E402

HELIX = Path("/usr/share/freesasa/test-data/2jo4.pdb")
UBIQUITIN = Path("/usr/share/freesasa/test-data/1d3z.pdb")
check = Checks()


def run(cmd, cwd, env, stdin=None):
    r = subprocess.run(cmd, cwd=cwd, env=env, input=stdin, capture_output=True, text=True, timeout=600)
    return r.returncode, r.stdout + r.stderr


def turned(text, resid, angle):
    """A model's PDB text with psi of residue resid turned by angle degrees: the O of resid and
    every atom after it rotate about its CA-C bond, so that no bond length, angle or other
    torsion changes."""
    def xyz(line):
        return [float(line[30 + 8 * i:38 + 8 * i]) for i in range(3)]

    def named(line, name):
        return line.startswith("ATOM") and line[12:16].strip() == name and int(line[22:26]) == resid
    lines = text.splitlines(True)
    ca = next(xyz(l) for l in lines if named(l, "CA"))
    c = next(xyz(l) for l in lines if named(l, "C"))
    k = [c[i] - ca[i] for i in range(3)]
    k = [x / math.sqrt(sum(y * y for y in k)) for x in k]
    cos, sin = math.cos(math.radians(angle)), math.sin(math.radians(angle))
    out = []
    for l in lines:
        if l.startswith("ATOM") and (int(l[22:26]) > resid or named(l, "O")):
            v = [xyz(l)[i] - c[i] for i in range(3)]
            along = sum(k[i] * v[i] for i in range(3))
            kv = [k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]]
            l = l[:30] + "%8.3f%8.3f%8.3f" % tuple(c[i] + v[i] * cos + kv[i] * sin + k[i] * along * (1 - cos)
                                                   for i in range(3)) + l[54:]
        out.append(l)
    return "".join(out)


def one_side(table, last):
    """The restraints of a table whose residues all lie on one side of the bond after residue last."""
    head, *blocks = table.split("\nassign")
    return "\nassign".join([head] + [b for b in blocks if len({int(r) <= last for r in re.findall(r"resid (\d+)", b)}) == 1])


# A model minimised under the road's final energy and the restraints set up in the folder.
MINIMISE = """set echo=off end
@ZEBWORKS:examples/nmr_chain.inp
@ZEBWORKS:examples/nmr_restraints.inp
flags exclude * include bond angle improper vdw noe cdih end
parameter nbonds nbxmod=4 repel=0.8 rexponent=2 irexponent=2 rconstant=4 cutnb=4.5 tolerance=0.5 wmin=0.25 end end
coordinates @turned.pdb
minimize powell nstep=2000 nprint=2000 end
write coordinates output=%s end
stop
"""


def errors(folder):
    out = []
    for log in sorted(folder.glob("*.log")):
        out += ["%s: %s" % (log.name, l) for l in log.read_text(encoding="latin-1").splitlines()
                if "-ERR" in l or "error encountered" in l]
    return out


def set_up_refusals(root, road, work, env):
    """The set-up's verdict on runs it must refuse (status 1, no count file and no known structure
    left, the reasons in the order given) and on one it must take: the helix numbered from 3,
    ubiquitin's stretch from the one-letter sequence (His 68 built as HIE, its HD1 named first or
    second in a restraint), a known structure that is the chain numbered from 3, and a capped
    chain, whose caps have no N or CA."""
    folder = work / "set-up"
    folder.mkdir()
    (folder / "empty.tbl").write_text("! no restraint\n")
    known = (work / "ubq_known.pdb").read_text()
    (folder / "ubq_no_65.pdb").write_text("".join(l for l in known.splitlines(True) if not re.match(r"ATOM  .{15}A +65 ", l)))
    (folder / "ubq_no_hd1.tbl").write_text("\nassign".join(r for r in (work / "ubq_noe.tbl").read_text().split("\nassign")
                                                        if "resid 68 and name HD1" not in r))
    capped = "ACE ALA ALA ALA NME"
    code, out = run(["/usr/bin/python3", str(root / "tools" / "extended_chain.py"), capped, "capped.pdb"], folder, env)
    check(code == 0, "extended_chain.py: %s" % out)
    (folder / "capped_noe.tbl").write_text("assign ( resid 2 and name HA ) ( resid 4 and name HA ) 5.0 3.2 0.0\n")
    (folder / "ubq_hd1_second.tbl").write_text("assign ( resid 65 and name HA ) ( resid 68 and name HD1 ) 5.0 3.2 0.0\n")
    # One residue kind throughout, numbered from 3 in the known structure: where both numberings
    # hold a residue it is of the same kind, so only the numbering tells them apart.
    poly = "ALA ALA ALA ALA ALA"
    code, out = run(["/usr/bin/python3", str(root / "tools" / "extended_chain.py"), poly, "poly.pdb"], folder, env)
    check(code == 0, "extended_chain.py: %s" % out)
    (folder / "poly_from_3.pdb").write_text("".join(
        l[:22] + "%4d" % (int(l[22:26]) + 2) + l[26:] if l.startswith("ATOM") else l
        for l in (folder / "poly.pdb").read_text().splitlines(True)))
    helix = [(work / "helix.seq").read_text().strip(), "../helix_noe.tbl", "../helix_cdih.tbl"]
    ubq = ["--first", "62", "QKESTLHLVL"]
    cases = (
        ("no restraint at all", helix[:1] + ["empty.tbl", "empty.tbl"], 1,
         ["nmr_noe.tbl and nmr_dihedrals.tbl hold no restraint (no ASSIgn statement)"], ["restraints:"]),
        ("the numbering off, a known structure given", helix + ["../helix_known.pdb"], 1,
         ["NOE restraints of nmr_noe.tbl have a selection that selects no atom",
          "the chain holds residues 1-10, the tables name 11-12, which it lacks",
          "--first 3 numbers the chain as they do",
          "helix_known.pdb holds the chain's residues numbered from 3, the chain numbers them from 1"],
         ["the sequence's", "has no residue"]),
        ("HD1 of a histidine built as HIE", ubq + ["../ubq_noe.tbl", "../ubq_cdih.tbl"], 1,
         ["resid 68 and name HD1", "residue 68 is built as HIE (as a one-letter H is), which has no HD1: write HID or HIP "
          "for it in the sequence (in residue names)"], ["the chain holds residues"]),
        ("HD1 of a histidine built as HIE, in the second selection", ubq + ["ubq_hd1_second.tbl", "../ubq_cdih.tbl"], 1,
         ["resid 68 and name HD1", "residue 68 is built as HIE (as a one-letter H is), which has no HD1"], []),
        ("the chain as its known structure, numbered from 3", [poly, "capped_noe.tbl", "empty.tbl", "poly_from_3.pdb"], 1,
         ["poly_from_3.pdb holds the chain's residues numbered from 3, the chain numbers them from 1"], ["has no residue"]),
        ("a known structure without a residue", ubq + ["ubq_no_hd1.tbl", "../ubq_cdih.tbl", "ubq_no_65.pdb"], 1,
         ["ubq_no_65.pdb has no residue 65 (SER) of the chain: the accuracy compares every residue's backbone (N, CA, C)"],
         ["restraints:", "lacks the backbone"]),
        ("a capped chain as its own known structure", [capped, "capped_noe.tbl", "empty.tbl", "capped.pdb"], 0,
         ["restraints: 1 NOE and 0 dihedral restraints set up"], ["nmr_setup:"]),
    )
    for what, args, status, said, unsaid in cases:
        code, out = run(road + ["--setup"] + args, folder, env)
        at = [out.find(s) for s in said]
        left = [f for f in ("nmr_counts.inp", "nmr_known.pdb") if (folder / f).exists()]
        check(code == status and -1 not in at and at == sorted(at) and not any(u in out for u in unsaid)
              and (status == 0 or not left),
              "set-up with %s: status %d, said at %s, left %s: %s" % (what, code, at, left, out[-1500:]))


def convergence_verdicts(zeb, root, work):
    """The summary's convergence line on a table of ensembles: the accepted models' energies,
    lowest first (the first ten, or all, the ensemble), how many end at the lowest energy (within
    1.25 kcal/mol, 25 residues), and the backbone precision of the ensemble and of those models;
    each case's line, the line of what to change where the annealing reaches no common
    minimum, and no other verdict."""
    apart = (r"^not converged: the lowest energy does not repeat \(the next accepted model +%s kcal/mol above it, where a "
             r"minimum reached again is within 0\.25\): the annealing reaches no common minimum, whatever the precision$")
    single = r"^not converged: a single model ends at the lowest energy, and convergence is seen in several: compute more models$"
    few = r"^not converged: only %d of the %d models of the ensemble end at the lowest energy, the others above it: compute more models$"
    change = ("what to change: the annealing of nmr_model.inp (more steps at 3000 K, slower cooling), or the restraints where "
              "some conflict; more models only find other minima")
    cases = (
        ("one minimum, the models close together", [13.25, 13.26, 13.27, 13.28, 13.28, 13.29, 13.30, 13.31, 13.33, 13.34], 10,
         0.17, 0.20, r"^converged: the ensemble's backbone deviates  0\.17 A from its mean and that of the 10 models at the lowest "
         r"energy  0\.20 A from theirs, both within 1\.00 A$"),
        ("one minimum, the models apart", [40.0, 40.1, 40.3, 40.4, 40.6, 40.7, 40.9, 41.0, 41.1, 41.2], 10, 1.43, 1.47,
         r"^not converged: the 10 models at the lowest energy deviate  1\.47 A from their mean \(the ensemble  1\.43 A\), not both "
         r"within 1\.00 A: the restraints leave the structure open \(more models will not help\)$"),
        ("each model in a minimum of its own, the ensemble precise", [100, 109.33, 109.8, 113.95, 119.82, 119.83, 120.22, 123.72,
                                                                      124.48, 124.87], 1, 0.82, 0.0, apart % r"9\.33"),
        ("energies spread evenly, the next within the margin", [321.71, 322.83, 323.79, 324.78, 325.34, 325.36, 325.86, 326.52,
                                                                326.63, 326.71], 2, 0.24, 0.20, apart % r"1\.12"),
        ("the lowest energy repeated by a second model", [100, 100.02, 106, 110, 115, 119, 124, 130, 131, 140], 2, 0.8, 0.1,
         few % (2, 10)),
        ("the lowest energy repeated just within a fifth of the margin", [100, 100.25, 103, 106, 108, 110, 112, 114, 116, 118], 2,
         0.8, 0.1, few % (2, 10)),
        ("the lowest energy reached by four", [100, 100.03, 100.05, 100.1, 106, 110, 115, 119, 124, 130], 4, 0.8, 0.4, few % (4, 10)),
        ("three models, two of one energy", [100, 100, 113], 2, 0.4, 0.1, few % (2, 3)),
        ("three models apart", [100, 106, 113], 1, 0.4, 0.0, apart % r"6\.00"),
        ("the whole ensemble within the margin, the next 0.3 above the lowest", [100, 100.3, 100.6, 100.9, 101.2], 5, 0.5,
         0.4, r"^converged: the ensemble's backbone deviates  0\.50 A from its mean and that of the 5 models at the lowest "
         r"energy  0\.40 A from theirs, both within 1\.00 A$"),
        ("the precision at its limit", [13.25, 13.26, 13.27, 13.28, 13.28, 13.29, 13.30, 13.31, 13.33, 13.34], 10, 1.0, 0.9,
         r"^converged: the ensemble's backbone deviates  1\.00 A .* both within 1\.00 A$"),
        ("two models apart", [100, 120], 1, 0.4, 0.0, single),
    )
    verdict = re.compile(r"^(converged|not converged):")
    for what, energies, nlow, mean_bb, low_bb, said in cases:
        script = ["set echo=off end",
                  "evaluate ( $nensemble = %d )  evaluate ( $margin = 1.25 )  evaluate ( $nlow = %d )" % (len(energies), nlow),
                  "evaluate ( $mean_bb = %s )  evaluate ( $low_bb = %s )  evaluate ( $converged = 1.0 )" % (mean_bb, low_bb)]
        script += ["evaluate ( $eacc_%d = %s )" % (k, e) for k, e in enumerate(energies[:2], 1)]
        script += ["inline @ZEBWORKS:examples/nmr_convergence.inp", "stop"]
        code, out = run([zeb], work, dict(os.environ, ZEBWORKS=str(root)), stdin="\n".join(script) + "\n")
        lines = [l for l in out.splitlines() if verdict.match(l)]
        told = [l for l in out.splitlines() if l.startswith("what to change:")]
        check(code == 0 and len(lines) == 1 and re.search(said, lines[0]) and told == ([change] if "does not repeat" in said else []),
              "convergence of %s: status %d, %s" % (what, code, lines + told or out[-1200:]))


# The distance of every restraint as the models' restraints read it, in table order.
DISTANCES = """set echo=off end
@ZEBWORKS:examples/nmr_chain.inp
@ZEBWORKS:examples/nmr_restraints.inp
coordinates @nmr_known.pdb
set echo=on end
noe print threshold=-1 end
stop
"""


def averaging_and_known(road, root, work, env, zeb):
    """--averaging sets how every model reads the NOE table's groups (R-6 by default, SUM), a
    value it does not know is refused before anything is set up; examples/nmr_known.inp
    minimises the known structure under the models' final energy, placing the atoms it lacks."""
    top = work / "averaging"
    top.mkdir()
    tables = ["--first", "3", (work / "helix.seq").read_text().strip(), "../../helix_noe.tbl", "../../helix_cdih.tbl",
              "../../helix_known.pdb"]
    zeb_env = dict(env, ZEBWORKS=str(root))
    read = {}
    for name, option, word in (("default", [], "R-6"), ("sum", ["--averaging", "sum"], "SUM"), ("r-6", ["--averaging", "r-6"], "R-6")):
        folder = top / name
        folder.mkdir()
        code, out = run(road + ["--setup"] + option + tables, folder, dict(env, ZEB=os.path.relpath(zeb_with_blank(zeb, work), folder)))
        written = (folder / "nmr_averaging.inp").read_text() if (folder / "nmr_averaging.inp").exists() else ""
        check(code == 0 and '$noe_averaging = "%s"' % word in written, "--averaging %s: status %d, %s %s" % (option, code, written, out[-500:]))
        code, out = run([zeb], folder, zeb_env, stdin=DISTANCES)
        read[name] = [float(x) for x in re.findall(r"R<average>= +([\d.]+)", out)]
        check(code == 0 and read[name], "the distances read with %s: %s" % (word, out[-500:]))
    # one proton against one (1), against a methyl (3 atom pairs) or methyl against methyl (9)
    levels = (1.0, 3 ** (-1 / 6), 9 ** (-1 / 6))
    pairs = list(zip(read["sum"], read["r-6"]))
    nearest = [min(levels, key=lambda x: abs(x - s_ / r)) for s_, r in pairs]
    off = [p_ for p_, x in zip(pairs, nearest) if abs(p_[0] / p_[1] - x) > 0.003]
    ratios = sorted(set(nearest))
    check(read["default"] == read["r-6"] and len(read["sum"]) == len(read["r-6"]) and not off and len(ratios) > 1,
          "SUM against R-6: the ratios of the distances %s, others %s, the default %s" % (ratios, off[:3], read["default"] == read["r-6"]))
    code, out = run(road + ["--setup", "--averaging", "mean"] + tables, top, dict(env, ZEB=os.path.relpath(zeb_with_blank(zeb, work), top)))
    check(code == 2 and "--averaging is r-6 or sum (mean)" in out and not list(top.glob("nmr_*")),
          "--averaging mean: status %d, %s" % (code, out[-300:]))

    folder = top / "r-6"
    code, out = run([zeb], folder, zeb_env, stdin=(root / "examples" / "nmr_known.inp").read_text())
    atom = lambda l: (l[12:16].strip(), int(l[22:26]))
    start = [atom(l) for l in (folder / "nmr_start.pdb").read_text().splitlines() if l.startswith("ATOM")]
    known = {atom(l) for l in (folder / "nmr_known.pdb").read_text().splitlines() if l.startswith("ATOM")}
    m = re.search(r"^known minimised: energy +(-?[\d.]+) +E\(NOE\) +([\d.]+) +NOE > 0\.5 A +0 +dihedrals > 5 deg +0 .*\n"
                  r"  terms: .*; backbone moved +([\d.]+) A$", out, re.M)
    placed = re.search(r"^known structure: coordinates for +(\d+) atoms", out, re.M)
    check(code == 0 and m is not None and float(m.group(2)) < 1.0 and float(m.group(3)) < 0.5 and
          (folder / "nmr_known_minimised.pdb").exists(), "nmr_known.inp: status %d, %s" % (code, out[-1200:]))
    check(placed is not None and int(placed.group(1)) == len([a for a in start if a not in known]) > 0,
          "nmr_known.inp places %s atoms; the known structure lacks %d" % (placed and placed.group(1), len([a for a in start if a not in known])))


def models_centred(folder):
    """Every model is written centred at the origin, whatever its dynamics did to the chain's
    place: the PDB columns hold no coordinate beyond -999.999."""
    models = sorted(folder.glob("nmr_model_*.pdb"))
    centres = []
    for f in models:
        xyz = [[float(l[30 + 8 * i:38 + 8 * i]) for i in range(3)] for l in f.read_text().splitlines() if l.startswith("ATOM")]
        centres.append([round(sum(c) / len(xyz), 3) for c in zip(*xyz)])
    check(models and all(max(abs(c) for c in centre) <= 0.01 for centre in centres),
          "the models are not centred at the origin: %s" % centres)


def main():
    zeb, root, work = oracle_args()
    ex = road_folder(work, "user's folder")
    env = dict(os.environ, ZEB=os.path.relpath(zeb_with_blank(zeb, work), ex), ZEB_HELPLIB=str(root / "help"),
               MODELS="3", ENSEMBLE="2")
    env.pop("ZEBWORKS", None)
    before = checkout_files(root)
    for pdb, first, last, name in ((HELIX, 3, 12, "helix"), (UBIQUITIN, 62, 71, "ubq")):
        code, out = run(["/usr/bin/python3", str(root / "tools" / "make_known_restraints.py"), str(pdb),
                         "--chain", "A", "--first", str(first), "--last", str(last), "--out", name], work, env)
        check(code == 0, "make_known_restraints.py: %s" % out)
        if code != 0:
            return check.report()
    road = ["sh", str(root / "examples" / "nmr_ensemble.sh")]
    sequence = (work / "helix.seq").read_text().strip()
    data = ["--first", "3", sequence, "../helix_noe.tbl", "../helix_cdih.tbl"]

    # Tables that do not fit the chain refuse the set-up, each restraint that selects no atom
    # counted and the first named; no count file is left for the models.
    noe, cdih = (work / "helix_noe.tbl").read_text(), (work / "helix_cdih.tbl").read_text()
    n_noe, n_cdih = noe.count("\nassign"), cdih.count("\nassign")
    (work / "old_names.tbl").write_text(noe + "assign ( segid A and resid 5 and name HN )\n"
                                        "       ( segid A and resid 5 and name HA )  2.70 0.90 0.00\n")
    (work / "two_atoms.tbl").write_text(cdih + "assign (segid A and resid 5 and name N) (segid A and resid 5 and name CA)\n"
                                        "  (segid A and resid 5 and name C) (segid A and resid 10 and name N*) 1.0 -60.0 20.0 2\n")
    unfit = (
        ("numbered from 3, --first left out", [sequence, "../helix_noe.tbl", "../helix_cdih.tbl"],
         [" of the %d NOE restraints of nmr_noe.tbl have a selection that selects no atom" % n_noe, "  line ",
          "more", "the chain holds residues 1-10, the tables name 11-12, which it lacks",
          "--first 3 numbers the chain as they do", "of the %d dihedral restraints" % n_cdih]),
        ("an atom name the chain lacks", ["--first", "3", sequence, "../old_names.tbl", "../helix_cdih.tbl"],
         ["1 of the %d NOE restraints" % (n_noe + 1), "assign ( segid A and resid 5 and name HN )"]),
        ("a dihedral selection of two atoms", ["--first", "3", sequence, "../helix_noe.tbl", "../two_atoms.tbl"],
         ["1 of the %d dihedral restraints" % (n_cdih + 1), "a selection that is not one atom", "name N* )"]),
    )
    for what, args, said in unfit:
        code, out = run(road + ["--setup"] + args, ex, env)
        missing = [s for s in said if s not in out]
        check(code == 1 and not missing and not (ex / "nmr_counts.inp").exists(),
              "set-up with %s: status %d, %s not said: %s" % (what, code, missing, out[-1500:]))

    set_up_refusals(root, road, work, env)
    convergence_verdicts(zeb, root, work)

    # The set-up alone, then Slurm tasks: the checkout's file started from another folder, and
    # a copy of it elsewhere, as sbatch runs it, which finds the project through ZEBWORKS alone.
    code, out = run(road + ["--setup"] + data + ["../helix_known.pdb"], ex, env)
    made = [f for f in ("nmr_start.pdb", "nmr_noe.tbl", "nmr_dihedrals.tbl", "nmr_counts.inp", "nmr_known.pdb") if (ex / f).exists()]
    check(code == 0 and len(made) == 5 and not list(ex.glob("nmr_model_*.pdb")), "--setup: %d, %s: %s" % (code, made, out))
    check("restraints: %d NOE and %d dihedral restraints set up, every one in the tables" % (n_noe, n_cdih) in out,
          "--setup does not count the restraints: %s" % out)
    slurm_file = root / "examples" / "nmr_models.slurm"
    check(slurm_file.read_text().startswith("#!/bin/sh\n"), "nmr_models.slurm has no #! line")
    spool = work / "spool"
    spool.mkdir()
    shutil.copy(slurm_file, spool / "slurm_script")
    slurm = dict(env, SLURM_SUBMIT_DIR=str(ex))
    for task, script, extra in (("2", slurm_file, {}), ("3", spool / "slurm_script", {"ZEBWORKS": str(root)})):
        code, out = run(["sh", str(script)], work, dict(slurm, SLURM_ARRAY_TASK_ID=task, **extra))
        log = ex / ("nmr_model_%s.log" % task)
        check(code == 0 and (ex / ("nmr_model_%s.pdb" % task)).exists() and ("model   %s:" % task) in
              (log.read_text() if log.exists() else ""), "slurm task %s (%s): %d %s" % (task, script.name, code, out))
    code, out = run(["sh", str(spool / "slurm_script")], work, dict(slurm, SLURM_ARRAY_TASK_ID="4"))
    check(code == 1 and "set ZEBWORKS to the project's folder" in out and not (ex / "nmr_model_4.log").exists(),
          "a copy of the slurm file without ZEBWORKS: %d %s" % (code, out))
    (ex / "nmr_start.pdb").rename(ex / "start.pdb")
    code, out = run(["sh", str(slurm_file)], work, dict(slurm, SLURM_ARRAY_TASK_ID="2"))
    check(code != 0 and "run sh nmr_ensemble.sh --setup" in out, "slurm task without the extended start: %d %s" % (code, out))
    (ex / "start.pdb").rename(ex / "nmr_start.pdb")

    # The road: three models in turn.
    code, out = run(road + ["--in-turn"] + data + ["../helix_known.pdb"], ex, env)
    check(code == 0, "the road ended with status %d" % code)
    check(not errors(ex), "errors: %s" % errors(ex)[:3])
    check(all("protocol for   10 residues:   1000 steps at 3000 K" in (ex / ("nmr_model_%d.log" % k)).read_text()
              for k in (1, 2, 3)), "the protocol does not follow the chain")
    rows = [l.split() for l in out.splitlines() if re.match(r"^ +\d+ +\d+ +-?[\d.]+ ", l)]
    energies = [float(r[2]) for r in rows]
    check(len(rows) == 3 and energies == sorted(energies), "the models are not listed by energy: %s" % rows)
    m = re.search(r"^accepted: (\d) of 3 models", out, re.M)
    check(m is not None and int(m.group(1)) >= 2, "accepted: %s" % (m.group(0) if m else None))
    chosen = [r[1] for r in rows if r[-1] == "yes" and r[-2] == "yes"]
    accepted = [r[1] for r in rows if r[-1] == "yes" or r[-2] == "yes"]
    check(chosen == accepted[:2] and "ensemble: the 2 lowest-energy accepted models" in out,
          "the ensemble is not the two accepted models of lowest energy: %s" % rows)
    check(re.search(r"^lowest energy: 3 of the 3 models end within  0\.50 kcal/mol \(0\.05 per residue\) of the lowest-energy "
                    r"accepted model, their backbone +0\.\d\d A from their mean$", out, re.M) and
          re.search(r"^converged: the ensemble's backbone deviates +0\.\d\d A from its mean and that of the 3 models at the "
                    r"lowest energy +0\.\d\d A from theirs, both within 1\.00 A$", out, re.M),
          "the ensemble of the helix is not said to have converged: %s" % [l for l in out.splitlines() if "onverged" in l or "lowest" in l])
    (work / "helix_model.pdb").write_text((ex / ("nmr_model_%s.pdb" % chosen[0])).read_text())
    m = re.search(r"^accuracy: backbone r\.m\.s\. deviation from the known structure +([\d.]+) A "
                  r"\(mean over the ensemble\), lowest-energy model +(\d+): +([\d.]+) A$", out, re.M)
    check(m is not None and float(m.group(1)) <= 1.0 and float(m.group(3)) <= 1.0, "accuracy: %s" % (m.group(0) if m else None))
    check(m is not None and rows and m.group(2) == chosen[0], "the lowest-energy model is not the first of the ensemble")
    print("\n".join(l for l in out.splitlines() if l.startswith(("accepted", "ensemble", "precision", "lowest", "converged", "accuracy"))))

    # Run by hand in the user's folder, ZEBWORKS naming the project: the summary against a
    # known structure that lacks a backbone atom (it stops rather than compare that atom with
    # what it held before), without the known structure, with one more restraint that no model
    # meets (a NOE violation alone rejects them all), and with no model but the extended start.
    summary = "evaluate ( $ensemble = 2 )  evaluate ( $converged = 1.0 )\n" + (root / "examples" / "nmr_ensemble.inp").read_text()
    summary_env = dict(env, ZEBWORKS=str(root))
    known = (ex / "nmr_known.pdb").read_text()
    (ex / "nmr_known.pdb").write_text("".join(l for l in known.splitlines(True) if not re.match(r"ATOM  .{6} CA  ALA +6 ", l)))
    code, out = run([zeb], ex, summary_env, stdin=summary)
    check(code == 1 and re.search(r"^accuracy: refused: nmr_known.pdb gives no coordinates for 1 of the 30 backbone atoms", out, re.M)
          and re.search(r"^  residue 6 ALA atom CA$", out, re.M) and not re.search(r"^accuracy: backbone", out, re.M),
          "a known structure without a backbone atom: status %d, %s" % (code, [l for l in out.splitlines() if "accuracy" in l]))
    (ex / "nmr_known.pdb").unlink()
    code, out = run([zeb], ex, summary_env, stdin=summary)
    check(code == 0 and "accuracy: no known structure (nmr_known.pdb) to compare with" in out, "without the known structure")
    models = work / "models"
    models.mkdir()
    for f in ex.glob("nmr_model_*.pdb"):
        f.rename(models / f.name)
    (work / "too_close.tbl").write_text(noe + "assign ( segid A and resid 3 and name CA ) ( segid A and resid 12 and name CA )  2.0 0.1 0.1\n")
    code, out = run(road + ["--setup", "--first", "3", sequence, "../too_close.tbl", "../helix_cdih.tbl"], ex, env)
    check(code == 0, "set-up with one more restraint: %d %s" % (code, out))
    for f in models.glob("*.pdb"):
        f.rename(ex / f.name)
    code, out = run([zeb], ex, summary_env, stdin=summary)
    rows = [l.split() for l in out.splitlines() if re.match(r"^ +\d+ +\d+ +-?[\d.]+ ", l)]
    before_accepted = [r for r in rows if r[1] in accepted]
    check(code == 1 and re.search(r"^accepted: 0 of 3 models", out, re.M) and len(before_accepted) >= 2 and
          all(int(r[4]) >= 1 and r[5] == "0" and r[6] == r[8] for r in before_accepted),
          "a NOE violation alone: status %d, %s" % (code, rows))
    for k in (2, 3):
        (ex / ("nmr_model_%d.pdb" % k)).unlink()
    shutil.copy(ex / "nmr_start.pdb", ex / "nmr_model_1.pdb")
    code, out = run([zeb], ex, summary_env, stdin=summary)
    shown = [l for l in out.splitlines() if not l.startswith(" ")]
    check(code == 1, "no model accepted: status %d" % code)
    check(any(l.startswith("accepted: 0 of 1 models") for l in shown) and
          any(l.startswith("no model accepted:") for l in shown), "no model accepted: %s" % shown[-5:])
    check(not any(l.startswith(("ensemble", "precision", "converged", "not converged", "accuracy")) or "$" in l
                  for l in shown), "no model accepted: %s" % shown[-5:])

    # Convergence over the models at the lowest energy.  Each case has its tables set up and its
    # models: one of the road's turned at psi of residue 7 by an angle, minimised (True) where
    # the turn leaves clashes it must lose to reach the lowest energy.
    (work / "open_noe.tbl").write_text(one_side(noe, 7))
    (work / "open_cdih.tbl").write_text(one_side(cdih, 7))
    model = (work / "helix_model.pdb").read_text()
    convergence = (
        ("a single model at the lowest energy", "helix", [(0, False), (60, False)], 2,
         [r"^accepted: 1 of 2 models", r"^not converged: a single model ends at the lowest energy, and convergence is seen in several: "
          r"compute more models$"]),
        ("two of an ensemble of three at the lowest energy", "helix", [(0, False), (0, False), (5, False)], 3,
         [r"^accepted: 3 of 3 models", r"^lowest energy: 2 of the 3 models",
          r"^not converged: only 2 of the 3 models of the ensemble end at the lowest energy, the others above it: compute more models$"]),
        ("models of one energy whose halves point apart", "open", [(0, True), (0, True), (180, True), (90, True)], 2,
         [r"^accepted: 4 of 4 models", r"^lowest energy: 4 of the 4 models end within  0\.50 kcal/mol",
          r"^not converged: the 4 models at the lowest energy deviate +[1-9]\.\d\d A from their mean \(the ensemble +\d\.\d\d A\), "
          r"not both within 1\.00 A: the restraints leave the structure open \(more models will not help\)$"]),
    )
    set_up = None
    for what, tables, turns, ensemble, said in convergence:
        if tables != set_up:
            code, out = run(road + ["--setup", "--first", "3", sequence, "../%s_noe.tbl" % tables, "../%s_cdih.tbl" % tables], ex, env)
            check(code == 0, "set-up for %s: %d %s" % (what, code, out[-800:]))
            set_up = tables
        for f in ex.glob("nmr_model_*.pdb"):
            f.unlink()
        for k, (angle, minimised) in enumerate(turns, 1):
            text = turned(model, 7, angle)
            if minimised:
                (ex / "turned.pdb").write_text(text)
                code, out = run([zeb], ex, summary_env, stdin=MINIMISE % ("nmr_model_%d.pdb" % k))
                check(code == 0, "minimising a turned model: %d %s" % (code, out[-800:]))
            else:
                (ex / ("nmr_model_%d.pdb" % k)).write_text(text)
        code, out = run([zeb], ex, summary_env, stdin=summary.replace("$ensemble = 2", "$ensemble = %d" % ensemble))
        missing = [r for r in said if not re.search(r, out, re.M)]
        check(code == 0 and not missing and not re.search(r"^converged", out, re.M),
              "%s: status %d, not said: %s in %s" % (what, code, missing,
                                                   [l for l in out.splitlines() if l.startswith(("accepted", "lowest", "converged", "not conv"))]))

    # Ubiquitin's stretch from the one-letter sequence: His 68 is built as HIE, the known
    # structure names it HID (its tables name no proton that only one of them has).
    ubq = road_folder(work / "ubiquitin", "user's folder")
    ubq_env = dict(env, ZEB=os.path.relpath(zeb_with_blank(zeb, work), ubq))
    table = (work / "ubq_noe.tbl").read_text().split("\nassign")
    (work / "ubq_noe_no_hd1.tbl").write_text("\nassign".join(r for r in table if "resid 68 and name HD1" not in r))
    ubq_data = ["--first", "62", "QKESTLHLVL", "../../ubq_noe_no_hd1.tbl", "../../ubq_cdih.tbl"]
    known = (work / "ubq_known.pdb").read_text()
    check(" HID A  68 " in known, "make_known_restraints.py does not name His 68 of 1d3z HID")
    for what, edit, said in (("another amino acid", lambda l: l.replace("LEU A  69", "ALA A  69"),
                              "the known structure's residue 69 is ALA, the sequence's LEU"),
                             ("no backbone of a residue", lambda l: "" if re.match(r"ATOM  .{6} (N  |CA |C  ) .{4}A +65 ", l) else l,
                              "lacks the backbone (N, CA, C) that the accuracy compares: N CA C of residue 65")):
        (work / "ubq_known_edited.pdb").write_text("".join(edit(l) for l in known.splitlines(True)))
        code, out = run(road + ["--setup"] + ubq_data + ["../../ubq_known_edited.pdb"], ubq, ubq_env)
        check(code == 1 and said in out and not (ubq / "nmr_known.pdb").exists(),
              "a known structure with %s: status %d: %s" % (what, code, out[-800:]))
    code, out = run(road + ["--in-turn"] + ubq_data + ["../../ubq_known.pdb"], ubq, dict(ubq_env, MODELS="2"))
    check(code == 0 and not errors(ubq), "ubiquitin's stretch: status %d, %s" % (code, errors(ubq)[:3]))
    check(" HIE    68 " in (ubq / "nmr_known.pdb").read_text(), "the known structure is not in the chain's names")
    m = re.search(r"^accuracy: backbone r\.m\.s\. deviation from the known structure +([\d.]+) A", out, re.M)
    check(m is not None and float(m.group(1)) <= 1.5, "ubiquitin's stretch: %s" % (m.group(0) if m else out[-1500:]))
    models_centred(ubq)
    averaging_and_known(road, root, work, env, zeb)
    checkout_unchanged(check, root, before)
    if check.failures:
        print(out[-4000:])
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
