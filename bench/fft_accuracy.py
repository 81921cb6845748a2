#!/usr/bin/python3
"""The accuracy of zeb's FFT structure factors against its direct summation, the table of HELP
inside XRAY FFT: R = sum||F_fft| - |F_dir|| / sum|F_dir| over every reflection to 3, 2.4, 2, 1.8,
1.6 and 1.2 A, for the FFT settings of the table, on 1hpv in its P6(1) cell with the B factors of
the deposit (tools/prepare_examples.py keeps them; 3,128 heavy atoms; MAPResolution = the
resolution).  One zeb run per resolution; the direct summation is the reference.

    /usr/bin/python3 bench/fft_accuracy.py [--zeb build/src/zeb] [--bfactor B]
"""
import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RESOLUTIONS = (3.0, 2.4, 2.0, 1.8, 1.6, 1.2)
# label, XRAY words, FFT words
SETTINGS = [
    ("defaults (GRIDsize 0.33, ELIMit 7, LOOKup TRUE)", "lookup=true", ""),
    ("LOOKup FALSE", "lookup=false", ""),
    ("ELIMit 11.5", "lookup=true", "elimit=11.5"),
    ("ELIMit 11.5, LOOKup FALSE", "lookup=false", "elimit=11.5"),
    ("GRIDsize 0.25, ELIMit 11.5, LOOKup FALSE", "lookup=false", "gridsize=0.25 elimit=11.5"),
    ("GRIDsize 0.25, ELIMit 15, LOOKup FALSE", "lookup=false", "gridsize=0.25 elimit=15"),
    # The recommended settings of each resolution range (HELP).
    ("to 2.4 A: ELIMit 13, BSCAle 40, LOOKup FALSE", "lookup=false", "elimit=13 bscale=40"),
    ("2.4-1.8 A: GRIDsize 0.4, ELIMit 13, BSCAle 40, LOOKup FALSE", "lookup=false", "gridsize=0.4 elimit=13 bscale=40"),
    ("1.8-1.2 A: GRIDsize 0.45, ELIMit 16, BSCAle 40, LOOKup FALSE", "lookup=false",
     "gridsize=0.45 elimit=16 bscale=40"),
    ("sharp atoms 1.8-1.2 A: GRIDsize 0.4, ELIMit 16, BSCAle 40, LOOKup FALSE", "lookup=false",
     "gridsize=0.4 elimit=16 bscale=40"),
]


def script(pdb, d, bfactor):
    ff = ROOT / "data" / "forcefield"
    lines = ["set echo=off message=off end",
             "topology @%s/amber99sb-ildn.top end" % ff, "parameter @%s/amber99sb-ildn.par end" % ff,
             "segment chain @%s/amber99sb-ildn-chain.inp coordinates @%s end end" % (ff, pdb),
             "coordinates @%s" % pdb] + (["do ( b = %g ) ( all )" % bfactor] if bfactor is not None else []) + [
             "xray",
             "  a=63.4 b=63.4 c=83.8 alpha=90 beta=90 gamma=120",
             "  @%s ( )" % (ROOT / "data" / "spacegroups" / "169_P61.inp"),
             "  @%s/amber99sb-ildn-scatter.inp" % ff,
             "  declare name=fdir domain=reciprocal type=complex end",
             "  declare name=ffft domain=reciprocal type=complex end",
             "  generate 1000 %g" % d,
             "  mapresolution=%g" % d,
             "  method=direct",
             "  predict mode=reciprocal to=fdir atom=( not hydrogen ) end",
             "  show sum ( amplitude(fdir) ) ( all )",
             "  evaluate ( $sdir = $result )",
             "end"]
    for k, (_, xwords, fwords) in enumerate(SETTINGS):
        lines += ["xray",
                  "  fft gridsize=0.33 elimit=7 bscale=20 end",
                  "  method=fft %s" % xwords]
        if fwords:
            lines.append("  fft %s end" % fwords)
        lines += ["  predict mode=reciprocal to=ffft atom=( not hydrogen ) end",
                  "  show sum ( abs( amplitude(ffft) - amplitude(fdir) ) ) ( all )",
                  "  evaluate ( $r = $result / $sdir )",
                  "end",
                  "display setting %d: R $r[E10.3]" % k]
    return "\n".join(lines + ["stop"]) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zeb", default=str(ROOT / "build" / "src" / "zeb"))
    ap.add_argument("--bfactor", type=float, help="one B factor for every atom instead of the deposit's")
    a = ap.parse_args()
    work = Path(tempfile.mkdtemp())
    pdb = work / "1hpv.pdb"
    r = subprocess.run(["/usr/bin/python3", str(ROOT / "tools" / "prepare_examples.py"),
                        str(ROOT / "tests" / "data" / "pdb" / "1hpv.pdb"), str(pdb)], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(r.stderr)
    table = {}
    for d in RESOLUTIONS:
        r = subprocess.run([a.zeb], input=script(pdb, d, a.bfactor), cwd=work, capture_output=True, text=True)
        bad = [l for l in r.stdout.splitlines() if "-ERR" in l or "error encountered" in l]
        if r.returncode != 0 or bad:
            sys.exit("zeb failed at %g A: %s" % (d, bad[:3] or r.stdout[-2000:]))
        for k, v in re.findall(r"^setting (\d+): R +(\S+)", r.stdout, re.M):
            table.setdefault(int(k), {})[d] = float(v)
    print("%-72s %s" % ("setting", "".join("%10s" % ("%g A" % d) for d in RESOLUTIONS)))
    for k, (label, _, _) in enumerate(SETTINGS):
        print("%-72s %s" % (label, "".join("%10.1e" % table[k][d] for d in RESOLUTIONS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
