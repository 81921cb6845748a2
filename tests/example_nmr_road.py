#!/usr/bin/env python3
"""The NMR road of examples/nmr_ensemble.sh as a user takes it, on restraints made from a
deposited NMR structure: ten residues (3-12) of the helix of chain A of 2jo4 (Debian's freesasa
test data), its NOE table (every proton pair under 5 A, methyls as groups, bins 2.7 / 3.3 /
5.0 A) and dihedral restraints from tests/data/nmr/make_known_restraints.py.  The checkout's
script runs from the user's folder (a path with a blank and a quote), the tables and the
program (ZEB, a path with a blank) given relative to it, and leaves no file in the checkout.
Checked:
  - the set-up alone (--setup) writes the extended start and the tables and no model;
  - a task of nmr_models.slurm, run with sh as Slurm would run it (from another folder, and
    as sbatch does, a copy of the file that finds the project through ZEBWORKS), writes its
    model, and refuses to start without the extended start or without ZEBWORKS;
  - three models in turn: the protocol follows the chain (1000 steps at 3000 K for ten
    residues), the models are listed by energy, at least two of three are accepted, and the
    accepted ones lie within 1.0 A (backbone) of the known structure, the lowest-energy one too;
  - without the known structure the summary says that it has none to compare with;
  - with no model accepted (the extended start as the only model) it says so, prints no
    precision, no accuracy and no $symbol, and exits with status 1.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "oracle"))
from oracle_common import Checks, checkout_files, checkout_unchanged, oracle_args, road_folder, zeb_with_blank  # noqa: E402

DEPOSITED = Path("/usr/share/freesasa/test-data/2jo4.pdb")
check = Checks()


def run(cmd, cwd, env, stdin=None):
    r = subprocess.run(cmd, cwd=cwd, env=env, input=stdin, capture_output=True, text=True, timeout=600)
    return r.returncode, r.stdout + r.stderr


def errors(folder):
    out = []
    for log in sorted(folder.glob("*.log")):
        out += ["%s: %s" % (log.name, l) for l in log.read_text(encoding="latin-1").splitlines()
                if "-ERR" in l or "error encountered" in l]
    return out


def main():
    zeb, root, work = oracle_args()
    ex = road_folder(work, "user's folder")
    env = dict(os.environ, ZEB=os.path.relpath(zeb_with_blank(zeb, work), ex), ZEB_HELPLIB=str(root / "help"), MODELS="3")
    env.pop("ZEBWORKS", None)
    before = checkout_files(root)
    code, out = run(["/usr/bin/python3", str(root / "tests" / "data" / "nmr" / "make_known_restraints.py"),
                     str(DEPOSITED), "--chain", "A", "--first", "3", "--last", "12", "--out", "helix"], work, env)
    check(code == 0, "make_known_restraints.py: %s" % out)
    if code != 0:
        return check.report()
    road = ["sh", str(root / "examples" / "nmr_ensemble.sh")]
    data = ["--first", "3", (work / "helix.seq").read_text().strip(), "../helix_noe.tbl", "../helix_cdih.tbl"]

    # The set-up alone, then Slurm tasks: the checkout's file started from another folder, and
    # a copy of it elsewhere, as sbatch runs it, which finds the project through ZEBWORKS alone.
    code, out = run(road + ["--setup"] + data + ["../helix_known.pdb"], ex, env)
    made = [f for f in ("nmr_start.pdb", "nmr_noe.tbl", "nmr_dihedrals.tbl", "nmr_known.pdb") if (ex / f).exists()]
    check(code == 0 and len(made) == 4 and not list(ex.glob("nmr_model_*.pdb")), "--setup: %d, %s: %s" % (code, made, out))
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
    m = re.search(r"^accuracy: backbone r\.m\.s\. deviation from the known structure +([\d.]+) A "
                  r"\(mean over the accepted models\), lowest-energy model +(\d+): +([\d.]+) A$", out, re.M)
    check(m is not None and float(m.group(1)) <= 1.0 and float(m.group(3)) <= 1.0, "accuracy: %s" % (m.group(0) if m else None))
    check(m is not None and rows and m.group(2) == rows[0][1], "the lowest-energy model is not the first listed")
    print("\n".join(l for l in out.splitlines() if l.startswith(("accepted", "accuracy"))))

    # The summary without the known structure, then with no model accepted, run by hand in
    # the user's folder, ZEBWORKS naming the project.
    summary = (root / "examples" / "nmr_ensemble.inp").read_text()
    summary_env = dict(env, ZEBWORKS=str(root))
    (ex / "nmr_known.pdb").unlink()
    code, out = run([zeb], ex, summary_env, stdin=summary)
    check(code == 0 and "accuracy: no known structure (nmr_known.pdb) to compare with" in out, "without the known structure")
    for k in (2, 3):
        (ex / ("nmr_model_%d.pdb" % k)).unlink()
    shutil.copy(ex / "nmr_start.pdb", ex / "nmr_model_1.pdb")
    code, out = run([zeb], ex, summary_env, stdin=summary)
    shown = [l for l in out.splitlines() if not l.startswith(" ")]
    check(code == 1, "no model accepted: status %d" % code)
    check(any(l.startswith("accepted: 0 of 1 models") for l in shown) and
          any(l.startswith("no model accepted:") for l in shown), "no model accepted: %s" % shown[-5:])
    check(not any(l.startswith(("precision", "accuracy")) or "$" in l for l in shown), "no model accepted: %s" % shown[-5:])
    checkout_unchanged(check, root, before)
    if check.failures:
        print(out[-4000:])
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
