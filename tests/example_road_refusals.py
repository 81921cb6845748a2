#!/usr/bin/env python3
"""What each road refuses before it writes anything, started as a user starts it (the
checkout's script, from a folder of the user's): a program that is not there (ZEB naming a
path with a blank that does not exist, a folder, a name that is not on the PATH) is reported
as such, status 1, never as a program that stopped; a model or data file that is not there is
named.  The user's folder and the checkout stay as they were."""
import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "oracle"))
from oracle_common import Checks, checkout_files, checkout_unchanged, oracle_args, road_folder  # noqa: E402

check = Checks()


def main():
    zeb, root, work = oracle_args()
    user = road_folder(work)
    (user / "model.pdb").write_text("END\n")
    (user / "data.mtz").write_text("")
    ex = root / "examples"
    slurm_env = {"SLURM_SUBMIT_DIR": str(user), "SLURM_ARRAY_TASK_ID": "1"}
    roads = (("xray_deposited.sh", ["model.pdb", "data.mtz"], {}),
             ("mr_search.sh", ["model.pdb", "data.mtz"], {}),
             ("nmr_ensemble.sh", [], {}),
             ("nmr_models.slurm", [], slurm_env))
    absent = str(work / "no such folder" / "zeb")
    programs = ((absent, "no program %s" % absent),
                (str(work), "no program %s" % work),
                ("zeb-that-is-not-installed", "no program zeb-that-is-not-installed on the PATH"))
    files = (("xray_deposited.sh", ["missing model.pdb", "data.mtz"], "no file %s" % (user / "missing model.pdb")),
             ("mr_search.sh", ["model.pdb", "../missing.mtz"], "no file %s/../missing.mtz" % user))
    cases = [(name, args, dict(extra, ZEB=program), message) for name, args, extra in roads for program, message in programs]
    cases += [(name, args, {"ZEB": zeb}, message) for name, args, message in files]

    before = checkout_files(root)
    kept = sorted(os.listdir(user))
    for name, args, extra, message in cases:
        env = dict(os.environ, **extra)
        env.pop("ZEBWORKS", None)
        r = subprocess.run(["sh", str(ex / name)] + args, cwd=user, env=env, capture_output=True, text=True,
                           timeout=120)
        said = (r.stdout + r.stderr).strip()
        what = "%s with ZEB=%s %s" % (name, extra["ZEB"], " ".join(args))
        check(r.returncode == 1 and message in said and "stopped" not in said, "%s: status %d, %r" % (what, r.returncode, said))
        check(sorted(os.listdir(user)) == kept, "%s wrote %s" % (what, sorted(set(os.listdir(user)) - set(kept))))
    checkout_unchanged(check, root, before)
    return check.report()


if __name__ == "__main__":
    sys.exit(main())
